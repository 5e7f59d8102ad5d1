import { describe, expect, it } from "vitest";
import { FakeHostError } from "../host/testing/fakeHost";
import { attached, flush, session, until } from "./testing/storeHarness";
import { encodeBase64 } from "./timelineActions";

const stored = (seq: number, text: string, role = "assistant") => ({ sessionId: "a", seq, role, kind: "text", payload: { text }, ts: 0 });

describe("history answers that come late", () => {
  it("a history answer after the session was deleted does not bring its timeline back", async () => {
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const { host, s } = await attached([session("a")], (h) =>
      h.on("messages.load", async () => {
        await held;
        return [stored(1, "old answer")];
      }),
    );
    const loading = s().loadHistory("a");
    host.emit({ type: "session_deleted", sessionId: "a" });
    release();
    await loading;
    expect(s().chat.a).toBeUndefined();
    expect(s().history.a).toBeUndefined();
  });
});

describe("opening a session's history", () => {
  it("asks the host once when the session is focused and its view asks again before the page came", async () => {
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const { host, s } = await attached([session("a")], (h) =>
      h.on("messages.load", async () => {
        await held;
        return [stored(1, "answer")];
      }),
    );
    const first = s().loadHistory("a");
    const second = s().loadHistory("a");
    release();
    await Promise.all([first, second]);
    expect(host.callsOf("messages.load")).toHaveLength(1);
    expect(s().chat.a).toMatchObject([{ kind: "assistant", text: "answer" }]);
    // Once there is a history, asking again is a reload of its own.
    await s().loadHistory("a");
    expect(host.callsOf("messages.load")).toHaveLength(2);
  });
});

describe("sending", () => {
  it("appends a pending item, marks the session working and confirms it by the host's echo", async () => {
    const { host, s } = await attached([session("a")], (h) => h.on("agents.send", { ok: true }));
    await s().send("a", "hello");
    expect(host.callsOf("agents.send")).toEqual([{ sessionId: "a", text: "hello" }]);
    expect(s().chat.a).toMatchObject([{ kind: "user", text: "hello", pending: true }]);
    expect(s().sessions.a?.state).toBe("working");
    host.emit({ type: "user_message", sessionId: "a", seq: 3, text: "hello" });
    expect(s().chat.a).toMatchObject([{ kind: "user", text: "hello", pending: false, storedSeq: 3 }]);
  });

  it("undoes a refused send: state back, item gone, text back in front of the draft", async () => {
    const { s } = await attached([session("a", { state: "waiting_input" })], (h) =>
      h.on("agents.send", () => {
        throw new FakeHostError("not_logged_in", "log in first");
      }),
    );
    s().setDraft("a", { text: "later", attachments: [] });
    await s().send("a", "now");
    expect(s().sessions.a?.state).toBe("waiting_input");
    expect(s().chat.a).toEqual([]);
    expect(s().drafts.a).toEqual({ text: "now\nlater", attachments: [] });
    expect(s().toast).toBe("Could not send: log in first");
  });

  it("keeps a send cut off by a drop pending, and undoes it after reconnection when the history lacks it", async () => {
    const { host, s } = await attached([session("a")], (h) => h.on("agents.send", () => new Promise(() => {})));
    const sending = s().send("a", "lost?");
    await until(() => host.callsOf("agents.send").length === 1);
    host.drop();
    await sending;
    expect(s().toast).toBe("Connection lost while sending — checking whether it arrived once reconnected");
    expect(s().chat.a).toMatchObject([{ pending: true }]);
    await until(() => s().toast === "Could not send: Connection lost", "undo after the re-check");
    expect(s().chat.a).toEqual([]);
    expect(s().drafts.a?.text).toBe("lost?");
  });

  it("undoes a cut-off send once when a resync runs both recoveries", async () => {
    const { host, s } = await attached([session("a")], (h) => h.on("agents.send", () => new Promise(() => {})));
    const sending = s().send("a", "once");
    await until(() => host.callsOf("agents.send").length === 1);
    host.autoGreet = false;
    host.drop();
    await sending;
    const loads = host.callsOf("messages.load").length;
    const sockets = host.sockets.length;
    await until(() => host.sockets.length > sockets);
    host.accept({ resyncRequired: true, streamEpoch: "other" });
    await until(() => s().toast === "Could not send: Connection lost");
    // The re-checks and the resync's reload have their page (asked for once while the session had
    // none, more often when a page came in between) before the verdicts are counted.
    await until(() => host.callsOf("messages.load").length >= loads + 1, "the history loads");
    await flush();
    await flush();
    expect(s().drafts.a).toEqual({ text: "once", attachments: [] });
    expect(s().hostResyncs).toBe(1);
  });

  it("keeps the send when the reloaded history has it", async () => {
    const { host, s } = await attached([session("a")], (h) => h.on("agents.send", () => new Promise(() => {})));
    const sending = s().send("a", "arrived");
    await until(() => host.callsOf("agents.send").length === 1);
    host.on("messages.load", [stored(1, "arrived", "user")]);
    host.drop();
    await sending;
    await until(() => s().chat.a?.[0]?.kind === "user" && !(s().chat.a![0] as { pending: boolean }).pending, "confirmed by reload");
    expect(s().drafts.a).toBeUndefined();
  });

  it.each([
    [[{ requestId: "r", questions: [{ question: "Which?", options: [] }] }], [], "answer"],
    [[{ requestId: "r", questions: [{ question: "A?", options: [] }, { question: "B?", options: [] }] }], [], 'Questions dropped — this message started a new turn instead of answering "A?", "B?"'],
    [[{ requestId: "r", questions: [{ question: "A?", options: [] }] }], [{ kind: "file", path: "/f", name: "f" }], 'Question dropped — this message started a new turn instead of answering "A?"'],
  ])("open questions %j with attachments %j: %s", async (questions, attachments, expected) => {
    const { host, s } = await attached([session("a", { state: "waiting_approval", pendingQuestions: questions })], (h) =>
      h.on("agents.send", { ok: true }).on("agents.answerQuestion", { ok: true }),
    );
    await s().send("a", " blue ", attachments as never[]);
    if (expected === "answer") {
      expect(host.callsOf("agents.answerQuestion")).toEqual([{ sessionId: "a", requestId: "r", answers: [{ question: "Which?", answers: ["blue"] }] }]);
      expect(host.callsOf("agents.send")).toEqual([]);
    } else {
      expect(s().chat.a?.map((i) => i.kind)).toEqual(["mark", "user"]);
      expect(s().chat.a?.[0]).toMatchObject({ text: expected });
    }
  });
});

describe("history", () => {
  it("loads the newest page on focus and pages older ones back in", async () => {
    const page = Array.from({ length: 100 }, (_, i) => stored(i + 101, "m" + String(i + 101)));
    const { host, s } = await attached([session("a")], (h) =>
      h.on("messages.load", (p) => (p.beforeSeq === 101 ? [stored(99, "old"), stored(100, "older")] : page)),
    );
    s().focusSession("a");
    await until(() => s().history.a?.loading === false);
    expect(s().history.a).toEqual({ oldestSeq: 101, more: true, loading: false });
    await s().loadOlder("a");
    expect(host.callsOf("messages.load").at(-1)).toEqual({ sessionId: "a", limit: 100, beforeSeq: 101 });
    expect(s().chat.a?.slice(0, 3).map((i) => i.storedSeq)).toEqual([99, 100, 101]);
    expect(s().history.a).toEqual({ oldestSeq: 99, more: false, loading: false });
  });

  // The reader's place goes with the view when it closes, which is after the focus left: a list left
  // scrolled up keeps its items for it.
  it.each([
    ["following the bottom", true, 50, 51],
    ["scrolled up", false, 100, 1],
  ])("trims a long list as the focus leaves it only when its view was %s", async (_, follows, length, oldest) => {
    const page = Array.from({ length: 100 }, (_, i) => stored(i + 1, "m" + String(i + 1)));
    const { s } = await attached([session("a"), session("b")], (h) => h.on("messages.load", page));
    s().focusSession("a");
    await until(() => s().history.a?.loading === false);
    s().setStickToBottom("a", follows);
    s().focusSession("b");
    expect(s().chat.a).toHaveLength(length);
    expect(s().chat.a?.[0]?.storedSeq).toBe(oldest);
    expect(s().history.a?.oldestSeq).toBe(oldest);
  });

  it("retries a failed load and gives up after the fourth failure without a history entry", async () => {
    const { host, s } = await attached([session("a")], (h) =>
      h.on("messages.load", () => {
        throw new FakeHostError("internal", "x");
      }),
    );
    await s().loadHistory("a");
    expect(host.callsOf("messages.load")).toHaveLength(4);
    expect(s().history.a).toBeUndefined();
  });

  it("keeps a shown page while its reload is tried again, and gives it up only once every attempt failed", async () => {
    const { host, s, store } = await attached([session("a")], (h) => h.on("messages.load", [stored(1, "answer")]));
    await s().loadHistory("a");
    expect(s().history.a).toBeDefined();
    const entries: unknown[] = [];
    const stop = store.subscribe((st) => entries.push(st.history.a));
    let failures = 1;
    host.on("messages.load", () => {
      if (failures-- > 0) throw new FakeHostError("internal", "x");
      return [stored(1, "answer"), stored(2, "more")];
    });
    await s().loadHistory("a", { fresh: true });
    stop();
    expect(entries.length).toBeGreaterThan(0);
    expect(entries).not.toContain(undefined);
    expect(s().chat.a?.map((i) => i.storedSeq)).toEqual([1, 2]);
    // Every attempt failing: the page is given up, so that the next opening asks for it again.
    host.on("messages.load", () => {
      throw new FakeHostError("internal", "x");
    });
    const before = host.callsOf("messages.load").length;
    await s().loadHistory("a", { fresh: true });
    expect(host.callsOf("messages.load")).toHaveLength(before + 4);
    expect(s().history.a).toBeUndefined();
  });

  it("a failed page of older messages leaves the entry and tells why", async () => {
    const { s, host } = await attached([session("a")], (h) => h.on("messages.load", Array.from({ length: 100 }, (_, i) => stored(i + 5, "x"))));
    await s().loadHistory("a");
    host.on("messages.load", () => {
      throw new FakeHostError("internal", "gone");
    });
    await s().loadOlder("a");
    expect(s().history.a).toEqual({ oldestSeq: 5, more: true, loading: false });
    expect(s().toast).toBe("Could not load past conversation: gone");
  });
});

describe("attachments and drafts", () => {
  const file = (size: number, type = "image/png") => ({
    name: "a.png", size, type, arrayBuffer: async () => new Uint8Array([1, 2, 3]).buffer,
  });
  it("refuses a file over 20 MB before sending anything", async () => {
    const { host, s } = await attached();
    expect(await s().attachFile("a", file(20_971_521))).toBeNull();
    expect(s().toast).toBe("a.png is too large (max 20MB)");
    expect(host.callsOf("attachments.save")).toEqual([]);
  });
  it("saves a file and keeps an image's data for the preview", async () => {
    const { host, s } = await attached([session("a")], (h) => h.on("attachments.save", { kind: "image", path: "/p", name: "a.png" }));
    const saved = await s().attachFile("a", file(3));
    expect(host.callsOf("attachments.save")).toEqual([{ sessionId: "a", name: "a.png", mime: "image/png", dataBase64: "AQID" }]);
    expect(saved).toEqual({ kind: "image", path: "/p", name: "a.png", data: "AQID" });
    expect(s().uploading).toEqual({});
  });
  it("encodes large buffers the same as one piece", () => {
    const bytes = new Uint8Array(100_000).map((_, i) => i % 251);
    expect(encodeBase64(bytes.buffer)).toBe(Buffer.from(bytes).toString("base64"));
  });
  it("removes empty drafts and unchanged scroll state changes nothing", async () => {
    const { s } = await attached();
    s().setDraft("a", { text: "", attachments: [] });
    expect(s().drafts).toEqual({});
    const before = s().stickToBottom;
    s().setStickToBottom("a", true);
    expect(s().stickToBottom).toBe(before);
    s().setStickToBottom("a", false);
    expect(s().stickToBottom).toEqual({ a: false });
    await flush();
  });
});

describe("sub-agent steps", () => {
  it("loads on opening, and appends a live step only when the list is complete", async () => {
    const row = (seq: number) => ({ sessionId: "a", seq, role: "assistant", kind: "text", payload: {}, ts: 0 });
    const { host, s } = await attached([session("a")], (h) => h.on("messages.subagent", [row(1), row(2)]));
    s().toggleSubagentSteps("a", "c");
    await until(() => s().subagentSteps.a?.c?.loading === false);
    host.emit({ type: "subagent_event", sessionId: "a", parentCallId: "c", stepSeq: 3, step: { type: "message_delta", sessionId: "a", role: "assistant", text: "x" } });
    host.emit({ type: "subagent_event", sessionId: "a", parentCallId: "c", stepSeq: 3, step: { type: "message_delta", sessionId: "a", role: "assistant", text: "x" } });
    expect(s().subagentSteps.a?.c?.rows.map((r) => [r.seq, r.kind])).toEqual([[1, "text"], [2, "text"], [3, "text"]]);
    expect(host.callsOf("messages.subagent")).toEqual([{ sessionId: "a", parentCallId: "c", afterSeq: 0, limit: 500 }]);
  });
});
