import { describe, expect, it } from "vitest";
import type { UpdateStatus } from "../../protocol/settingsRecords";
import { APP_VERSION } from "../../desktop/version";
import {
  autoSwitchDecision,
  barState,
  compareVersions,
  isNewerBuild,
  otherText,
  phaseText,
  readSnapshot,
  statusLine,
  switchButtonText,
  switchConsequences,
  updateKind,
  applyWaitReason,
  type BuildSnapshot,
} from "./buildRules";

const fresh = { dismissed: false, dismissedSwap: null, restarting: false };
const app = { commit: "aaa", version: "0.2.0", builtAt: "100" };
const old = { commit: "bbb", version: "0.1.0", builtAt: "50" };
const keeper = (extra: Partial<BuildSnapshot>): BuildSnapshot => ({ mode: "keeper", app, host: old, keeper: old, sameBuild: false, keeperSameBuild: false, ...extra });

describe("version order", () => {
  it.each([
    ["1.0.0", "1.0.0-alpha", 1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-alpha.1", "1.0.0-alpha.beta", -1],
    ["1.0.0-beta.2", "1.0.0-beta.11", -1],
    ["v1.2", "1.2.0+build5", 0],
    ["1.0.0-rc.1", "1.0.0", -1],
    ["2.0.0", "10.0.0", -1],
  ])("%s against %s is %d", (a, b, want) => expect(compareVersions(a, b)).toBe(want));

  it.each([
    [{ version: "0.2.0" }, { version: "0.1.0" }, true],
    [{ version: "0.1.0", builtAt: "200" }, { version: "0.1.0", builtAt: "100" }, true],
    [{ version: "0.1.0", builtAt: "2026-01-02" }, { version: "0.1.0", builtAt: "2026-01-01" }, true],
    [{ version: "0.1.0", builtAt: "x" }, { version: "0.1.0", builtAt: "100" }, false],
    [{ commit: "dev", version: "9.0.0" }, { version: "0.1.0" }, false],
    [{ version: "0.2.0" }, { commit: "dev", version: "0.1.0" }, false],
    [{ version: "V0.2.0" }, { version: "0.1.0" }, false],
    [{ version: "0.2" }, { version: "0.1.0" }, false],
  ])("newer build %j than %j: %s", (a, b, want) => expect(isNewerBuild(a, b)).toBe(want));
});

describe("texts", () => {
  it("writes swap phases with the first line of a message", () => {
    expect(phaseText({ phase: "draining" })).toBe("Letting running calls finish (up to 10 seconds)…");
    expect(phaseText({ phase: "failed", message: "port taken...\nmore", rolledBack: true })).toBe(
      "Could not switch builds: port taken. The previous build was started again.",
    );
    expect(phaseText({ phase: "failed" })).toBe("Could not switch builds: no reason given. The running build was not touched and is still serving.");
    expect(phaseText({ phase: "done" })).toBe("");
    expect(phaseText({ phase: "done", keeperMessage: "busy. " })).toBe("Switched builds, but the background keeper stays on the previous build: busy.");
  });

  it("says which build runs", () => {
    const s = keeper({ host: { commit: "bbb", version: "0.1.0", bundlePath: "/opt/N.app" } });
    expect(otherText(s, "host", false).text).toBe("The agent host is running build bbb (0.1.0) from /opt/N.app. This window is build aaa (0.2.0).");
    const newer = keeper({ host: { commit: "ccc", version: "0.3.0" } });
    expect(otherText(newer, "host", true)).toEqual({
      text: "This window is an older build (0.2.0, aaa) than the one running (0.3.0, ccc).",
      tip: "Running: build ccc (0.3.0). This window: build aaa (0.2.0).",
    });
    expect(otherText({ mode: "keeper", sameBuild: false }, "host", false).text).toBe("The agent host is running an unknown build. This window is an unknown build.");
  });
});

describe("switch consequences", () => {
  it("needs confirmation unless busy is exactly false", () => {
    expect(switchConsequences(keeper({})).confirm).toBe(true);
    expect(switchConsequences(keeper({ busy: true })).confirm).toBe(true);
    expect(switchConsequences(keeper({ busy: false })).confirm).toBe(false);
    expect(switchConsequences(keeper({ sameBuild: true, keeperSameBuild: false })).loses).toBe("Nothing stops: agents, terminals and this window carry on.");
    expect(switchConsequences(keeper({ keepsAgents: true })).loses).toMatch(/^Agents keep running/);
  });
});

describe("bar state", () => {
  it.each<[string, BuildSnapshot | null, object]>([
    ["direct mode", { mode: "direct", sameBuild: false }, { kind: "none" }],
    ["no snapshot", null, { kind: "none" }],
    ["a swap in progress", keeper({ swap: { phase: "starting" } }), { kind: "switching", text: "Starting the new build next to the running one…" }],
    ["host differs", keeper({}), { kind: "other", who: "host", older: false }],
    ["keeper differs", keeper({ sameBuild: true }), { kind: "other", who: "keeper", older: false }],
    ["a newer host", keeper({ host: { commit: "c", version: "0.3.0" } }), { kind: "other", who: "host", older: true }],
    ["failed swap", keeper({ swap: { phase: "failed", message: "x", startedAt: 5 } }), { kind: "failed", retry: true }],
    ["same builds", keeper({ sameBuild: true, keeperSameBuild: true }), { kind: "none" }],
    [
      "keeper later",
      keeper({ sameBuild: true, swap: { phase: "done", keeperMessage: "held", target: app } }),
      { kind: "keeper_later", text: "Running this build. The background keeper moves to it the next time it restarts." },
    ],
  ])("%s", (_, s, want) => expect(barState(s, fresh)).toMatchObject(want));

  it("hides a dismissed swap for its startedAt only", () => {
    const s = keeper({ swap: { phase: "failed", startedAt: 5 } });
    expect(barState(s, { dismissed: true, dismissedSwap: 5, restarting: false })).toEqual({ kind: "none" });
    const next = keeper({ swap: { phase: "failed", startedAt: 6 } });
    expect(barState(next, { dismissed: true, dismissedSwap: 5, restarting: false })).toMatchObject({ kind: "failed", retry: false });
  });

  it("names the buttons", () => {
    expect(switchButtonText({ kind: "other", who: "host", older: true })).toBe("Switch back to this build");
    expect(switchButtonText({ kind: "other", who: "host", older: false })).toBe("Switch to this build");
    expect(switchButtonText({ kind: "failed", text: "", tip: "", retry: true })).toBe("Try again");
    expect(switchButtonText({ kind: "failed", text: "", tip: "", retry: false })).toBeNull();
  });

  it("reads a snapshot with fields of the wrong kind as absent", () => {
    expect(readSnapshot({ mode: "keeper", sameBuild: "no", busy: 1, app: "x" })).toMatchObject({ mode: "keeper", sameBuild: undefined, busy: undefined, app: undefined });
    expect(readSnapshot("shutdown")).toBeNull();
  });
});

describe("automatic switch", () => {
  it.each<[string, BuildSnapshot, boolean, boolean, string]>([
    ["not relaunched, automatic updates off", keeper({ busy: false }), false, false, "none"],
    ["relaunched and idle", keeper({ busy: false, relaunched: true }), false, false, "switch"],
    ["relaunched and busy", keeper({ relaunched: true }), false, false, "dialog"],
    ["automatic updates and busy wait", keeper({}), false, true, "wait"],
    ["already decided", keeper({ relaunched: true, busy: false }), true, false, "none"],
    ["toward an older build", keeper({ relaunched: true, busy: false, host: { commit: "c", version: "0.3.0" } }), false, false, "none"],
    ["from a development build", keeper({ relaunched: true, busy: false, app: { commit: "dev", version: "9.9.9" } }), false, false, "none"],
    ["both run this build", keeper({ relaunched: true, sameBuild: true, keeperSameBuild: true }), false, false, "none"],
  ])("%s", (_, s, decided, auto, want) => expect(autoSwitchDecision(s, fresh, decided, auto)).toBe(want));
});

describe("updates", () => {
  const u = (over: Partial<UpdateStatus>): UpdateStatus => ({ current: "0.1.0", latest: "9.0.0", newer: true, auto: true, autoApply: false, phase: "idle", error: null, checkedAt: null, ...over });
  it("decides the kind", () => {
    expect(updateKind(u({ latest: APP_VERSION }), { ready: true, reason: "" })).toEqual({ kind: "current" });
    expect(updateKind(u({}), { ready: true, reason: "" })).toEqual({ kind: "apply" });
    expect(updateKind(u({}), { ready: false, reason: "no bundle" })).toEqual({ kind: "restart", reason: "no bundle" });
  });
  it.each([
    [null, "Not checked yet"],
    [u({ phase: "checking" }), "Checking…"],
    [u({ phase: "updating", latest: null }), "Installing the new version…"],
    [u({ phase: "failed" }), "Update failed: unknown reason"],
    [u({}), "9.0.0 is available"],
    [u({ newer: false, error: "offline" }), "offline"],
    [u({ newer: false }), "Up to date"],
  ])("status line %#", (rec, want) => expect(statusLine(rec, null)).toBe(want));
  it("waits for quiet before applying", () => {
    expect(applyWaitReason(null, null, 0)).toBe("something is running");
    expect(applyWaitReason(false, 1_000, 10_000)).toBe("you are typing");
    expect(applyWaitReason(false, 1_000, 21_000)).toBeNull();
  });
});
