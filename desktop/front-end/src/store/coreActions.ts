// The store's core: attaching to a platform, following the connection, folding host events in (the
// dispatcher), the event buffer, forgetting sessions, recovery after reconnection and waking sessions.
// Runs on the page's loop; every await re-checks what it relies on.
import { HostEvent } from "../protocol/events";
import { Session } from "../protocol/sessionRecords";
import type { HostPlatform } from "../host/platform";
import { errorMessage } from "../host/hostCallError";
import { sleep } from "../host/timers";
import type { CoreActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";
import { fullSummary, shortSummary, type SessionSummary } from "./sessionSummary";
import { reduceSummary } from "./summaryReducer";
import { reduceTimeline, trimTimeline } from "./timelineReducer";
import {
  bufferEvent, chooseNotification, displayName, mergeRecovered, readGridPanels, readThemes,
  tallyAfter, updateWorkingSince, workingSinceAfter,
} from "./sessionBook";
import { withEntry, withoutEntries } from "./sharedRecord";
import { appKey } from "./appViewTypes";
import { isShown } from "./selectors";
import { restoreWorkspace, runSaver, workspaceLayout } from "./workspace";
import { applyAppViewEvent } from "./appViewActions";
import { usableEntries } from "./hostLists";
import type { Project } from "../protocol/projectRecords";
import type { Machine } from "../protocol/machineRecords";

const TRIM_OVER = 100;

function settingsList(event: Extract<HostEvent, { type: "settings_changed" }>): string[] {
  const out: string[] = [];
  out.push("model " + (event.model ?? "default"));
  out.push("effort " + (event.effort ?? "default"));
  out.push("verbosity " + (event.verbosity ?? "default"));
  if (event.serviceTier !== undefined) out.push("speed " + (event.serviceTier ?? "default"));
  return out;
}

export function coreActions(ctx: StoreCtx): CoreActions {
  const { get, set, deps, inner } = ctx;
  const now = () => deps.timers.now();
  const toast = (text: string) => set({ toast: text });

  function alert(kind: string): void {
    deps.desktop.alert(kind, get().notifyPolicy.sound).catch((e: unknown) => toast("Could not alert: " + errorMessage(e)));
  }

  function touch(sessionId: string): void {
    for (const touched of inner.touchedSets) touched.add(sessionId);
  }

  function changedSettings(before: SessionSummary, event: Extract<HostEvent, { type: "settings_changed" }>): string[] {
    const list: string[] = [];
    const all = settingsList(event);
    if (event.model !== before.model) list.push(all[0]!);
    if (event.effort !== before.effort) list.push(all[1]!);
    if (event.verbosity !== before.verbosity) list.push(all[2]!);
    const tier = event.serviceTier ?? null;
    if (tier !== before.serviceTier) list.push("speed " + (tier ?? "default"));
    return list;
  }

  /** Keeps the state counts following a change of one session, while they are of the summaries before it. */
  function followTally(before: Record<string, SessionSummary>, after: Record<string, SessionSummary>, id: string): void {
    if (inner.stateTally?.sessions === before) inner.stateTally = tallyAfter(inner.stateTally, before, after, id).after;
  }

  function dispatchSessionEvent(event: HostEvent & { sessionId: string }): void {
    const id = event.sessionId;
    const state = get();
    if (event.type === "history_synced") {
      void get().loadHistory(id, { fresh: true });
      return;
    }
    if (event.type === "settings_changed") {
      const before = state.sessions[id];
      if (!before) return;
      const list = changedSettings(before, event);
      set({
        sessions: {
          ...state.sessions,
          [id]: { ...before, model: event.model, effort: event.effort, verbosity: event.verbosity, serviceTier: event.serviceTier ?? null },
        },
      });
      if (list.length > 0 && event.by !== "tool") toast("Orchestrator changed " + before.name + ": " + list.join(" · "));
      return;
    }
    let doneAlerted = false;
    if (event.type === "turn_complete") {
      if (inner.reloadAtTurnEnd.delete(id) && state.chat[id]) void get().loadHistory(id, { fresh: true });
      const s = state.sessions[id];
      if (s) {
        if (state.appFocused && isShown(state, id)) {
          set({ completion: { sessionId: id, at: now() } });
        } else {
          set({ notices: [...state.notices.filter((n) => n.sessionId !== id), { sessionId: id, kind: "done", name: s.name, at: now() }] });
          const policy = state.notifyPolicy;
          if (policy.done && (!state.appFocused || policy.whenFocused)) {
            alert("done");
            doneAlerted = true;
          }
        }
        if (s.projectId) get().refreshProjectGit(s.projectId);
      }
    }
    if (event.type === "session_created") {
      const parsed = Session.safeParse(event.session);
      if (!parsed.success || get().sessions[parsed.data.id]) return;
      const summary = fullSummary(parsed.data);
      const sessions = withEntry(get().sessions, summary.id, summary);
      followTally(get().sessions, sessions, summary.id);
      set({ sessions, workingSince: workingSinceAfter(get().workingSince, summary.id, summary, now()) });
      get().applyBufferedEvents();
      return;
    }
    if (event.type === "app_view") {
      applyAppViewEvent(ctx, event);
      return;
    }
    if (event.type === "session_deleted") {
      const sessions = withoutEntries(get().sessions, [id]);
      followTally(get().sessions, sessions, id);
      set({ sessions, workingSince: workingSinceAfter(get().workingSince, id, undefined, now()) });
      get().forgetSessions([id]);
      return;
    }
    const before = get().sessions[id];
    if (!before) {
      bufferEvent(inner.buffers, id, event, now());
      return;
    }
    let summary = reduceSummary(before, event, now());
    const oldTimeline = get().chat[id];
    let timeline = reduceTimeline(oldTimeline ?? [], event, inner.ids);
    if (event.type === "tool_call") {
      const tool = event.summary.tool;
      if (tool.endsWith("propose_project")) set({ addProjectHint: true });
      if (tool.endsWith("propose_mcp_server")) void get().refreshMcpProposals();
      if (tool.endsWith("propose_skill")) void get().refreshSkillProposals();
      if (tool.endsWith("propose_worktree_session") && summary.projectId) {
        const title = event.summary.title;
        const branch = title.endsWith("propose_worktree_session") ? "" : title;
        const proposals = get().worktreeProposals;
        if (!proposals.some((p) => p.projectId === summary.projectId && p.branch === branch)) {
          set({ worktreeProposals: [...proposals, { projectId: summary.projectId, branch }] });
        }
      }
    }
    const seq = "seq" in event && typeof event.seq === "number" ? event.seq : undefined;
    if (seq !== undefined) {
      summary = { ...summary, lastSeq: Math.max(summary.lastSeq, seq) };
      if (event.type === "user_message") summary.lastReadSeq = Math.max(summary.lastReadSeq, seq);
    }
    const extra: Partial<ReturnType<typeof get>> = {};
    if (event.type === "error" && event.error.code === "conversation_locked") {
      summary = { ...summary, live: false };
      extra.wakeError = { ...get().wakeError, [id]: event.error.message };
      extra.wakeLocked = { ...get().wakeLocked, [id]: true };
    }
    const current = get();
    const sessions = withEntry(current.sessions, id, summary);
    let history = current.history;
    if (
      timeline.length > TRIM_OVER && current.focusedSessionId !== id && !current.history[id]?.loading &&
      !isShown(current, id)
    ) {
      const trimmed = trimTimeline(timeline, current.stickToBottom[id] === false ? current.scrollAnchor[id]?.seq : undefined);
      if (trimmed) {
        timeline = trimmed.items;
        history = withEntry(history, id, { oldestSeq: trimmed.oldestSeq, more: trimmed.oldestSeq > 1, loading: false });
      }
    }
    const chat = oldTimeline === undefined && timeline.length === 0 ? current.chat : withEntry(current.chat, id, timeline);
    set({ ...extra, sessions, chat, history, workingSince: workingSinceAfter(current.workingSince, id, summary, now()) });
    if (summary.state !== before.state) notifyStateChange(current.sessions, sessions, id, doneAlerted);
    else followTally(current.sessions, sessions, id);
  }

  function notifyStateChange(
    beforeAll: Record<string, SessionSummary>,
    afterAll: Record<string, SessionSummary>,
    id: string,
    doneAlerted: boolean,
  ): void {
    const state = get();
    const summary = afterAll[id]!;
    const name = displayName(summary, state.machines);
    const tally = tallyAfter(inner.stateTally, beforeAll, afterAll, id);
    inner.stateTally = tally.after;
    const chosen = chooseNotification({
      before: beforeAll, after: afterAll, sessionId: id, policy: state.notifyPolicy, appFocused: state.appFocused,
      doneAlerted, name, tally,
    });
    if (chosen) {
      deps.desktop.notify(chosen.title, chosen.body).catch((e: unknown) => toast(errorMessage(e)));
      alert(chosen.kind);
      if (chosen.kind !== "all_done") {
        set({
          notices: [
            ...get().notices.filter((n) => n.sessionId !== id),
            { sessionId: id, kind: chosen.kind, name, at: now() },
          ],
        });
      }
    }
    deps.desktop.setBadge(tally.after.badge).catch(() => {});
  }

  async function listWithRetries(platform: HostPlatform, generation: number): Promise<{ answer: Session[]; snapshot: Record<string, SessionSummary>; touched: Set<string> } | null> {
    const waits = deps.timings.recoveryWaitsMs;
    for (let attempt = 0; attempt <= waits.length; attempt += 1) {
      if (attempt > 0) {
        await sleep(deps.timers, waits[attempt - 1]!);
        if (inner.recoveryGeneration !== generation || get().platform !== platform || get().connection !== "connected") {
          return null;
        }
      }
      const snapshot = get().sessions;
      const touched = new Set<string>();
      inner.touchedSets.add(touched);
      try {
        const answer = await platform.agents.listSessions();
        return { answer, snapshot, touched };
      } catch {
        // tried again after the next wait
      } finally {
        inner.touchedSets.delete(touched);
      }
    }
    return null;
  }

  function resumeNotLive(ids: string[], toastText: (n: number) => string): void {
    if (ids.length === 0) return;
    toast(toastText(ids.length));
    void (async () => {
      for (const id of ids) await get().wake(id);
    })();
  }

  /**
   * The start-up load: everything the window shows, asked of the host at once. One runs at a time; it
   * fails as a whole when projects or sessions cannot be listed, and is then tried again whole.
   */
  function startupLoad(platform: HostPlatform): Promise<void> {
    if (inner.startup.running) return inner.startup.running;
    const run = loadEverything(platform).finally(() => {
      if (inner.startup.running === run) inner.startup.running = null;
    });
    inner.startup.running = run;
    return run;
  }

  /** Tries the start-up load again after the recovery waits (the last repeated) while connected. */
  function retryStartupLater(platform: HostPlatform): void {
    const generation = ++inner.startup.retryGeneration;
    const waits = deps.timings.recoveryWaitsMs;
    void (async () => {
      for (let attempt = 0; ; attempt += 1) {
        await sleep(deps.timers, waits[Math.min(attempt, waits.length - 1)] ?? 1_000);
        if (inner.startup.retryGeneration !== generation || get().platform !== platform || !get().initialLoading) return;
        // While disconnected the next connection tries again; the timed retries are for a host that answers with errors.
        if (get().connection !== "connected") return;
        try {
          await startupLoad(platform);
          return;
        } catch {
          // tried again after the next wait
        }
      }
    })();
  }

  async function loadEverything(platform: HostPlatform): Promise<void> {
    const empty = <T>(p: Promise<T[]>) => p.catch(() => [] as T[]);
    const [projectList, sessionList, grid, tools, prefs, apps, themes, machines] = await Promise.all([
      platform.projects.list(),
      platform.agents.listSessions(),
      platform.agents.grid().catch(() => []),
      empty(platform.agents.detect()),
      platform.prefs.load().catch(() => get().prefs),
      empty(platform.apps.list()),
      empty(platform.themes.list()),
      empty(platform.machines.list()),
    ]);
    if (get().platform !== platform) return;
    const projects = usableEntries<Project>(ctx, projectList, "projects.list");
    const summaries: Record<string, SessionSummary> = {};
    for (const s of usableEntries<Session>(ctx, sessionList, "sessions.list")) summaries[s.id] = fullSummary(s);
    const themeState = readThemes(usableEntries(ctx, themes, "themes.list"), get().lastGoodThemes);
    set({
      projects: Object.fromEntries(projects.map((p) => [p.id, p])),
      sessions: summaries,
      workingSince: updateWorkingSince(summaries, {}, now()),
      gridPanels: readGridPanels(grid),
      tools: usableEntries(ctx, tools, "agents.detect", "name"),
      prefs,
      externalApps: usableEntries(ctx, apps, "apps.list", "appId"),
      ...themeState,
      machines: Object.fromEntries(usableEntries<Machine>(ctx, machines, "machines.list").map((m) => [m.id, m])),
      connection: "connected",
      initialLoading: false,
    });
    get().applyBufferedEvents();
    void get().refreshMcpProposals();
    void get().refreshAppQuestions();
    void get().refreshSkillProposals();
    void get().checkUpdate(false);
    void get().checkAgentVersions(false);
    await restoreWorkspace(ctx, platform);
    set({ nav: [{ view: get().view, sessionId: get().focusedSessionId, projectId: get().focusedProjectId }] });
    for (const panel of get().gridPanels) {
      if (get().connection !== "connected") break;
      if (panel.kind === "session") await get().wake(panel.sessionId);
    }
  }

  const plural = (n: number) => String(n) + " session" + (n > 1 ? "s" : "");

  return {
    async attach(platform) {
      for (const stop of inner.unsubscribe.splice(0)) stop();
      inner.attachGeneration += 1;
      inner.saver = { pending: null, inFlight: false, attempt: 0, restoring: false, timer: null };
      set({ platform });
      inner.unsubscribe.push(
        platform.agents.subscribe((event) => {
          if (inner.fold) inner.fold.folding(() => get().dispatchEvent(event));
          else get().dispatchEvent(event);
        }),
        platform.agents.onConnectionChange((change) => get().connectionChanged(change)),
        platform.terminal.onExit((exit) => {
          const runs = get().commandRuns;
          let changed = false;
          const next: typeof runs = {};
          for (const [projectId, byCommand] of Object.entries(runs)) {
            next[projectId] = { ...byCommand };
            for (const [command, run] of Object.entries(byCommand)) {
              if (run.running && run.runId === exit.terminalId) {
                next[projectId][command] = { ...run, running: false, exitCode: exit.exitCode };
                changed = true;
              }
            }
          }
          if (changed) set({ commandRuns: next });
        }),
      );
      set({ initialLoading: true });
      inner.startup.retryGeneration += 1;
      try {
        await startupLoad(platform);
      } catch (error) {
        if (get().platform === platform) retryStartupLater(platform);
        throw error;
      }
    },

    connectionChanged(change) {
      const previous = get().connection;
      if (change === "resync_required") set({ connection: "connected", hostResyncs: get().hostResyncs + 1 });
      else set({ connection: change });
      const platform = get().platform;
      if ((change === "connected" || change === "resync_required") && platform && get().initialLoading) {
        // Nothing was loaded yet to recover: the whole start-up load runs again instead.
        startupLoad(platform).catch(() => {
          if (get().platform === platform) retryStartupLater(platform);
        });
        return;
      }
      if ((change === "connected" || change === "resync_required") && previous !== "connected") {
        inner.saver.attempt = 0;
        runSaver(ctx);
        void get().checkAgentVersions(false);
        if (change === "connected") void get().recoverAfterReconnect(false);
      }
      if (change === "resync_required") void get().recoverAfterReconnect(true);
    },

    async recoverAfterReconnect(reloadHistories = false) {
      const platform = get().platform;
      if (!platform) return;
      void get().recheckPendingSends();
      void get().refreshExternalApps();
      void get().refreshAppQuestions();
      void get().refreshMachines();
      const liveBefore = Object.values(get().sessions).filter((s) => s.live).map((s) => s.id);
      // What the lost stream showed, as it stood at the moment it was lost.
      const shownAtResync = reloadHistories
        ? Object.entries(get().chat).map(([id, items]) => [id, new Set<object>(items)] as const)
        : [];
      inner.recoveryGeneration += 1;
      const generation = inner.recoveryGeneration;
      const listed = await listWithRetries(platform, generation);
      if (!listed) return;
      const answer = usableEntries<Session>(ctx, listed.answer, "sessions.list");
      const { sessions, gone } = mergeRecovered(get().sessions, listed.snapshot, answer, listed.touched);
      set({ sessions, workingSince: updateWorkingSince(sessions, get().workingSince, now()) });
      get().forgetSessions(gone);
      get().applyBufferedEvents();
      if (reloadHistories) {
        for (const [id, items] of shownAtResync) {
          inner.resyncStale.set(id, { items, hostWorking: listed.answer.some((s) => s?.id === id && s.state === "working") });
        }
        const state = get();
        const ids = new Set(Object.keys(state.chat));
        if (state.focusedSessionId) ids.add(state.focusedSessionId);
        for (const id of ids) {
          if (!state.sessions[id]) continue;
          inner.reloadAtTurnEnd.add(id);
          void get().loadHistory(id, { fresh: true });
        }
      }
      const listedById = new Map(answer.map((s) => [s.id, s]));
      const toResume = liveBefore.filter((id) => {
        const s = get().sessions[id];
        const host = listedById.get(id);
        return s && host && !host.live && !s.unreachable;
      });
      resumeNotLive(toResume, (n) => "Reconnected — resuming " + plural(n));
    },

    async recoverMachine(machineId) {
      const platform = get().platform;
      if (!platform) return;
      const onMachine = (s: { machine?: string | null }) => (s.machine ?? null) === machineId;
      const liveBefore = Object.values(get().sessions).filter((s) => onMachine(s) && s.live).map((s) => s.id);
      const snapshot = get().sessions;
      const touched = new Set<string>();
      inner.touchedSets.add(touched);
      let answer: Session[] | null;
      let projects: Awaited<ReturnType<HostPlatform["projects"]["list"]>> | null;
      try {
        [answer, projects] = await Promise.all([
          platform.agents.listSessions().catch(() => null),
          platform.projects.list().catch(() => null),
        ]);
      } finally {
        inner.touchedSets.delete(touched);
      }
      if (!answer) return;
      const mine = usableEntries<Session>(ctx, answer, "sessions.list").filter(onMachine);
      const { sessions, gone } = mergeRecovered(get().sessions, snapshot, mine, touched, onMachine);
      const update: Partial<ReturnType<typeof get>> = { sessions, workingSince: updateWorkingSince(sessions, get().workingSince, now()) };
      if (projects) {
        const kept = Object.values(get().projects).filter((p) => !onMachine(p));
        const fresh = usableEntries<Project>(ctx, projects, "projects.list").filter(onMachine);
        const all = [...kept, ...fresh];
        update.projects = Object.fromEntries(all.map((p) => [p.id, p]));
      }
      set(update);
      get().forgetSessions(gone);
      get().applyBufferedEvents();
      void get().refreshExternalApps();
      if (get().machineAgentVersions[machineId]) void get().checkMachineAgentVersions(machineId, false);
      const state = get();
      for (const s of Object.values(state.sessions)) {
        if (onMachine(s) && (state.chat[s.id] || state.focusedSessionId === s.id)) void get().loadHistory(s.id, { fresh: true });
      }
      const byId = new Map(mine.map((s) => [s.id, s]));
      const toResume = liveBefore.filter((id) => {
        const s = get().sessions[id];
        return s && byId.get(id)?.live === false && !s.unreachable;
      });
      const machineName = get().machines[machineId]?.name ?? machineId;
      resumeNotLive(toResume, (n) => machineName + " is back — resuming " + plural(n));
    },

    setAppFocused(focused) {
      const was = get().appFocused;
      set({ appFocused: focused });
      if (focused && !was) {
        for (const id of Object.keys(get().projects)) get().refreshProjectGit(id);
        void get().checkAgentVersions(false);
      }
    },

    saveWorkspace() {
      if (inner.saver.restoring || !get().platform) return;
      inner.saver.pending = workspaceLayout(get());
      runSaver(ctx);
    },

    dispatchEvent(event) {
      switch (event.type) {
        case "update_status":
          set({ update: event.status });
          return;
        case "agent_versions":
          set({ agentVersions: event.status });
          return;
        case "themes_changed":
          void get().refreshThemes();
          return;
        case "machine_status":
          set({ machines: { ...get().machines, [event.machine.id]: event.machine } });
          return;
        case "machine_resync":
          void get().recoverMachine(event.machineId);
          return;
        case "external_app_state_changed": {
          const key = appKey(event.projectId, event.appId);
          set({
            externalAppChanges: { ...get().externalAppChanges, [key]: (get().externalAppChanges[key] ?? 0) + 1 },
            externalAppChangedBy: {
              ...get().externalAppChangedBy,
              [key]: event.cause?.kind === "view" ? (event.cause.instanceId ?? null) : null,
            },
          });
          return;
        }
        case "external_app_runs_changed": {
          const key = appKey(event.projectId, event.appId);
          set({ externalAppRunChanges: { ...get().externalAppRunChanges, [key]: (get().externalAppRunChanges[key] ?? 0) + 1 } });
          return;
        }
        case "external_apps_changed":
          void get().refreshExternalApps();
          return;
        case "project_consents_changed":
          set({ projectConsentsVersion: get().projectConsentsVersion + 1 });
          return;
        case "external_app_questions_changed":
          void get().refreshAppQuestions();
          return;
        case "fs_changed":
        case "error":
          break;
        case "subagent_event": {
          if (event.stepSeq === undefined) return;
          const list = get().subagentSteps[event.sessionId]?.[event.parentCallId];
          if (!list || list.loading || list.more || list.rows.some((r) => r.seq === event.stepSeq)) return;
          const step = event.step;
          const textual = step.type === "message_delta" || step.type === "reasoning_delta";
          const row = {
            sessionId: event.sessionId, seq: event.stepSeq, role: textual ? ("assistant" as const) : ("system" as const),
            kind: step.type === "message_delta" ? ("text" as const) : step.type === "reasoning_delta" ? ("reasoning" as const) : step.type,
            payload: step, ts: now(),
          };
          const bySession = get().subagentSteps[event.sessionId] ?? {};
          set({
            subagentSteps: {
              ...get().subagentSteps,
              [event.sessionId]: { ...bySession, [event.parentCallId]: { ...list, rows: [...list.rows, row] } },
            },
          });
          return;
        }
        default:
          break;
      }
      const sessionId = (event as { sessionId?: string }).sessionId;
      if (sessionId === undefined) return;
      touch(sessionId);
      dispatchSessionEvent(event as HostEvent & { sessionId: string });
    },

    applyBufferedEvents() {
      for (const [id, buffer] of [...inner.buffers]) {
        if (!get().sessions[id]) continue;
        inner.buffers.delete(id);
        for (const event of buffer.events) get().dispatchEvent(event);
      }
    },

    forgetSessions(ids) {
      if (ids.length === 0) return;
      const drop = <T>(map: Record<string, T>): Record<string, T> => withoutEntries(map, ids);
      const state = get();
      const gone = new Set(ids);
      for (const id of ids) {
        inner.buffers.delete(id);
        inner.reloadAtTurnEnd.delete(id);
      }
      set({
        chat: drop(state.chat), inlineViews: drop(state.inlineViews), scrollAnchor: drop(state.scrollAnchor),
        history: drop(state.history), subagentSteps: drop(state.subagentSteps), drafts: drop(state.drafts),
        stickToBottom: drop(state.stickToBottom), wakeError: drop(state.wakeError), wakeLocked: drop(state.wakeLocked),
        notices: state.notices.filter((n) => !gone.has(n.sessionId)),
        focusedSessionId: state.focusedSessionId && gone.has(state.focusedSessionId) ? null : state.focusedSessionId,
      });
    },

    async wake(sessionId) {
      const platform = get().platform;
      const s = get().sessions[sessionId];
      if (!platform || !s || s.live || get().resuming[sessionId] || s.unreachable) return;
      set({ resuming: { ...get().resuming, [sessionId]: true } });
      try {
        const answer = await platform.agents.resumeSession(sessionId);
        const current = get().sessions[sessionId];
        const wakeError = { ...get().wakeError };
        const wakeLocked = { ...get().wakeLocked };
        if (answer.resumed) delete wakeError[sessionId];
        else wakeError[sessionId] = answer.reason ?? "unknown reason";
        if (answer.resumed || !answer.lockedElsewhere) delete wakeLocked[sessionId];
        else wakeLocked[sessionId] = true;
        set({
          wakeError, wakeLocked,
          ...(current ? { sessions: { ...get().sessions, [sessionId]: { ...current, live: answer.resumed } } } : {}),
        });
      } catch (error) {
        const wakeLocked = { ...get().wakeLocked };
        delete wakeLocked[sessionId];
        set({ wakeError: { ...get().wakeError, [sessionId]: errorMessage(error) }, wakeLocked });
      } finally {
        const resuming = { ...get().resuming };
        delete resuming[sessionId];
        set({ resuming });
      }
    },
  };
}

export { shortSummary };
