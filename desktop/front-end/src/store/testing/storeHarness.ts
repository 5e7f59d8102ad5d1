// A store attached to an in-memory host, for the store's tests: a minimal world (one project, sessions
// as given), short waits, and recorded desktop alerts. Runs on the test's event loop.
import { vi } from "vitest";
import { FakeHost } from "../../host/testing/fakeHost";
import { createAppStore, type StoreOverrides } from "../appStore";
import type { DesktopAlerts } from "../storeContext";
import { projectSample, sessionSample } from "../../protocol/testing/samples";

export function session(id: string, patch: Record<string, unknown> = {}) {
  return { ...sessionSample, id, name: "S " + id, ...patch };
}

export async function attached(
  sessions: Record<string, unknown>[] = [session("a")],
  setupHost?: (host: FakeHost) => void,
  overrides: Pick<StoreOverrides, "timers"> = {},
) {
  const started = startAttach(sessions, setupHost, overrides);
  await started.done;
  return started;
}

/** A store attaching to a fake host; `done` settles when the attach does. */
export function startAttach(
  sessions: Record<string, unknown>[] = [session("a")],
  setupHost?: (host: FakeHost) => void,
  overrides: Pick<StoreOverrides, "timers"> = {},
) {
  const host = new FakeHost();
  host
    .on("projects.list", [projectSample])
    .on("sessions.list", sessions)
    .on("grid.get", [])
    .on("agents.detect", [])
    .on("prefs.get", {})
    .on("apps.list", [])
    .on("themes.list", [])
    .on("machines.list", [])
    .on("workspace.load", null)
    .on("workspace.save", { ok: true })
    .on("agents.mcpProposals", { proposals: [] })
    .on("agents.skillProposals", { proposals: [] })
    .on("apps.questions", [])
    .on("updates.status", { current: "1" })
    .on("agents.versions", {})
    .on("messages.load", [])
    .on("apps.inlineViews", [])
    .on("sessions.markRead", { ok: true })
    .on("projects.gitStatus", projectSample)
    .on("agents.resumeSession", (p) => ({ session: session(p.sessionId as string), resumed: true }));
  setupHost?.(host);
  const desktop = {
    notify: vi.fn<DesktopAlerts["notify"]>(async () => {}),
    alert: vi.fn<DesktopAlerts["alert"]>(async () => {}),
    setBadge: vi.fn<DesktopAlerts["setBadge"]>(async () => {}),
  };
  const log = vi.fn<(line: string) => void>();
  const { store, inner } = createAppStore({
    desktop,
    log,
    ...overrides,
    windowWidth: () => 1280,
    timings: { recoveryWaitsMs: [5, 5, 5], historyWaitsMs: [5, 5, 5], saverWaitsMs: [5, 5, 5], gitDebounceMs: 20, handoffPollMs: 5, handoffTurnWaitMs: 50, handoffNoteWaitMs: 1_000 },
  });
  const platform = host.platform();
  const done = store.getState().attach(platform);
  return { host, store, inner, desktop, log, platform, s: () => store.getState(), done };
}

/** Waits until the condition holds (or fails after a deadline). */
export async function until(condition: () => boolean, what = "condition"): Promise<void> {
  await vi.waitFor(() => {
    if (!condition()) throw new Error("still waiting for " + what);
  }, { timeout: 2_000, interval: 2 });
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
