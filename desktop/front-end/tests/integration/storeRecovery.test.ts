// The store against the real stand-in host when things go wrong between a call and its answer: a send
// cut off by a lost connection while another window's message lands after it, a start-up load cut off
// by a lost connection, and events that overtake the answer to a session's creation.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { storedToItems } from "../../src/store/timelineReducer";
import { openControl, openWindow, standinSuite, startHost, until } from "./standin";

const suite = standinSuite("standin-recovery-");
const { cleanups } = suite;

async function host(opts: Parameters<typeof startHost>[1] = {}) {
  const h = await startHost(suite.hostDir, opts);
  suite.running.push(h);
  const ctl = await openControl(h.port);
  cleanups.push(() => ctl.close());
  return { h, ctl };
}

async function window(port: number) {
  const w = await openWindow(port, { log: () => {} });
  cleanups.push(w.dispose);
  return w;
}

/** A host, its control channel, an attached window and a session in a project of the work folder. */
async function windowWithSession() {
  const { h, ctl } = await host();
  const w = await window(h.port);
  await w.attached;
  const project = await w.platform.projects.add(suite.work);
  const session = await w.s().createSession(project.id, { tool: "standin" });
  await until(() => w.s().history[session.id], "the empty history");
  return { h, ctl, w, project, session };
}

type Received = { kind: string; method?: string }[];
const asked = async (ctl: Awaited<ReturnType<typeof host>>["ctl"], method: string) =>
  (await ctl.call<Received>("standin.received")).filter((r) => r.kind === "rpc" && r.method === method).length;

async function untilAsync(cond: () => Promise<boolean>, what: string): Promise<void> {
  for (const end = Date.now() + 20_000; ; ) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe("the store when the connection fails mid-call", () => {
  it("gives a cut-off send back as a draft when a later message landed after it and the host never got it", async () => {
    const { ctl, w, session } = await windowWithSession();
    await ctl.call("standin.gate", { method: "agents.send", hold: true });
    const sending = w.s().send(session.id, "words that never arrive");
    await untilAsync(async () => (await asked(ctl, "agents.send")) === 1, "the send to reach the host");
    await ctl.call("standin.postMessage", { sessionId: session.id, text: "from the other window" });
    await until(() => w.s().chat[session.id]?.some((i) => i.kind === "user" && i.text === "from the other window"), "the other message");
    await ctl.call("standin.drop");
    await sending;
    expect(w.s().toast).toMatch(/^Connection lost while sending/);
    await until(() => w.s().drafts[session.id], "the draft to come back");
    expect(w.s().drafts[session.id]!.text).toBe("words that never arrive");
    expect(w.s().toast).toBe("Could not send: Connection lost");
    const users = w.s().chat[session.id]!.filter((i) => i.kind === "user");
    expect(users.map((i) => i.kind === "user" && [i.text, i.pending])).toEqual([["from the other window", false]]);
  });

  it("confirms a cut-off send that did arrive, though a later message landed after it", async () => {
    const { ctl, w, session } = await windowWithSession();
    // The host runs the send and stores the message; only its answer is held, then lost.
    await ctl.call("standin.gate", { method: "agents.send", holdAnswer: true });
    const sending = w.s().send(session.id, "words that arrive");
    await until(() => w.s().chat[session.id]?.some((i) => i.kind === "user" && i.text === "words that arrive" && !i.pending), "the host's echo");
    await ctl.call("standin.postMessage", { sessionId: session.id, text: "from the other window" });
    await ctl.call("standin.drop");
    await sending;
    await until(() => w.s().connection === "connected" && w.inner.pendingSends.size === 0, "the re-check");
    await until(() => w.s().sessions[session.id]?.state === "idle", "the turn to end");
    expect(w.s().drafts[session.id]).toBeUndefined();
    const texts = w.s().chat[session.id]!.filter((i) => i.kind === "user").map((i) => i.kind === "user" && i.text);
    expect(texts).toEqual(["words that arrive", "from the other window"]);
  });

  it("tries a start-up load cut off by a lost connection again, whole, and says it is loading until then", async () => {
    const { h, ctl } = await host();
    const seed = await window(h.port);
    await seed.attached;
    const project = await seed.platform.projects.add(suite.work);
    await seed.platform.agents.createSession({ projectId: project.id, cwd: suite.work, tool: "standin" });
    await ctl.call("standin.gate", { method: "projects.list", hold: true });
    const w = await window(h.port);
    expect(w.s().initialLoading).toBe(true);
    await untilAsync(async () => (await asked(ctl, "projects.list")) >= 2, "the start-up load to reach the host");
    await ctl.call("standin.drop");
    await expect(w.attached).rejects.toMatchObject({ code: "connection_lost" });
    expect(w.s().initialLoading).toBe(true);
    expect(w.s().projects).toEqual({});
    await ctl.call("standin.gate", { method: "projects.list" });
    await until(() => !w.s().initialLoading, "the start-up load to succeed");
    expect(Object.keys(w.s().projects)).toEqual([project.id]);
    expect(w.s().tools.map((t) => t.name)).toContain("standin");
    expect(Object.keys(w.s().sessions)).toHaveLength(1);
    expect(w.s().connection).toBe("connected");
  });

  it("keeps an approval that arrived before the answer to the session's creation", async () => {
    const { h, ctl } = await host();
    const w = await window(h.port);
    await w.attached;
    const project = await w.platform.projects.add(suite.work);
    await ctl.call("standin.gate", { method: "agents.createSession", holdAnswer: true });
    const creating = w.s().createSession(project.id, { tool: "standin" });
    const id = await until(() => Object.keys(w.s().sessions)[0], "the session_created event");
    const detail = { kind: "command", command: "rm -rf build", cwd: suite.work };
    await ctl.call("standin.emit", { event: { type: "approval_request", sessionId: id, seq: 1, requestId: "r-1", detail } });
    await until(() => w.s().sessions[id]?.state === "waiting_approval", "the approval");
    await ctl.call("standin.gate", { method: "agents.createSession" });
    await creating;
    expect(w.s().sessions[id]).toMatchObject({ state: "waiting_approval", pendingApproval: { requestId: "r-1" }, lastSeq: 1 });
  });
});

type Item = { kind: string; storedSeq?: number; text?: string };
// Long streamed texts shown by length and ends.
const brief = (rows: unknown[][]) =>
  JSON.stringify(rows.map(([k, n, t]) => [k, n, typeof t === "string" && t.length > 24 ? `${t.slice(0, 8)}…${t.slice(-8)} (${t.length})` : t]));
const shape = (items: Item[]) => items.map((i) => [i.kind, i.storedSeq ?? null, i.text ?? null]);

describe("the store and a stream that jumps", () => {
  it("resynchronises after an event far ahead of the stream and goes on receiving events", async () => {
    const { ctl, w, session } = await windowWithSession();
    const event = { type: "session_title", sessionId: session.id, title: "from the far future", auto: false };
    await ctl.call("standin.rawFrame", { text: JSON.stringify({ kind: "event", seq: 1e15, event }) });
    await until(() => w.s().hostResyncs === 1 && w.s().connection === "connected", "the resync");
    await ctl.call("standin.postMessage", { sessionId: session.id, text: "after the jump" });
    await until(() => w.s().chat[session.id]?.some((i) => i.kind === "user" && i.text === "after the jump"), "the next event");
    expect(w.s().sessions[session.id]?.name).not.toBe("from the far future");
  });
});

describe("the store across a resync while an answer streams on", () => {
  it("keeps the answer's first deltas when the lost connection comes back to the same host mid-answer", async () => {
    const { ctl, w, session } = await windowWithSession();
    // Slow deltas, as an answer that pauses to think: the reload can come between two of them.
    const { messageSeq } = await ctl.call<{ messageSeq: number }>("standin.stream", { sessionId: session.id, count: 40, perSecond: 10 });
    const shown = () => ((w.s().chat[session.id] ?? []) as Item[]).filter((i) => i.kind === "assistant");
    await until(() => shown().some((i) => (i.text ?? "").startsWith("0;1;")), "the answer's first deltas");
    await ctl.call("standin.forceResync");
    await ctl.call("standin.drop");
    await until(() => w.s().hostResyncs === 1 && w.s().connection === "connected", "the resync");
    await until(() => w.s().history[session.id] && !w.s().history[session.id]!.loading && shown().some((i) => (i.text ?? "").includes("25;")), "the answer to go on", 30_000);
    await untilAsync(async () => (await w.platform.agents.loadMessages(session.id, 100)).some((m) => m.seq === messageSeq), "the answer to be stored");
    // Deltas the host sent while the page was away are missing from the live item; the stored whole answer replaces it.
    const whole = Array.from({ length: 40 }, (_, i) => `${i};`).join("");
    await until(() => shown().length === 1 && shown()[0]!.text === whole, `the whole answer (shown ${brief(shape(shown()))})`).catch(() => {
      throw new Error(`the page shows ${brief(shape(shown()))}`);
    });
  });
});

describe("the store across a resync while a session it never opened streams", () => {
  it("shows the whole stored answer when the answer ends while the resync's first history page is on its way", async () => {
    const { ctl, w, project } = await windowWithSession();
    // A session another window made: the page knows it from events only and has no history page yet.
    const made = await ctl.call<{ id: string }>("standin.createSession", { projectId: project.id, cwd: suite.work, tool: "standin" });
    await until(() => w.s().sessions[made.id], "the other window's session");
    const { messageSeq } = await ctl.call<{ messageSeq: number }>("standin.stream", { sessionId: made.id, count: 30, perSecond: 10 });
    const shown = () => ((w.s().chat[made.id] ?? []) as Item[]).filter((i) => i.kind === "assistant");
    await until(() => shown().some((i) => (i.text ?? "").startsWith("0;1;")), "the answer's first deltas");
    expect(w.s().history[made.id]).toBeUndefined();
    // The resync's first page is read now and held: it cannot hold the answer, stored only at its end.
    await ctl.call("standin.gate", { method: "messages.load", holdAnswer: true });
    const loads = await asked(ctl, "messages.load");
    await ctl.call("standin.forceResync");
    await ctl.call("standin.drop");
    await until(() => w.s().hostResyncs === 1 && w.s().connection === "connected", "the resync");
    await untilAsync(async () => (await asked(ctl, "messages.load")) > loads, "the resync's history page");
    await until(() => w.s().sessions[made.id]?.state === "waiting_input", "the answer's end", 30_000);
    const whole = Array.from({ length: 30 }, (_, i) => `${i};`).join("");
    // Deltas sent while the page was away are missing from what it shows.
    expect(shown().map((i) => i.text).join("")).not.toBe(whole);
    await ctl.call("standin.gate", { method: "messages.load" });
    await untilAsync(async () => (await w.platform.agents.loadMessages(made.id, 100)).some((m) => m.seq === messageSeq), "the answer to be stored");
    await until(() => shown().length === 1 && shown()[0]!.text === whole && !w.s().history[made.id]?.loading, "the whole answer").catch(() => {
      throw new Error(`the page shows ${brief(shape(shown()))}`);
    });
  });
});

describe("the store across host restarts and swaps", () => {
  it("after every reconnection shows what the host stored, in ten sessions streaming through restarts and swaps", async () => {
    const db = join(mkdtempSync(join(tmpdir(), "standin-db-")), "world.json");
    let h = await startHost(suite.hostDir, { db });
    const hosts = [h];
    cleanups.push(() => {
      for (const x of hosts) x.child.kill("SIGKILL");
    });
    let ctl = await openControl(h.port);
    const w = await window(h.port);
    await w.attached;
    const project = await w.platform.projects.add(suite.work);
    const ids: string[] = [];
    for (let i = 0; i < 10; i += 1) ids.push((await w.platform.agents.createSession({ projectId: project.id, cwd: suite.work, tool: "standin" })).id);
    await until(() => ids.every((id) => w.s().sessions[id]), "the ten sessions");

    const streamAll = async () => {
      const started: Record<string, number> = {};
      for (const id of ids) started[id] = (await ctl.call<{ messageSeq: number }>("standin.stream", { sessionId: id, count: 600, perSecond: 3000 })).messageSeq;
      return started;
    };
    const assistantText = (id: string, seq: number) =>
      ((w.s().chat[id] ?? []) as Item[]).find((i) => i.kind === "assistant" && i.storedSeq === seq)?.text ?? "";
    const stored = async (id: string) => (await w.platform.agents.loadMessages(id, 100)) as unknown as Parameters<typeof storedToItems>[0];
    const agrees = async () => {
      for (const id of ids) {
        const want = shape(storedToItems(await stored(id)) as Item[]);
        const have = shape((w.s().chat[id] ?? []) as Item[]);
        if (JSON.stringify(want) !== JSON.stringify(have)) return `${id}: host ${brief(want)} page ${brief(have)}`;
      }
      return null;
    };
    const settle = async (what: string) => {
      let diff: string | null = "not compared";
      for (const end = Date.now() + 15_000; Date.now() < end; ) {
        if (w.s().connection === "connected" && w.platform.client.isReady) {
          diff = await agrees();
          if (diff === null) return;
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`${what}: the page differs from the host: ${diff}`);
    };

    for (let round = 0; round < 8; round += 1) {
      const cut = await streamAll();
      await until(() => ids.every((id) => assistantText(id, cut[id]!).length > 40), "the streams to flow");
      ctl.close();
      await h.stop();
      if (round % 2 === 0) {
        h = await startHost(suite.hostDir, { db, port: h.port });
      } else {
        h = await startHost(suite.hostDir, { db });
        w.platform.client.updateEndpoint(`ws://127.0.0.1:${h.port}`, "integration-token");
      }
      hosts.push(h);
      ctl = await openControl(h.port);
      await until(() => w.platform.client.isReady, "the reconnection");
      // A new answer starts while the page reloads what the host kept.
      const fresh = await streamAll();
      await untilAsync(async () => {
        for (const id of ids) if (!(await stored(id)).some((m) => m.seq === fresh[id])) return false;
        return true;
      }, "the new answers to be stored");
      await settle(`round ${round}`);
    }
    ctl.close();
  }, 240_000);
});
