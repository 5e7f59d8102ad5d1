// Project actions of the store: adding, trusting, deleting and ordering projects, worktree settings,
// project commands, git state (debounced per project) and command runs. Runs on the page's loop.
import { errorMessage } from "../host/hostCallError";
import type { Project } from "../protocol/projectRecords";
import type { ProjectActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";

export function projectActions(ctx: StoreCtx): ProjectActions {
  const { get, set, deps, inner } = ctx;
  const toast = (text: string) => set({ toast: text });
  const need = () => {
    const platform = get().platform;
    if (!platform) throw new Error("Not connected to the host");
    return platform;
  };
  const putProject = (project: Project) => set({ projects: { ...get().projects, [project.id]: project } });

  return {
    async addProject(path, machine) {
      const project = await need().projects.add(path, machine);
      putProject(project);
      set({ addProjectHint: false, ...(project.trusted ? {} : { trustAsk: project.id }) });
      return project;
    },

    async answerTrustAsk(yes) {
      const id = get().trustAsk;
      set({ trustAsk: null });
      if (yes && id) await get().setProjectTrusted(id, true);
    },

    async setProjectTrusted(projectId, trusted) {
      const platform = get().platform;
      if (!platform) return;
      try {
        await platform.projects.setTrusted(projectId, trusted);
        const project = get().projects[projectId];
        if (project) putProject({ ...project, trusted });
        if (Object.values(get().sessions).some((s) => s.projectId === projectId && s.live)) {
          toast("Running sessions here pick up the new trust when they restart or resume.");
        }
      } catch (error) {
        toast("Could not change trust: " + errorMessage(error));
      }
    },

    async deleteProject(projectId, trashFiles = false) {
      const platform = need();
      const project = get().projects[projectId];
      // A retry after a failed delete finds the folder already in the trash: it goes on to the delete.
      if (trashFiles && project && !inner.trashedProjectFolders.has(projectId)) {
        const result = await platform.fs.trashProjectFolder(projectId, project.path);
        if (!result.supported) throw new Error(result.reason ?? "This build cannot delete files");
        inner.trashedProjectFolders.add(projectId);
      }
      await platform.projects.remove(projectId);
      inner.trashedProjectFolders.delete(projectId);
      const state = get();
      const { [projectId]: _p, ...projects } = state.projects;
      const gone = Object.values(state.sessions).filter((s) => s.projectId === projectId).map((s) => s.id);
      const sessions = { ...state.sessions };
      for (const id of gone) delete sessions[id];
      const without = <T>(map: Record<string, T>) => {
        const out = { ...map };
        delete out[projectId];
        return out;
      };
      set({
        projects, sessions, gitEpoch: without(state.gitEpoch), expandedDirs: without(state.expandedDirs),
        commandRuns: without(state.commandRuns), projectPanels: without(state.projectPanels),
        focusedProjectId: state.focusedProjectId === projectId ? null : state.focusedProjectId,
        trustAsk: state.trustAsk === projectId ? null : state.trustAsk,
        foldedProjects: state.foldedProjects.filter((id) => id !== projectId),
      });
      get().forgetSessions(gone);
      get().saveWorkspace();
    },

    async createWorktreeManager(projectId, baseBranch) {
      const platform = need();
      let session;
      try {
        session = await platform.projects.createWorktreeManager(projectId, baseBranch);
      } catch (error) {
        throw new Error("Could not start the worktree manager: " + errorMessage(error), { cause: error });
      }
      const project = get().projects[projectId];
      if (project) putProject({ ...project, worktreeManager: { sessionId: session.id, baseBranch } });
      get().dispatchEvent({ type: "session_created", sessionId: session.id, session });
      get().focusSession(session.id);
    },

    async saveWorktreeSetup(projectId, setup) {
      await need().projects.setWorktreeSetup(projectId, setup);
      const project = get().projects[projectId];
      const keep = setup.command !== "" || setup.copyFiles.length > 0;
      if (project) putProject({ ...project, worktreeSetup: keep ? setup : null });
    },

    async setProjectCommands(projectId, commands) {
      const platform = get().platform;
      const before = get().projects[projectId];
      if (!platform || !before) return;
      putProject({ ...before, commands });
      try {
        const answer = await platform.projects.setCommands(projectId, commands);
        const current = get().projects[projectId];
        if (current) putProject({ ...current, commands: answer });
      } catch (error) {
        const current = get().projects[projectId];
        if (current) putProject({ ...current, commands: before.commands });
        toast("Could not save commands: " + errorMessage(error));
      }
    },

    async reorderProjects(orderedIds) {
      const platform = get().platform;
      if (!platform) return;
      const before = get().projects;
      const next: Record<string, Project> = {};
      for (const id of orderedIds) if (before[id]) next[id] = before[id];
      set({ projects: next });
      try {
        const answer = await platform.projects.reorder(orderedIds);
        set({ projects: Object.fromEntries(answer.map((p) => [p.id, p])) });
      } catch (error) {
        set({ projects: before });
        toast("Could not save order: " + errorMessage(error));
      }
    },

    refreshProjectGit(projectId) {
      const platform = get().platform;
      if (!platform) return;
      const pending = inner.gitTimers.get(projectId);
      if (pending !== undefined) deps.timers.clearTimeout(pending);
      inner.gitTimers.set(
        projectId,
        deps.timers.setTimeout(() => {
          inner.gitTimers.delete(projectId);
          set({ gitEpoch: { ...get().gitEpoch, [projectId]: (get().gitEpoch[projectId] ?? 0) + 1 } });
          platform.projects.gitStatus(projectId).then(
            (answer) => {
              const project = get().projects[projectId];
              const a = answer.git;
              const b = project?.git ?? null;
              const differs =
                (a === null) !== (b === null) ||
                (a !== null && b !== null &&
                  (a.branch !== b.branch || a.changedFiles !== b.changedFiles || a.isRepo !== b.isRepo || a.denied !== b.denied));
              if (project && differs) putProject({ ...project, git: a });
            },
            () => {},
          );
        }, deps.timings.gitDebounceMs),
      );
    },

    async gitStage(projectId, paths, unstage) {
      await need().git.stage(projectId, paths, unstage);
      get().refreshProjectGit(projectId);
    },
    async gitCommit(projectId, message) {
      const answer = await need().git.commit(projectId, message);
      get().refreshProjectGit(projectId);
      return answer;
    },
    async gitCheckout(projectId, branch) {
      const answer = await need().git.checkout(projectId, branch);
      get().refreshProjectGit(projectId);
      return answer;
    },

    async loadCommandRuns(projectId) {
      try {
        const runs = await need().commands.state(projectId);
        set({ commandRuns: { ...get().commandRuns, [projectId]: Object.fromEntries(runs.map((r) => [r.command, r])) } });
      } catch {
        // keeps what it had
      }
    },
    async runCommand(projectId, command) {
      const platform = get().platform;
      if (!platform) return;
      try {
        const run = await platform.commands.run(projectId, command);
        set({ commandRuns: { ...get().commandRuns, [projectId]: { ...(get().commandRuns[projectId] ?? {}), [command]: run } } });
      } catch (error) {
        toast("Could not run: " + errorMessage(error));
      }
    },
    async stopCommand(projectId, command) {
      await get().platform?.commands.stop(projectId, command).catch(() => {});
    },
  };
}
