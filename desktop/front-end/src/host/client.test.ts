import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HostClient, type ConnectionChange, type HostClientOptions } from "./client";
import { HostCallError } from "./hostCallError";
import { fakeSockets, type FakeSocket } from "./testing/fakeSocket";
import { sessionSample } from "../protocol/testing/samples";

const event = (seq: number, sessionId = "s-1") => ({
  kind: "event", seq, event: { type: "session_deleted", sessionId },
});

function setup(options: Partial<HostClientOptions> = {}) {
  const fake = fakeSockets();
  const logged: unknown[] = [];
  const client = new HostClient({
    url: "ws://127.0.0.1:4000", token: "tok", socketFactory: fake.factory,
    log: (message, error) => logged.push([message, error]), ...options,
  });
  const changes: ConnectionChange[] = [];
  const events: unknown[] = [];
  client.onConnectionChange((c) => changes.push(c));
  client.onEvent((e) => events.push(e));
  return { client, fake, changes, events, logged };
}

async function settle<T>(promise: Promise<T>): Promise<{ value?: T; error?: HostCallError }> {
  try {
    return { value: await promise };
  } catch (error) {
    return { error: error as HostCallError };
  }
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("greeting and the event cursor", () => {
  it("sends the token and protocol, and takes currentSeq as the cursor without a resync", () => {
    const { client, fake, changes } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 7, streamEpoch: "e1" });
    expect(fake.last().frames()[0]).toEqual({ kind: "hello", token: "tok", protocolVersion: 1, termAck: true });
    expect(changes).toEqual(["connecting", "connected"]);
    expect(client.cursor).toEqual({ lastSeq: 7, epoch: "e1", valid: true });
  });

  type Row = [string, Record<string, unknown>, number, boolean];
  it.each<Row>([
    ["same epoch, host ahead", { currentSeq: 9, streamEpoch: "e1" }, 5, false],
    ["same epoch, host equal", { currentSeq: 5, streamEpoch: "e1" }, 5, false],
    ["epoch differs", { currentSeq: 9, streamEpoch: "e2" }, 9, true],
    ["host behind the cursor", { currentSeq: 3, streamEpoch: "e1" }, 3, true],
    ["host asks for a resync", { currentSeq: 9, streamEpoch: "e1", resyncRequired: true }, 9, true],
    ["greeting without an epoch", { currentSeq: 9 }, 5, false],
  ])("reconnection where %s", (_name, greeting, cursorAfter, resync) => {
    const { client, fake, changes } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 2, streamEpoch: "e1" });
    fake.last().receive(event(5));
    fake.last().hostClose();
    vi.advanceTimersByTime(200);
    const second = fake.last();
    second.open();
    expect(second.frames()[0]).toEqual({ kind: "hello", token: "tok", protocolVersion: 1, afterSeq: 5, streamEpoch: "e1", termAck: true });
    changes.length = 0;
    second.receive({ kind: "hello_ok", protocolVersion: 1, ...greeting });
    expect(client.cursor.lastSeq).toBe(cursorAfter);
    expect(changes).toEqual(resync ? ["connected", "resync_required"] : ["connected"]);
  });

  it("after a greeting without an epoch the next hello carries afterSeq only", () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 4 });
    fake.last().hostClose();
    vi.advanceTimersByTime(200);
    fake.last().open();
    expect(fake.last().frames()[0]).toEqual({ kind: "hello", token: "tok", protocolVersion: 1, afterSeq: 4, termAck: true });
  });

  it("a greeting that brings an epoch to a client that knows none keeps the cursor", () => {
    const { client, fake, changes } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 4 });
    fake.last().hostClose();
    vi.advanceTimersByTime(200);
    changes.length = 0;
    fake.last().greet({ currentSeq: 4, streamEpoch: "new" });
    expect(changes).toEqual(["connected"]);
    expect(client.cursor).toEqual({ lastSeq: 4, epoch: "new", valid: true });
  });

  it("delivers events above the cursor only, and a bad event neither arrives nor moves the cursor", () => {
    const { client, fake, events } = setup();
    client.connect();
    const socket = fake.last();
    socket.receive(event(1)); // before the greeting: dropped
    socket.greet({ currentSeq: 2 });
    socket.receive(event(2));
    socket.receive(event(3, "a"));
    socket.receive(event(3, "b"));
    socket.receive({ kind: "event", seq: 4, event: { type: "session_deleted" } });
    socket.receive({ kind: "event", seq: 4, event: { type: "telepathy", sessionId: "s" } });
    socket.receive(event(4, "c"));
    expect(events).toEqual([
      { type: "session_deleted", sessionId: "a" },
      { type: "session_deleted", sessionId: "c" },
    ]);
    expect(client.cursor.lastSeq).toBe(4);
  });

  it("ignores a second greeting and frames that arrive before the first", () => {
    const { client, fake, changes } = setup();
    const outputs: unknown[] = [];
    client.onTerminalOutput((o) => outputs.push(o));
    client.connect();
    const socket = fake.last();
    socket.open();
    socket.receive({ kind: "term", terminalId: "t", data: "early" });
    socket.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: 1 });
    socket.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: 50, resyncRequired: true });
    socket.receive({ kind: "term", terminalId: "t", data: "late" });
    expect(outputs).toEqual([{ terminalId: "t", data: "late" }]);
    expect(changes).toEqual(["connecting", "connected"]);
    expect(client.cursor.lastSeq).toBe(1);
  });

  it("acknowledges terminal output as a holding view draws it, and on its own socket only", () => {
    const { client, fake } = setup();
    const views: unknown[] = [];
    client.onTerminalOutput((o) => views.push(o));
    client.connect();
    const first = fake.last();
    first.greet();
    const acks = (socket: FakeSocket) => socket.frames().filter((f) => f.kind === "term_ack");
    // Nobody draws t2: acknowledged as it comes.
    first.receive({ kind: "term", terminalId: "t2", data: "abc" });
    expect(acks(first)).toEqual([{ kind: "term_ack", terminalId: "t2", chars: 3 }]);
    const hold = client.holdTerminalOutput("t1");
    first.receive({ kind: "term", terminalId: "t1", data: "x".repeat(40_000) });
    expect(views).toHaveLength(2);
    expect(acks(first)).toHaveLength(1);
    hold.drawn(40_000);
    expect(acks(first).at(-1)).toEqual({ kind: "term_ack", terminalId: "t1", chars: 40_000 });
    // Output of the lost connection is not acknowledged on the next one.
    first.receive({ kind: "term", terminalId: "t1", data: "y".repeat(100) });
    first.hostClose();
    vi.advanceTimersByTime(1_000);
    const second = fake.last();
    expect(second).not.toBe(first);
    second.greet();
    hold.drawn(100);
    expect(acks(second)).toEqual([]);
    hold.release();
    expect(acks(second)).toEqual([]);
  });

  it("passes terminal exits on", () => {
    const { client, fake } = setup();
    const exits: unknown[] = [];
    client.onTerminalExit((e) => exits.push(e));
    client.connect();
    fake.last().greet();
    fake.last().receive({ kind: "term_exit", terminalId: "t", exitCode: null });
    expect(exits).toEqual([{ terminalId: "t", exitCode: null }]);
  });
});

describe("bounds on incoming frames", () => {
  it("an event far ahead of the cursor is not delivered and forces a new greeting that resyncs", () => {
    const { client, fake, changes, events, logged } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 3, streamEpoch: "e1" });
    fake.last().receive(event(1e15));
    expect(events).toEqual([]);
    expect(logged.length).toBe(1);
    expect(fake.last().closedByClient).toBe(true);
    vi.advanceTimersByTime(200);
    const second = fake.last();
    second.open();
    // The cursor is not trusted any more: the greeting asks for no replay.
    expect(second.frames()[0]).toEqual({ kind: "hello", token: "tok", protocolVersion: 1, termAck: true });
    changes.length = 0;
    second.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: 5, streamEpoch: "e1" });
    expect(changes).toEqual(["connected", "resync_required"]);
    second.receive(event(6));
    expect(events).toHaveLength(1);
  });

  it("an event a little ahead of the cursor is delivered", () => {
    const { client, fake, events } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 3 });
    fake.last().receive(event(5_000));
    expect(events).toHaveLength(1);
    expect(client.cursor.lastSeq).toBe(5_000);
  });

  it("refuses an oversized frame with a log line, failing the call it answers", async () => {
    const { client, fake, events, logged } = setup({ maxFrameChars: 1_000 });
    client.connect();
    fake.last().greet();
    const call = settle(client.call("sessions.list", {}));
    const id = fake.last().rpcs()[0]!.id;
    fake.last().receive({ kind: "res", id, ok: true, result: [{ ...sessionSample, name: "x".repeat(2_000) }] });
    fake.last().receive({ kind: "event", seq: 1, event: { type: "session_deleted", sessionId: "y".repeat(2_000) } });
    const { error } = await call;
    expect(error?.code).toBe("internal");
    expect(events).toEqual([]);
    expect(logged.length).toBe(2);
    expect(String((logged[0] as unknown[])[0])).toMatch(/too large/);
    expect(client.isReady).toBe(true);
  });

  it("a call whose parameters cannot be written fails as a call", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    let result: Promise<unknown> | undefined;
    expect(() => (result = client.call("sessions.rename", circular))).not.toThrow();
    const { error } = await settle(result!);
    expect(error).toBeInstanceOf(HostCallError);
    expect(error?.code).toBe("internal");
    expect(fake.last().rpcs()).toEqual([]);
    await settle(client.call("sessions.list", { big: 1n }));
    expect(fake.last().rpcs()).toEqual([]);
  });
});

describe("reconnection", () => {
  it("backs off 200, 400, 800, 1600, 3200, 5000, 5000 ms and a greeting starts again at 200", () => {
    const { client, fake } = setup();
    client.connect();
    const delays: number[] = [];
    for (let i = 0; i < 7; i += 1) {
      const count = fake.sockets.length;
      fake.last().hostClose();
      let waited = 0;
      while (fake.sockets.length === count) {
        vi.advanceTimersByTime(100);
        waited += 100;
      }
      delays.push(waited);
    }
    expect(delays).toEqual([200, 400, 800, 1600, 3200, 5000, 5000]);
    fake.last().greet();
    fake.last().hostClose();
    vi.advanceTimersByTime(199);
    const count = fake.sockets.length;
    vi.advanceTimersByTime(1);
    expect(fake.sockets.length).toBe(count + 1);
  });

  it("treats a host that never greets as lost after the handshake time-out", () => {
    const { client, fake, changes } = setup({ timings: { handshakeMs: 1000 } });
    client.connect();
    fake.last().open();
    vi.advanceTimersByTime(999);
    expect(changes).toEqual(["connecting"]);
    vi.advanceTimersByTime(1);
    expect(fake.sockets[0]!.closedByClient).toBe(true);
    expect(changes).toEqual(["connecting", "disconnected"]);
    vi.advanceTimersByTime(200);
    expect(fake.sockets).toHaveLength(2);
  });

  it.each([
    ["text that is not JSON", "{oops"],
    ["a JSON array", "[1,2]"],
    ["an unknown frame kind", { kind: "surprise" }],
    ["a malformed greeting", { kind: "hello_ok", protocolVersion: 1, currentSeq: -1 }],
  ])("survives %s and stays connecting until the handshake time-out", (_name, frame) => {
    const { client, fake, changes } = setup();
    client.connect();
    fake.last().open();
    fake.last().receive(frame);
    expect(changes).toEqual(["connecting"]);
    vi.advanceTimersByTime(10_000);
    expect(changes).toEqual(["connecting", "disconnected"]);
    expect(client.isReady).toBe(false);
  });

  it("ignores callbacks of a socket that was replaced", () => {
    const { client, fake, events } = setup();
    client.connect();
    const old = fake.last();
    const onmessage = old.onmessage!;
    old.greet();
    old.hostClose();
    vi.advanceTimersByTime(200);
    fake.last().greet({ currentSeq: 0 });
    onmessage({ data: JSON.stringify(event(1)) });
    expect(events).toEqual([]);
  });
});

describe("calls", () => {
  it("sends at once when ready, numbers ids from 1, and reads the answer leniently", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const listed = client.call("sessions.list", {});
    const [rpc] = fake.last().rpcs();
    expect(rpc).toEqual({ kind: "rpc", id: "1", method: "sessions.list", params: {} });
    fake.last().receive({ kind: "res", id: "1", ok: true, result: [sessionSample, { id: "odd", state: "asleep" }] });
    const sessions = await listed;
    expect(sessions[0]).toMatchObject({ id: "s-1", live: true, kind: "worker" });
    expect(sessions[1]).toEqual({ id: "odd", state: "asleep", kind: "worker", lastReadSeq: 0, lastSeq: 0,
      waitingSince: null, live: true, model: null, effort: null, verbosity: null, serviceTier: null,
      permissionPreset: "normal", importedFrom: null, worktree: null, worktreeMerged: false, worktreePr: null,
      goal: null, backgroundTasks: [], agentVersion: null, scopeSessionIds: null, roleAppend: null, appId: null,
      parentSessionId: null, pendingApproval: null, pendingQuestions: [], activity: null, limit: null, usage: null,
      context: null });
  });

  it.each([
    ["a host error", { ok: false, error: { code: "rate_limited", message: "slow", retryable: true, data: 1 } }, "rate_limited", "slow", true],
    ["an unknown error code", { ok: false, error: { code: "teapot", message: "short and stout" } }, "internal", "short and stout", false],
    ["a malformed failure", { ok: false, error: 5 }, "internal", "Malformed response from the host", false],
  ])("fails the call on %s", async (_name, answer, code, message, retryable) => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const result = settle(client.call("sessions.list", {}));
    fake.last().receive({ kind: "res", id: "1", ...answer });
    const { error } = await result;
    expect(error).toBeInstanceOf(HostCallError);
    expect({ code: error!.code, message: error!.message, retryable: error!.retryable }).toEqual({ code, message, retryable });
  });

  it("fails a call to a method without a result schema when its answer comes", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const result = settle(client.call("nothing.here", {}));
    fake.last().receive({ kind: "res", id: "1", ok: true, result: 1 });
    const { error } = await result;
    expect(error!.code).toBe("internal");
    expect(error!.message).toMatch(/^Could not read the host's answer to nothing\.here: /);
  });

  it("queues calls while disconnected and sends them in call order after the greeting", async () => {
    const { client, fake } = setup();
    client.connect();
    const a = client.call("sessions.list", {});
    const b = client.call("projects.list", {});
    expect(client.queued.calls).toBe(2);
    expect(client.queued.bytes).toBeGreaterThan(0);
    fake.last().greet();
    expect(fake.last().rpcs().map((r) => r.method)).toEqual(["sessions.list", "projects.list"]);
    expect(client.queued).toEqual({ calls: 0, bytes: 0 });
    fake.last().receive({ kind: "res", id: "2", ok: true, result: [] });
    fake.last().receive({ kind: "res", id: "1", ok: true, result: [] });
    await expect(Promise.all([a, b])).resolves.toEqual([[], []]);
  });

  it("times a queued call out and releases its bytes", async () => {
    const { client } = setup();
    client.connect();
    const result = settle(client.call("sessions.list", {}));
    vi.advanceTimersByTime(30_000);
    const { error } = await result;
    expect({ code: error!.code, message: error!.message, retryable: error!.retryable }).toEqual({
      code: "timeout", message: "RPC timed out: sessions.list", retryable: true,
    });
    expect(client.queued).toEqual({ calls: 0, bytes: 0 });
  });

  it.each([
    ["sessions.list", 30_000],
    ["agents.send", 180_000],
    ["agents.deleteOrchestratorSkill", 180_000],
    ["apps.invoke", 900_000],
  ])("gives %s a time-out of %d ms", async (method, ms) => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    let done = false;
    void client.call(method, {}).catch(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it("drops an answer whose id matches no pending call", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const late = settle(client.call("sessions.list", {}));
    vi.advanceTimersByTime(30_000);
    fake.last().receive({ kind: "res", id: "1", ok: true, result: [] });
    expect((await late).error!.code).toBe("timeout");
  });

  it("fails sent calls on a loss and keeps queued ones for the next connection", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const sent = settle(client.call("sessions.list", {}));
    fake.last().hostClose();
    const queued = client.call("projects.list", {});
    const { error } = await sent;
    expect(error!.code).toBe("connection_lost");
    expect(error!.message).toBe(
      "Connection lost before an answer came — the host may or may not have done this; check before trying again",
    );
    vi.advanceTimersByTime(200);
    fake.last().greet();
    const [rpc] = fake.last().rpcs();
    expect(rpc!.method).toBe("projects.list");
    fake.last().receive({ kind: "res", id: rpc!.id, ok: true, result: [] });
    await expect(queued).resolves.toEqual([]);
  });

  it("refuses the 513th pending call as overloaded and uses up its id", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    for (let i = 0; i < 512; i += 1) void client.call("sessions.list", {}).catch(() => {});
    const { error } = await settle(client.call("sessions.list", {}));
    expect({ code: error!.code, message: error!.message, retryable: error!.retryable }).toEqual({
      code: "overloaded", message: "Too many requests are waiting for the host (512); this one was not sent",
      retryable: true,
    });
    fake.last().receive({ kind: "res", id: "1", ok: true, result: [] });
    void client.call("sessions.list", {}).catch(() => {});
    expect(fake.last().rpcs().at(-1)!.id).toBe("514");
    client.close();
  });

  it("refuses a queued call that would pass the byte limit, counting UTF-8 bytes", async () => {
    const { client } = setup();
    client.connect();
    const big = "é".repeat(20_000_000); // 40 MB as UTF-8
    void client.call("agents.send", { sessionId: "s", text: big }).catch(() => {});
    const { error } = await settle(client.call("agents.send", { sessionId: "s", text: big }));
    expect(error!.message).toBe("Too much is waiting for the host to reconnect; this request was not sent");
    expect(client.queued.calls).toBe(1);
    client.close();
  });
});

describe("endpoint change and close", () => {
  it("does nothing for the same address and token", () => {
    const { client, fake, changes } = setup();
    client.connect();
    fake.last().greet();
    client.updateEndpoint("ws://127.0.0.1:4000", "tok");
    expect(fake.sockets).toHaveLength(1);
    expect(changes).toEqual(["connecting", "connected"]);
  });

  it("moves to the new host: sent calls fail, queued ones follow, and the greeting asks for a resync", async () => {
    const { client, fake, changes } = setup();
    client.connect();
    fake.last().greet({ currentSeq: 10, streamEpoch: "e" });
    const sent = settle(client.call("sessions.list", {}));
    client.updateEndpoint("ws://127.0.0.1:5000", "tok2");
    const queued = client.call("projects.list", {});
    expect((await sent).error!.message).toMatch(/^Host restarted before an answer came/);
    const socket: FakeSocket = fake.last();
    expect(socket.url).toBe("ws://127.0.0.1:5000");
    expect(fake.sockets[0]!.closedByClient).toBe(true);
    socket.open();
    expect(socket.frames()[0]).toEqual({ kind: "hello", token: "tok2", protocolVersion: 1, termAck: true });
    changes.length = 0;
    socket.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: 3 });
    expect(changes).toEqual(["connected", "resync_required"]);
    expect(client.cursor.lastSeq).toBe(3);
    const [rpc] = socket.rpcs();
    socket.receive({ kind: "res", id: rpc!.id, ok: true, result: [] });
    await expect(queued).resolves.toEqual([]);
  });

  it("fails every call on close, and every later call at once", async () => {
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const sent = settle(client.call("sessions.list", {}));
    fake.last().hostClose();
    const queued = settle(client.call("projects.list", {}));
    client.close();
    expect((await sent).error!.code).toBe("connection_lost");
    expect((await queued).error!.code).toBe("connection_closed");
    expect((await settle(client.call("projects.list", {}))).error!.message).toBe("Connection closed");
    vi.advanceTimersByTime(60_000);
    expect(fake.sockets).toHaveLength(1);
  });
});

describe("subscribers", () => {
  it("a throwing subscriber is logged and the others still get the event", () => {
    const { client, fake, events, logged } = setup();
    const order: string[] = [];
    client.onEvent(() => {
      order.push("thrower");
      throw new Error("bad view");
    });
    const remove = client.onEvent(() => order.push("removed"));
    client.onEvent(() => order.push("last"));
    remove();
    client.connect();
    fake.last().greet();
    fake.last().receive(event(1));
    expect(events).toHaveLength(1);
    expect(order).toEqual(["thrower", "last"]);
    expect(logged[0]).toEqual(["A subscriber of the host connection threw", new Error("bad view")]);
  });
});

describe("slow: reconnection on real time", () => {
  it("reconnects after the real 200 ms delay", async () => {
    vi.useRealTimers();
    const { client, fake } = setup();
    client.connect();
    fake.last().greet();
    const lostAt = Date.now();
    fake.last().hostClose();
    const deadline = Date.now() + 5_000;
    while (fake.sockets.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    expect(fake.sockets).toHaveLength(2);
    expect(Date.now() - lostAt).toBeGreaterThanOrEqual(190);
    client.close();
  });

  it("gives up on a silent host after the handshake time-out and a call after its own", async () => {
    vi.useRealTimers();
    const { client, fake, changes } = setup({ timings: { handshakeMs: 50, callTimeoutMs: 30 } });
    client.connect();
    fake.last().open();
    const call = settle(client.call("sessions.list", {}));
    expect((await call).error!.code).toBe("timeout");
    const deadline = Date.now() + 5_000;
    while (!changes.includes("disconnected") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
    expect(changes).toEqual(["connecting", "disconnected"]);
    client.close();
  });
});

