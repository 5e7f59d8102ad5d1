// The front end's host client against the real stand-in host: reconnection without lost or
// repeated events, a resync after a host restart, calls queued while disconnected, several windows
// on one host, history loaded while a turn streams, and an approval answered from another window.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { HostEvent } from "../../src/protocol/events";
import type { StoredMessage } from "../../src/protocol/sessionRecords";
import { LocalNumbers, type TimelineItem } from "../../src/store/timelineItems";
import { mergeReload, reduceTimeline, storedToItems } from "../../src/store/timelineReducer";
import { openClient, openControl, standinSuite, startHost, until } from "./standin";

const suite = standinSuite("standin-int-");
const { running, cleanups } = suite;

async function host(opts: Parameters<typeof startHost>[1] = {}) {
  const h = await startHost(suite.hostDir, opts);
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
  const project = (await c.call("projects.add", { path: suite.work })) as { id: string };
  return (await c.call("agents.createSession", { projectId: project.id, cwd: suite.work, tool: "standin" })) as Session;
}

const deltasOf = (events: HostEvent[], sessionId: string) =>
  events.filter((e): e is Extract<HostEvent, { type: "message_delta" }> => e.type === "message_delta" && e.sessionId === sessionId);

describe("a client of the stand-in host", () => {
  it("reconnects after dropped connections with no event lost or repeated", async () => {
    const h = await host();
    const ctl = await control(h.port);
    const { client: c, events, changes } = await client(h.port);
    const s = await newSession(c);
    const count = 3000;
    await ctl.call("standin.stream", { sessionId: s.id, count, perSecond: 1000 });
    const ended = () => events.some((e) => e.type === "turn_complete" && e.sessionId === s.id);
    // Cut the connection up to three times while the deltas flow.
    let drops = 0;
    while (drops < 3 && !ended()) {
      const before = deltasOf(events, s.id).length;
      await until(() => deltasOf(events, s.id).length > before + 100 || ended(), "deltas to flow");
      if (ended()) break;
      await ctl.call("standin.drop");
      drops += 1;
      await until(() => changes.filter((x) => x === "connected").length === drops + 1, "the reconnection");
    }
    expect(drops).toBeGreaterThan(0);
    await until(ended, "the end of the stream", 20_000);
    const texts = deltasOf(events, s.id).map((e) => e.text);
    expect(texts).toEqual(Array.from({ length: count }, (_, i) => `${i};`));
    expect(changes).not.toContain("resync_required");
    expect(changes.filter((x) => x === "disconnected")).toHaveLength(drops);
  });

  it("is told to resync after a host restart and sends calls queued meanwhile once, in order", async () => {
    const db = join(suite.work, "store.json");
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
    const { client: c } = await client(h.port);
    const s = await newSession(c);
    // The session's timeline as the store keeps it: live events reduced, the page merged in.
    const ids = new LocalNumbers();
    let timeline: TimelineItem[] = [];
    let done = false;
    c.onEvent((e) => {
      if (e.sessionId !== s.id) return;
      timeline = reduceTimeline(timeline, e, ids);
      if (e.type === "turn_complete") done = true;
    });
    const text = "tell me a long story ".repeat(6);
    await c.call("agents.send", { sessionId: s.id, text });
    await until(() => timeline.some((i) => i.kind === "assistant" && i.text.length > 10), "the reply to start");
    const page = (await c.call("messages.load", { sessionId: s.id, limit: 200 })) as StoredMessage[];
    timeline = mergeReload(timeline, storedToItems(page), ids);
    await until(() => done, "the end of the turn");
    const stored = timeline.flatMap((i) => (i.storedSeq !== undefined ? [i.storedSeq] : []));
    expect(new Set(stored).size).toBe(stored.length);
    expect(new Set(timeline.map((i) => i.seq)).size).toBe(timeline.length);
    const replies = timeline.filter((i) => i.kind === "assistant");
    expect(replies).toHaveLength(1);
    expect(replies[0]).toMatchObject({ text: `Stand-in reply to: ${text}` });
    expect(timeline.filter((i) => i.kind === "user")).toHaveLength(1);
    // A page loaded after the turn agrees with what was shown.
    const after = storedToItems((await c.call("messages.load", { sessionId: s.id, limit: 200 })) as StoredMessage[]);
    expect(after.map((i) => [i.kind, i.storedSeq])).toEqual(timeline.map((i) => [i.kind, i.storedSeq]));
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
