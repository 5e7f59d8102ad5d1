import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../desktop/fakeBridge";
import {
  defaultHostWaitTimings,
  notReadyInTimeText,
  waitForHost,
  type HostWaitOutcome,
  type HostWaitTimings,
} from "./waitForHost";

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
});

afterEach(() => {
  vi.useRealTimers();
  globalThis.__nvBridge = undefined;
  globalThis.__nvFake = undefined;
});

// The wait with a record of its outcome, readable without awaiting it.
function track(signal?: AbortSignal, timings: HostWaitTimings = defaultHostWaitTimings) {
  const state: { outcome?: HostWaitOutcome } = {};
  void waitForHost(timings, signal).then((o) => (state.outcome = o));
  return state;
}

const count = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;

// Whatever settled the wait, nothing of it is left running.
async function expectCleanedUp() {
  expect(fake.listenerCount("host-status")).toBe(0);
  const calls = fake.calls.length;
  await vi.advanceTimersByTimeAsync(60_000);
  expect(fake.calls.length).toBe(calls);
}

describe("waitForHost", () => {
  it("takes the address from host_info when the ready event came before the page listened", async () => {
    fake.handle("host_info", () => ({ port: 4321, token: "t" }));
    fake.handle("host_error", () => null);
    const wait = track();
    await vi.advanceTimersByTimeAsync(0);
    expect(wait.outcome).toEqual({ ok: true, port: 4321, token: "t" });
    expect(count("host_info")).toBe(1);
    await expectCleanedUp();
  });

  it("asks every 400 ms until host_info has a token", async () => {
    let answer: unknown = null;
    fake.handle("host_info", () => answer);
    fake.handle("host_error", () => null);
    const wait = track();
    await vi.advanceTimersByTimeAsync(800);
    expect(count("host_info")).toBe(3);
    expect(count("host_error")).toBe(3);
    // An answer without a token keeps the wait going.
    answer = { port: 4321 };
    await vi.advanceTimersByTimeAsync(400);
    expect(wait.outcome).toBeUndefined();
    answer = { port: 4321, token: "t" };
    await vi.advanceTimersByTimeAsync(399);
    expect(wait.outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(wait.outcome).toEqual({ ok: true, port: 4321, token: "t" });
    await expectCleanedUp();
  });

  it("settles at once on a ready or failed event, whatever the commands answer", async () => {
    const rows: [string, unknown, HostWaitOutcome][] = [
      ["ready", { state: "ready", port: 1234, token: "k" }, { ok: true, port: 1234, token: "k" }],
      ["failed", { state: "failed", message: 'a\n"b"' }, { ok: false, message: 'a\n"b"' }],
      ["failed without a message", { state: "failed" }, { ok: false, message: "" }],
    ];
    for (const [name, payload, expected] of rows) {
      fake = installFakeBridge();
      fake.handle("host_info", () => Promise.reject("busy"));
      const wait = track();
      await vi.advanceTimersByTimeAsync(0);
      for (const other of ["shutdown", null, { state: "starting" }, { state: "restarting", attempt: 1 }]) {
        fake.emit("host-status", other);
      }
      fake.emit("host-status", { state: "ready", port: 1 }); // no token: not an address
      await vi.advanceTimersByTimeAsync(0);
      expect(wait.outcome, name).toBeUndefined();
      fake.emit("host-status", payload);
      await vi.advanceTimersByTimeAsync(0);
      expect(wait.outcome, name).toEqual(expected);
      await expectCleanedUp();
    }
  });

  it("fails with the text of host_error", async () => {
    let failure: unknown = null;
    fake.handle("host_info", () => null);
    fake.handle("host_error", () => failure);
    const wait = track();
    await vi.advanceTimersByTimeAsync(400);
    expect(wait.outcome).toBeUndefined();
    failure = "Could not find Node.js. Norvanta requires Node 22";
    await vi.advanceTimersByTimeAsync(400);
    expect(wait.outcome).toEqual({ ok: false, message: "Could not find Node.js. Norvanta requires Node 22" });
    await expectCleanedUp();
  });

  it("ignores answers that come after it settled", async () => {
    let release: (v: unknown) => void = () => {};
    fake.handle("host_info", () => new Promise((f) => (release = f)));
    fake.handle("host_error", () => null);
    const wait = track();
    await vi.advanceTimersByTimeAsync(0);
    fake.emit("host-status", { state: "ready", port: 1111, token: "new" });
    await vi.advanceTimersByTimeAsync(0);
    release({ port: 2222, token: "old" });
    await vi.advanceTimersByTimeAsync(0);
    expect(wait.outcome).toEqual({ ok: true, port: 1111, token: "new" });
    await expectCleanedUp();
  });

  it("waits 30 s and asks every 400 ms by default", () => {
    expect(defaultHostWaitTimings).toEqual({ timeoutMs: 30_000, pollMs: 400 });
  });

  it("times out with host_error's last answer or its own text", async () => {
    const timings = { timeoutMs: 1000, pollMs: 300 };
    const rows: [string, (() => unknown) | undefined, string][] = [
      ["no failure", () => null, notReadyInTimeText],
      ["a failure at the end", () => (count("host_error") > 4 ? "node: killed" : null), "node: killed"],
      ["host_error failing", undefined, notReadyInTimeText],
    ];
    for (const [name, hostError, message] of rows) {
      fake = installFakeBridge();
      fake.handle("host_info", () => null);
      if (hostError) fake.handle("host_error", hostError);
      const wait = track(undefined, timings);
      await vi.advanceTimersByTimeAsync(999);
      expect(wait.outcome, name).toBeUndefined();
      // Asked at once and after every 300 ms, then host_error once more at the time-out.
      expect(count("host_info"), name).toBe(4);
      await vi.advanceTimersByTimeAsync(1);
      expect(wait.outcome, name).toEqual({ ok: false, message });
      expect(count("host_error"), name).toBe(5);
      expect(count("host_info"), name).toBe(4);
      await expectCleanedUp();
    }
  });

  it("stops asking when aborted", async () => {
    fake.handle("host_info", () => null);
    fake.handle("host_error", () => null);
    const abort = new AbortController();
    const wait = track(abort.signal);
    await vi.advanceTimersByTimeAsync(400);
    abort.abort();
    fake.emit("host-status", { state: "ready", port: 1, token: "t" });
    await expectCleanedUp();
    expect(wait.outcome).toBeUndefined();
  });
});
