import { describe, expect, it } from "vitest";
import { Machine } from "./machineRecords";
import { PREFS_DEFAULTS, Prefs, snapTextSize } from "./settingsRecords";
import { Session } from "./sessionRecords";
import { machineSample, sessionSample } from "./testing/samples";

describe("Machine reading", () => {
  it.each([
    ["unknown status", { status: "asleep" }, { status: "unreachable" }],
    ["unknown shell", { shell: "fish" }, { shell: "posix" }],
    ["malformed hostStarted", { hostStarted: { at: "now" } }, { hostStarted: null }],
    ["hostStarted with an unknown how", { hostStarted: { how: "magic", at: 1 } }, { hostStarted: { how: "detached", at: 1, note: null } }],
    ["malformed install", { install: "yes" }, { install: null }],
    ["install with bad members", { install: { managed: "y", current: 3, previous: null } }, { install: { managed: false, current: null, previous: null } }],
    ["malformed operation", { operation: { kind: "install" } }, { operation: null }],
    ["operation with an unknown kind", { operation: { kind: "melt", step: "s", at: 1 } }, { operation: { kind: "update", step: "s", target: null, at: 1 } }],
    ["malformed autostart", { autostart: [] }, { autostart: null }],
    ["autostart with bad members", { autostart: { on: 1, how: "cron", linger: "x" } }, { autostart: { on: false, how: null, linger: null } }],
  ])("%s", (_name, patch, expected) => {
    expect(Machine.parse({ ...machineSample, ...patch })).toMatchObject(expected);
  });

  it("fills every default of a bare machine", () => {
    expect(Machine.parse(machineSample)).toEqual({
      ...machineSample, shell: "posix", wslDistro: null, command: null, error: null, versions: null,
      lastConnectedAt: null, localPort: null, sameLocalPort: false, hostStarted: null, install: null,
      operation: null, autostart: null,
    });
  });
});

describe("Prefs reading", () => {
  it.each([
    ["not an object", "dark", PREFS_DEFAULTS],
    ["null", null, PREFS_DEFAULTS],
    ["an array", [1], PREFS_DEFAULTS],
    ["valid keys taken, bad keys defaulted", { themeMode: "light", lineHeight: "huge", accent: "#fff" }, { ...PREFS_DEFAULTS, themeMode: "light", accent: "#fff" }],
    ["an over-long theme name keeps the default", { themeDark: "x".repeat(81) }, PREFS_DEFAULTS],
    ["text size snapped", { textSize: 0.8875 }, { ...PREFS_DEFAULTS, textSize: 0.85 }],
    ["unknown keys dropped", { zoom: 3, sessionTools: false }, { ...PREFS_DEFAULTS, sessionTools: false }],
  ])("%s", (_name, answer, expected) => {
    expect(Prefs.parse(answer)).toEqual(expected);
  });

  it.each([
    [0.8875, 0.85], // tie between 0.85 and 0.925 goes to the smaller
    [1.05, 1], // tie that involves 1 goes to 1
    [0.9625, 1],
    [1.175, 1.1],
    [1.3, 1.25],
    [0.1, 0.85],
    [1.1, 1.1],
  ])("text size %d snaps to %d", (value, snapped) => {
    expect(snapTextSize(value)).toBe(snapped);
  });
});

describe("Session reading", () => {
  it("fills the defaults of a minimal session", () => {
    const session = Session.parse(sessionSample);
    expect(session).toMatchObject({
      kind: "worker", lastReadSeq: 0, live: true, permissionPreset: "normal", backgroundTasks: [],
      pendingApproval: null, pendingQuestions: [], worktree: null,
    });
  });
});
