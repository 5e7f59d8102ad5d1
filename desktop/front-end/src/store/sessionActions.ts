// Session actions of the store that call the host: create, resume, fork, restart, rename, read marks,
// approvals, questions, interruption, deletion, restore, tool and settings changes, ordering, the
// orchestrator and the grid. Runs on the page's loop.
import type { Session } from "../protocol/sessionRecords";
import { errorMessage } from "../host/hostCallError";
import type { SessionActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";
import { fullSummary, mergeCreated, initialSummary, type SessionSummary } from "./sessionSummary";
import { storedToItems } from "./timelineReducer";
import { updateWorkingSince, readGridPanels, gridPanelKey } from "./sessionBook";
import { handoffSession } from "./handoff";

export function sessionActions(ctx: StoreCtx): SessionActions {
  const { get, set, deps, inner } = ctx;
  const toast = (text: string) => set({ toast: text });
  const now = () => deps.timers.now();
  const patch = (id: string, change: Partial<SessionSummary>) => {
    const s = get().sessions[id];
    if (s) set({ sessions: { ...get().sessions, [id]: { ...s, ...change } } });
  };
  const flag = <T>(map: Record<string, T>, id: string, value: T | undefined): Record<string, T> => {
    const out = { ...map };
    if (value === undefined) delete out[id];
    else out[id] = value;
    return out;
  };
  const addSessions = (sessions: Record<string, SessionSummary>) =>
    set({ sessions, workingSince: updateWorkingSince(sessions, get().workingSince, now()) });

  function adoptOrchestrator(session: Session): void {
    set({ orchestratorId: session.id });
    if (!get().sessions[session.id]) {
      const summary = { ...fullSummary(session, initialSummary(session.id, null, session.name)), projectId: null };
      addSessions({ ...get().sessions, [session.id]: summary });
    }
    get().applyBufferedEvents();
  }

  return {
    async createSession(projectId, options = {}) {
      const platform = get().platform;
      if (!platform) throw new Error("Not connected to the host");
      const project = get().projects[projectId];
      const tool = options.tool ?? project?.defaultTool ?? get().tools[0]?.name ?? "";
      let defaults = project?.defaultModels[tool] ?? { model: null, effort: null };
      if (defaults.model !== null) {
        try {
          const models = await platform.agents.models(tool, project?.machine ?? undefined);
          if (models.supported && !models.models.some((m) => m.id === defaults.model)) defaults = { model: null, effort: null };
        } catch {
          // keep the project's defaults
        }
      }
      const model = options.model ?? defaults.model ?? undefined;
      const effort = options.effort ?? defaults.effort ?? undefined;
      const { tool: _tool, model: _model, effort: _effort, ...rest } = options;
      const session = await platform.agents.createSession({
        ...rest, projectId, cwd: project?.path ?? "", tool,
        ...(model !== undefined ? { model } : {}), ...(effort !== undefined ? { effort } : {}),
        permissionPreset: options.permissionPreset ?? "normal",
      });
      addSessions({ ...get().sessions, [session.id]: mergeCreated(get().sessions[session.id], session) });
      if (options.tool && project) set({ projects: { ...get().projects, [projectId]: { ...project, defaultTool: options.tool } } });
      if (options.initialPrompt) {
        const chat = get().chat[session.id] ?? [];
        if (!chat.some((i) => i.kind === "user" && i.text === options.initialPrompt)) {
          set({ chat: { ...get().chat, [session.id]: [...chat, { kind: "user", seq: inner.ids.next(), text: options.initialPrompt, pending: true }] } });
        }
      }
      get().focusSession(session.id);
      if (options.importHistory && options.resumeExternalId) {
        try {
          const messages = await platform.agents.loadMessages(session.id, 200);
          if (messages.length > 0 && get().sessions[session.id]) {
            const items = storedToItems(messages);
            for (const item of items) inner.ids.raise(item.seq);
            set({ chat: { ...get().chat, [session.id]: items } });
          }
        } catch {
          // the history shows on the next load
        }
      }
      get().applyBufferedEvents();
      return session;
    },

    async resumeSession(sessionId) {
      const platform = get().platform;
      if (!platform) return false;
      try {
        const answer = await platform.agents.resumeSession(sessionId);
        patch(sessionId, { live: answer.resumed });
        if (answer.resumed) set({ toast: null });
        else toast("Could not resume: " + (answer.reason ?? "unknown reason"));
        return answer.resumed;
      } catch (error) {
        toast("Could not resume: " + errorMessage(error));
        return false;
      }
    },

    async forkConversation(sessionId) {
      const platform = get().platform;
      if (!platform || get().resuming[sessionId]) return;
      set({ resuming: flag(get().resuming, sessionId, true) });
      try {
        const answer = await platform.agents.forkConversation(sessionId);
        patch(sessionId, { live: answer.resumed });
        set({ wakeError: flag(get().wakeError, sessionId, answer.resumed ? undefined : (answer.reason ?? "")) });
        if (answer.resumed) set({ wakeLocked: flag(get().wakeLocked, sessionId, undefined) });
        toast(answer.resumed ? "Continuing in a forked conversation — the original is untouched" : "Could not fork: " + (answer.reason ?? "unknown reason"));
      } catch (error) {
        toast("Could not fork: " + errorMessage(error));
      } finally {
        set({ resuming: flag(get().resuming, sessionId, undefined) });
      }
    },

    async restartSession(sessionId) {
      const platform = get().platform;
      if (!platform || get().resuming[sessionId]) return false;
      patch(sessionId, { state: "idle" });
      set({ resuming: flag(get().resuming, sessionId, true) });
      try {
        const answer = await platform.agents.restartSession(sessionId);
        patch(sessionId, { live: answer.resumed });
        set({ wakeError: flag(get().wakeError, sessionId, answer.resumed ? undefined : (answer.reason ?? "")) });
        toast(answer.resumed ? "Agent restarted" : "Could not restart: " + (answer.reason ?? ""));
        return answer.resumed;
      } catch (error) {
        toast("Could not restart: " + errorMessage(error));
        return false;
      } finally {
        set({ resuming: flag(get().resuming, sessionId, undefined) });
      }
    },

    async rename(sessionId, name) {
      const platform = get().platform;
      if (!platform) return;
      const trimmed = name.trim();
      if (trimmed === "") {
        toast("Session name cannot be empty");
        return;
      }
      try {
        await platform.agents.rename(sessionId, trimmed);
        patch(sessionId, { name: trimmed, autoNamed: false });
      } catch (error) {
        toast("Could not rename: " + errorMessage(error));
      }
    },

    async markRead(sessionId) {
      const platform = get().platform;
      const s = get().sessions[sessionId];
      if (!platform || !s || s.lastReadSeq >= s.lastSeq) return;
      const seq = s.lastSeq;
      try {
        await platform.agents.markRead(sessionId, seq);
        const now = get().sessions[sessionId];
        if (now) patch(sessionId, { lastReadSeq: Math.max(now.lastReadSeq, seq) });
      } catch {
        // read marks are best effort
      }
    },

    async respondApproval(sessionId, requestId, decision, scope) {
      const platform = get().platform;
      const s = get().sessions[sessionId];
      if (!platform || !s || get().approvalsInFlight[requestId] || s.pendingApproval?.requestId !== requestId) return;
      const detail = s.pendingApproval.detail;
      set({ approvalsInFlight: flag(get().approvalsInFlight, requestId, true) });
      try {
        let matcher: string | undefined;
        if (decision === "always") {
          if (detail.kind === "command") matcher = detail.command.trim();
          else if (detail.kind === "file_edit") matcher = detail.path;
        }
        await platform.agents.respondApproval(sessionId, requestId, decision, scope, matcher);
        if (decision === "always") {
          if (detail.kind === "project_access") {
            toast("Always allowed: " + detail.from.name + " → " + detail.to.name + ". Revoke it in Settings.");
          } else if (matcher !== undefined) {
            toast("Always allow in " + (scope === "project" ? "this project" : "this session") + ": " + matcher);
          } else {
            toast("Allowed once — this kind of request cannot be always-allowed yet");
          }
        }
        if (decision !== "deny" && (detail.kind === "file_edit" || detail.kind === "command") && s.projectId) {
          get().refreshProjectGit(s.projectId);
        }
      } catch (error) {
        toast(errorMessage(error) || "Could not send the approval");
      } finally {
        set({ approvalsInFlight: flag(get().approvalsInFlight, requestId, undefined) });
      }
    },

    async answerQuestion(sessionId, requestId, answers) {
      const platform = get().platform;
      if (!platform) return false;
      try {
        await platform.agents.answerQuestion(sessionId, requestId, answers);
        return true;
      } catch (error) {
        toast(errorMessage(error) || "Could not send the answer");
        return false;
      }
    },

    async interrupt(sessionId) {
      try {
        await get().platform?.agents.interrupt(sessionId);
      } catch (error) {
        toast("Could not stop: " + errorMessage(error));
      }
    },
    async stopBackgroundTask(sessionId, taskId) {
      try {
        await get().platform?.agents.stopBackgroundTask(sessionId, taskId);
      } catch (error) {
        toast("Could not stop the task: " + errorMessage(error));
      }
    },
    async clearBackgroundTasks(sessionId) {
      try {
        await get().platform?.agents.clearBackgroundTasks(sessionId);
      } catch (error) {
        toast("Could not clear the list: " + errorMessage(error));
      }
    },

    async deleteSession(sessionId, deleteWorktree = false, deleteConversation = false) {
      const platform = get().platform;
      if (!platform) return;
      const name = get().sessions[sessionId]?.name || "Session";
      try {
        await platform.agents.deleteSession(sessionId, deleteWorktree, deleteConversation);
        toast("Moved to the trash: " + name + " — Settings → Trash restores it");
      } catch (error) {
        toast("Could not delete: " + errorMessage(error));
      }
    },

    async restoreFromTrash(sessionId) {
      const platform = get().platform;
      if (!platform) return "Not connected";
      try {
        const { session, project } = await platform.trash.restore(sessionId);
        if (project && !get().projects[project.id]) {
          set({ projects: { ...get().projects, [project.id]: project }, ...(project.trusted ? {} : { trustAsk: project.id }) });
        }
        get().dispatchEvent({ type: "session_created", sessionId: session.id, session });
        toast("Restored: " + session.name);
        return null;
      } catch (error) {
        return errorMessage(error);
      }
    },

    async switchTool(sessionId, tool) {
      const platform = get().platform;
      if (!platform) return;
      try {
        const s = await platform.agents.switchTool(sessionId, tool);
        patch(sessionId, { tool: s.tool, model: s.model, effort: s.effort, verbosity: s.verbosity, serviceTier: s.serviceTier, live: false });
      } catch (error) {
        toast("Could not switch the agent: " + errorMessage(error));
      }
    },

    async updateSessionSettings(sessionId, settings) {
      const platform = get().platform;
      if (!platform) return;
      try {
        const s = await platform.agents.updateSettings(sessionId, settings);
        patch(sessionId, {
          model: s.model, effort: s.effort, verbosity: s.verbosity, serviceTier: s.serviceTier,
          permissionPreset: s.permissionPreset, worktree: s.worktree,
        });
        const what =
          "model" in settings ? "Model: " + (settings.model ?? "Default")
          : "effort" in settings ? "Effort: " + (settings.effort ?? "default")
          : "verbosity" in settings ? "Verbosity: " + (settings.verbosity ?? "default")
          : "serviceTier" in settings ? "Speed: " + (settings.serviceTier ?? "default")
          : "Perms: " + (settings.permissionPreset ?? "");
        const when =
          s.applied === "restarted" ? "agent restarted" : s.applied === "after_turn" ? "applies when this turn ends" : "from next turn";
        toast(what + " (" + when + ")");
      } catch (error) {
        toast("Could not change settings: " + errorMessage(error));
      }
    },

    async reorderSessions(projectId, orderedIds) {
      const platform = get().platform;
      if (!platform) return;
      const before = get().sessions;
      const listed = new Set(orderedIds.filter((id) => before[id]));
      const next: Record<string, SessionSummary> = {};
      for (const s of Object.values(before)) if (!listed.has(s.id)) next[s.id] = s;
      for (const id of orderedIds) if (before[id]) next[id] = before[id];
      set({ sessions: next });
      try {
        const answer = await platform.agents.reorderSessions(projectId, orderedIds);
        const current = get().sessions;
        const byId = new Map(answer.map((s) => [s.id, s]));
        const merged: Record<string, SessionSummary> = {};
        for (const s of Object.values(current)) if (!byId.has(s.id)) merged[s.id] = s;
        for (const s of answer) if (current[s.id]) merged[s.id] = current[s.id]!;
        set({ sessions: merged });
      } catch (error) {
        set({ sessions: before });
        toast("Could not save order: " + errorMessage(error));
      }
    },

    async openOrchestrator() {
      const platform = get().platform;
      if (!platform) return;
      set({ view: "orchestrator", introSeen: true });
      get().saveWorkspace();
      try {
        const session = await platform.agents.orchestratorPeek();
        if (session) {
          adoptOrchestrator(session);
          if (!get().history[session.id]) void get().loadHistory(session.id);
        }
      } catch (error) {
        set({ view: "focus" });
        toast("Could not open the orchestrator: " + errorMessage(error));
      }
    },

    async askOrchestrator(text) {
      const platform = get().platform;
      if (!platform) return false;
      let id = get().orchestratorId;
      if (id === null) {
        set({ orchestratorWaking: true });
        try {
          const session = await platform.agents.orchestrator();
          adoptOrchestrator(session);
          id = session.id;
        } catch (error) {
          toast("Could not start the orchestrator: " + errorMessage(error));
          return false;
        } finally {
          set({ orchestratorWaking: false });
        }
      }
      await get().send(id, text);
      return true;
    },

    async completeIntro(tool) {
      const platform = get().platform;
      if (!platform) return;
      set({ introSeen: true });
      get().saveWorkspace();
      try {
        await platform.agents.configureOrchestrator(tool);
      } catch (error) {
        toast("Could not save the choice: " + errorMessage(error));
      }
      await get().openOrchestrator();
    },

    async setGridPanels(panels) {
      const platform = get().platform;
      if (!platform) return;
      const before = get().gridPanels;
      const keys = new Set(panels.map(gridPanelKey));
      for (const panel of before) {
        if (panel.kind === "app" && !keys.has(gridPanelKey(panel))) {
          void get().releasePinnedView("grid:" + gridPanelKey(panel).slice("app:".length));
        }
      }
      set({ gridPanels: panels });
      try {
        const answer = await platform.agents.setGridView(panels);
        set({ gridPanels: readGridPanels(answer) });
      } catch (error) {
        set({ gridPanels: before });
        toast("Could not save layout: " + errorMessage(error));
      }
    },

    handoffSession: (sessionId, options) => handoffSession(ctx, sessionId, options),
  };
}
