// Store actions for host data outside sessions and projects: apps (with coalesced refreshes and the
// stale-view check), app questions, proposals, machines, agent versions, themes, preferences, updates
// and notification settings. Runs on the page's loop.
import { errorMessage } from "../host/hostCallError";
import type { Machine } from "../protocol/machineRecords";
import type { DataActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";
import { readThemes } from "./sessionBook";
import { checkStaleViews } from "./staleViews";
import { usableEntries } from "./hostLists";
import type { ThemeFile } from "../protocol/settingsRecords";

const OPERATION_WORDS = { install: "Install", update: "Update", rollback: "Rollback", uninstall: "Uninstall" } as const;

function sessionsCount(n: number): string {
  return n === 1 ? "1 session" : String(n) + " sessions";
}

export function appliedVersionsText(restarted: number, busy: number): string {
  const keeps = busy === 1 ? "keeps its version" : "keep their version";
  if (restarted === 0 && busy === 0) return "Every session already runs the installed version";
  if (restarted === 0) return "Nothing restarted: " + sessionsCount(busy) + " busy " + keeps + " for now";
  const tail = busy !== 0 ? "; " + String(busy) + " busy " + keeps + " for now" : "";
  return "Restarted " + sessionsCount(restarted) + " on the installed version" + tail;
}

export function dataActions(ctx: StoreCtx): DataActions {
  const { get, set, inner } = ctx;
  const toast = (text: string) => set({ toast: text });
  const need = () => {
    const platform = get().platform;
    if (!platform) throw new Error("Not connected to the host");
    return platform;
  };
  const putMachineIfNew = (machine: Machine) => {
    if (!get().machines[machine.id]) set({ machines: { ...get().machines, [machine.id]: machine } });
  };

  async function refreshAppsOnce(): Promise<void> {
    const platform = get().platform;
    if (!platform) return;
    try {
      set({ externalApps: usableEntries(ctx, await platform.apps.list(), "apps.list", "appId") });
    } catch {
      return;
    }
    checkStaleViews(ctx);
  }

  return {
    refreshExternalApps() {
      const r = inner.appsRefresh;
      const runOnce = (): Promise<void> => {
        r.running = refreshAppsOnce().finally(() => {
          r.running = null;
        });
        return r.running;
      };
      if (!r.running) return runOnce();
      r.again ??= r.running.then(() => {
        r.again = null;
        return runOnce();
      });
      return r.again;
    },

    async refreshAppQuestions() {
      try {
        const questions = await need().apps.questions();
        set({ appQuestions: questions, appQuestionsVersion: get().appQuestionsVersion + 1 });
      } catch {
        // keeps the list it had
      }
    },
    async answerAppQuestion(questionId, decision) {
      const platform = get().platform;
      if (!platform) return;
      try {
        await platform.apps.answerQuestion(questionId, decision);
      } catch (error) {
        toast(errorMessage(error) || "Could not answer the question");
      }
      await get().refreshAppQuestions();
    },
    async setAppShared(projectId, appId, shared) {
      try {
        await get().platform?.apps.setShared(appId, projectId, shared);
      } catch (error) {
        toast("Could not change sharing: " + errorMessage(error));
      }
    },
    async removeUserApp(appId) {
      const platform = get().platform;
      if (!platform) return false;
      try {
        await platform.apps.remove(appId, null);
        return true;
      } catch (error) {
        toast("Could not remove the app: " + errorMessage(error));
        return false;
      }
    },
    async refreshMcpProposals() {
      try {
        set({ mcpProposals: (await need().agents.mcpProposals()).proposals });
      } catch {
        // keeps the list it had
      }
    },
    async refreshSkillProposals() {
      try {
        set({ skillProposals: (await need().agents.skillProposals()).proposals });
      } catch {
        // keeps the list it had
      }
    },
    async resolveMcpProposal(name, approve) {
      const platform = get().platform;
      if (!platform) return;
      try {
        await platform.agents.resolveMcpProposal(name, approve);
        toast(approve ? "Installing " + name + " — restarting the orchestrator so it can use the new tools" : "Dismissed MCP proposal: " + name);
      } catch (error) {
        toast("Could not resolve the proposal: " + errorMessage(error));
      }
      await get().refreshMcpProposals();
    },
    async resolveSkillProposal(name, approve) {
      const platform = get().platform;
      if (!platform) return;
      try {
        await platform.agents.resolveSkillProposal(name, approve);
        toast(approve ? "Skill saved: " + name + " — restarting the orchestrator so it takes effect" : "Dismissed skill proposal: " + name);
      } catch (error) {
        toast("Could not resolve the proposal: " + errorMessage(error));
      }
      await get().refreshSkillProposals();
    },
    async refreshMachines() {
      try {
        const machines = usableEntries<Machine>(ctx, await need().machines.list(), "machines.list");
        set({ machines: Object.fromEntries(machines.map((m) => [m.id, m])) });
      } catch {
        // keeps the machines it had
      }
    },
    async addMachine(fields) {
      const machine = await need().machines.add(fields);
      putMachineIfNew(machine);
      return machine;
    },
    async removeMachine(machineId) {
      await need().machines.remove(machineId);
      const { [machineId]: _m, ...machines } = get().machines;
      const { [machineId]: _v, ...machineAgentVersions } = get().machineAgentVersions;
      set({ machines, machineAgentVersions });
    },
    async reconnectMachine(machineId) {
      try {
        putMachineIfNew(await need().machines.reconnect(machineId));
      } catch (error) {
        toast("Could not reconnect: " + errorMessage(error));
      }
    },
    async acceptMachineVersions(machineId) {
      try {
        putMachineIfNew(await need().machines.acceptVersions(machineId));
      } catch (error) {
        toast("Could not connect: " + errorMessage(error));
      }
    },
    async changeMachineInstall(machineId, operation) {
      try {
        const answer = await need().machines[operation](machineId);
        putMachineIfNew(answer.machine);
        return true;
      } catch (error) {
        toast(OPERATION_WORDS[operation] + " failed: " + errorMessage(error));
        return false;
      }
    },
    async setMachineAutostart(machineId, on) {
      try {
        await need().machines.autostart(machineId, on);
        return true;
      } catch (error) {
        toast("Could not turn " + (on ? "on" : "off") + " starting at boot: " + errorMessage(error));
        return false;
      }
    },
    async machineActivity(machineId) {
      try {
        return await need().machines.activity(machineId);
      } catch {
        return null;
      }
    },
    async checkAgentVersions(force = false) {
      try {
        set({ agentVersions: await need().agents.versions(force) });
      } catch {
        // keeps what it had
      }
    },
    async checkMachineAgentVersions(machineId, force = false) {
      try {
        const versions = await need().agents.versions(force, machineId);
        set({ machineAgentVersions: { ...get().machineAgentVersions, [machineId]: versions } });
      } catch {
        // keeps what it had
      }
    },
    async setAgentAutoApply(enabled) {
      try {
        set({ agentVersions: await need().agents.setAutoApplyVersions(enabled) });
      } catch (error) {
        toast("Could not save that: " + errorMessage(error));
      }
    },
    async applyAgentVersions(machine) {
      try {
        const answer = await need().agents.applyVersions(machine);
        toast(appliedVersionsText(answer.restarted.length, answer.busy.length));
      } catch (error) {
        toast("Could not restart the sessions: " + errorMessage(error));
      }
    },
    async refreshThemes() {
      try {
        const listed = usableEntries<ThemeFile>(ctx, await need().themes.list(), "themes.list");
        set(readThemes(listed, get().lastGoodThemes));
      } catch {
        // keeps what it had
      }
    },
    async setPrefs(patch) {
      try {
        set({ prefs: await need().prefs.save(patch) });
      } catch (error) {
        toast("Could not save that: " + errorMessage(error));
      }
    },
    async checkUpdate(force = true) {
      try {
        set({ update: await need().updates.status(force) });
      } catch (error) {
        toast("Could not check for updates: " + errorMessage(error));
      }
    },
    async setUpdateAuto(enabled) {
      try {
        set({ update: await need().updates.setAuto(enabled) });
      } catch (error) {
        toast("Could not save that: " + errorMessage(error));
      }
    },
    async setUpdateAutoApply(enabled) {
      try {
        set({ update: await need().updates.setAutoApply(enabled) });
      } catch (error) {
        toast("Could not save that: " + errorMessage(error));
      }
    },
    async applyUpdate() {
      try {
        set({ update: await need().updates.apply() });
      } catch (error) {
        toast("Could not update: " + errorMessage(error));
      }
    },
    async applyUpdateNow() {
      try {
        if (!ctx.deps.desktop.relaunch) throw new Error("This build cannot relaunch");
        await ctx.deps.desktop.relaunch();
      } catch (error) {
        toast("Could not apply the update: " + errorMessage(error));
      }
    },
    setNotifyPolicy(policy) {
      set({ notifyPolicy: policy });
      get().saveWorkspace();
    },
    dismissNotices(sessionIds) {
      const gone = new Set(sessionIds);
      set({ notices: get().notices.filter((n) => !gone.has(n.sessionId)) });
    },
  };
}
