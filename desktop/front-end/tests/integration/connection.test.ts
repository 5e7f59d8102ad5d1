// The front end's host client against the real stand-in host: reconnection without lost or
// repeated events, a resync after a host restart, calls queued while disconnected, several windows
// on one host, history loaded while a turn streams, and an approval answered from another window.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { HostEvent } from "../../src/protocol/events";
import { buildHost, openClient, openControl, startHost, until, type RunningHost } from "./standin";

let hostDir = "";
let work = "";
const running: RunningHost[] = [];
const cleanups: (() => void)[] = [];

beforeAll(() => {
  hostDir = buildHost();
  work = mkdtempSync(join(tmpdir(), "standin-int-"));
});
afterEach(async () => {
  for (const c of cleanups.splice(0)) c();
  for (const h of running.splice(0)) await h.stop();
});
afterAll(() => {
  rmSync(hostDir, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
});

async function host(opts: Parameters<typeof startHost>[1] = {}) {
  const h = await startHost(hostDir, opts);
  running.push(h);
  return h;
}

async function client(port: number) {
  const c = await openClient(port);
  cleanups.push(() => c.client.close());
  return c;
}

async function control(port: number) {
  const c = await openControl(port);
  cleanups.push(() => c.close());
  return c;
}

type Session = { id: string };
async function newSession(c: Awaited<ReturnType<typeof client>>["client"]): Promise<Session> {
  const project = (await c.call("projects.add", { path: work })) as { id: string };
  return (await c.call("agents.createSession", { projectId: project.id, cwd: work, tool: "standin" })) as Session;
}

const deltasOf = (events: HostEvent[], sessionId: string) =>
  events.filter((e): e is Extract<HostEvent, { type: "message_delta" }> => e.type === "message_delta" && e.sessionId === sessionId);

describe("a client of the stand-in host", () => {
  it("reconnects after dropped connections with no event lost or repeated", async () => {
    const h = await host();
    const ctl = await control(h.port);
    const { client: c, events, changes } = await client(h.port);
    const s = await newSession(c);
    const count = 1500;
    await ctl.call("standin.stream", { sessionId: s.id, count, perSecond: 3000 });
    // Cut the connection three times while the deltas flow.
    for (let i = 0; i < 3; i++) {
      const before = deltasOf(events, s.id).length;
      await until(() => deltasOf(events, s.id).length > before + 100, "deltas to flow");
      await ctl.call("standin.drop");
      await until(() => changes.filter((x) => x === "connected").length === i + 2, "the reconnection");
    }
    await until(() => events.some((e) => e.type === "turn_complete" && e.sessionId === s.id), "the end of the stream", 20_000);
    const texts = deltasOf(events, s.id).map((e) => e.text);
    expect(texts).toEqual(Array.from({ length: count }, (_, i) => `${i};`));
    expect(changes).not.toContain("resync_required");
    expect(changes.filter((x) => x === "disconnected")).toHaveLength(3);
  });

  it("is told to resync after a host restart and sends calls queued meanwhile once, in order", async () => {
    const db = join(work, "store.json");
    const first = await host({ db });
    const { client: c, changes } = await client(first.port);
    const s = await newSession(c);
    await first.stop();
    await until(() => !c.isReady, "the loss of the host");
    // Calls made while the host is away are queued, then sent to the new host.
    const names = ["one", "two", "three", "four"];
    const calls = names.map((name) => c.call("sessions.rename", { sessionId: s.id, name }));
    expect(c.queued.calls).toBe(names.length);
    const second = await host({ db, port: first.port });
    await Promise.all(calls);
    await until(() => changes.includes("resync_required"), "the resync notice");
    expect(changes.slice(-2)).toEqual(["connected", "resync_required"]);
    // The new host has the session from the store file and got each call once, in call order.
    const ctl = await control(second.port);
    const received = await ctl.call<{ kind: string; method?: string; id?: string; afterSeq?: number }[]>("standin.received");
    const renames = received.filter((r) => r.method === "sessions.rename");
    expect(renames.map((r) => r.id)).toEqual([...renames.map((r) => r.id)].sort((a, b) => Number(a) - Number(b)));
    expect(renames).toHaveLength(names.length);
    expect(received[0]).toMatchObject({ kind: "hello" });
    expect(received[0].afterSeq).toBeGreaterThan(0);
    const list = (await c.call("sessions.list", {})) as { id: string; name: string }[];
    expect(list.find((x) => x.id === s.id)?.name).toBe("four");
  });

  it("lets two windows see each other's sessions", async () => {
    const h = await host();
    const a = await client(h.port);
    const b = await client(h.port);
    const s = await newSession(a.client);
    await until(() => b.events.find((e) => e.type === "session_created" && e.sessionId === s.id), "the other window's notice");
    const seen = (await b.client.call("sessions.list", {})) as { id: string }[];
    expect(seen.map((x) => x.id)).toContain(s.id);
  });

  it("loads a history page while a turn streams, ending with every item once and the whole reply", async () => {
    const h = await host({ env: { STANDIN_TURN_STEP_MS: "3" } });
    const { client: c, events } = await client(h.port);
    const s = await newSession(c);
    const text = "tell me a long story ".repeat(6);
    await c.call("agents.send", { sessionId: s.id, text });
    await until(() => deltasOf(events, s.id).length > 3, "the reply to start");
    type Stored = { seq: number; kind: string; payload: { text?: string } };
    const page = (await c.call("messages.load", { sessionId: s.id, limit: 200 })) as Stored[];
    await until(() => events.find((e) => e.type === "turn_complete"), "the end of the turn");
    // What a view shows: the page, then live items whose seq the page does not have.
    const have = new Set(page.map((m) => m.seq));
    const shown = new Map<number, string>(page.map((m) => [m.seq, m.payload.text ?? m.kind]));
    for (const e of events) {
      if (e.type !== "message_delta" || e.sessionId !== s.id || e.seq === undefined || have.has(e.seq)) continue;
      shown.set(e.seq, (shown.get(e.seq) ?? "") + e.text);
    }
    const seqs = [...shown.keys()];
    expect(new Set(seqs).size).toBe(seqs.length);
    expect([...shown.values()].filter((t) => t === `Stand-in reply to: ${text}`)).toHaveLength(1);
    // And a page loaded after the turn agrees with it.
    const after = (await c.call("messages.load", { sessionId: s.id, limit: 200 })) as Stored[];
    const reply = after.find((m) => m.kind === "text" && m.payload.text?.startsWith("Stand-in reply"));
    expect(reply && shown.get(reply.seq)).toBe(`Stand-in reply to: ${text}`);
  });

  it("ends an approval's wait in both windows when one answers", async () => {
    const h = await host();
    const a = await client(h.port);
    const b = await client(h.port);
    const s = await newSession(a.client);
    await a.client.call("agents.send", { sessionId: s.id, text: "needs approval" });
    const asked = await until(() => b.events.find((e) => e.type === "approval_request" && e.sessionId === s.id), "the request in B");
    expect(asked.type === "approval_request" && asked.detail.kind).toBe("command");
    const requestId = asked.type === "approval_request" ? asked.requestId : "";
    await b.client.call("agents.respondApproval", { sessionId: s.id, requestId, decision: "allow" });
    for (const w of [a, b]) {
      await until(() => w.events.find((e) => e.type === "approval_resolved" && e.requestId === requestId), "the resolution");
      await until(() => w.events.find((e) => e.type === "turn_complete" && e.sessionId === s.id), "the end of the turn");
    }
    // The wait is over: a late answer from the other window is refused.
    await expect(a.client.call("agents.respondApproval", { sessionId: s.id, requestId, decision: "deny" })).rejects.toMatchObject({ code: "internal" });
    const list = (await a.client.call("sessions.list", {})) as { id: string; state: string; pendingApproval: unknown }[];
    expect(list.find((x) => x.id === s.id)).toMatchObject({ state: "idle", pendingApproval: null });
  });
});
