import { describe, expect, it } from "vitest";
import { FakeHostError, type FakeHost } from "../host/testing/fakeHost";
import { attached, flush, session, startAttach, until } from "./testing/storeHarness";

const approval = { requestId: "r1", detail: { kind: "command", command: "ls", cwd: "/" } };

describe("attach", () => {
  it("tries a failed start-up load again after waits while connected, until it succeeds", async () => {
    let failures = 2;
    const started = startAttach([session("a")], (h) =>
      h.on("projects.list", () => {
        if (failures-- > 0) throw new FakeHostError("internal", "not yet");
        return [{ id: "p-1", path: "/p", name: "P" }];
      }),
    );
    await expect(started.done).rejects.toMatchObject({ message: "not yet" });
    expect(started.s().initialLoading).toBe(true);
    await until(() => !started.s().initialLoading, "the load to succeed");
    expect(Object.keys(started.s().projects)).toEqual(["p-1"]);
    expect(Object.keys(started.s().sessions)).toEqual(["a"]);
    expect(started.host.callsOf("projects.list")).toHaveLength(3);
    expect(started.host.callsOf("sessions.list")).toHaveLength(3);
  });

  it("loads the host's data, falls back for optional lists, and reports connected", async () => {
    const { s } = await attached([session("a"), session("b", { state: "working" })], (host) => {
      host.on("grid.get", () => {
        throw new FakeHostError("internal", "no grid");
      });
      host.on("prefs.get", () => {
        throw new FakeHostError("internal", "no prefs");
      });
      host.on("themes.list", [{ id: "x", path: "/x", name: "X", base: "dark", tokens: {}, problems: [], broken: true }]);
    });
    expect(Object.keys(s().sessions)).toEqual(["a", "b"]);
    expect(s().connection).toBe("connected");
    expect(s().gridPanels).toEqual([]);
    expect(s().prefs.themeMode).toBe("dark");
    expect(Object.keys(s().workingSince)).toEqual(["b"]);
    expect(s().lastGoodThemes).toEqual({});
  });

  it("asks its eight lists together, then loads the workspace, then wakes the grid's sessions one after another", async () => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let host: FakeHost | undefined;
    const attaching = attached([session("a", { live: false }), session("b", { live: false })], (h) => {
      host = h;
      h.on("projects.list", async () => {
        await held;
        return [];
      });
      h.on("grid.get", ["a", "b"]);
    });
    const lists = ["projects.list", "sessions.list", "grid.get", "agents.detect", "prefs.get", "apps.list", "themes.list", "machines.list"];
    await until(() => host !== undefined && lists.every((m) => host!.callsOf(m).length > 0), "the eight lists");
    await flush();
    expect(host!.callsOf("workspace.load")).toHaveLength(0);
    release();
    const { s } = await attaching;
    // (The connection's own recovery lists some of them again; the attach's eight come first.)
    const methods = host!.calls.map((c) => c.method);
    expect(methods.slice(0, 8).sort()).toEqual([...lists].sort());
    expect(methods.filter((m) => m === "workspace.load" || m === "agents.resumeSession")).toEqual(["workspace.load", "agents.resumeSession", "agents.resumeSession"]);
    expect(host!.callsOf("agents.resumeSession").map((p) => p.sessionId)).toEqual(["a", "b"]);
    expect(s().connection).toBe("connected");
  });

  it("fails when the session list fails", async () => {
    await expect(
      attached([], (host) =>
        host.on("sessions.list", () => {
          throw new FakeHostError("internal", "down");
        }),
      ),
    ).rejects.toThrow("down");
  });

  it("restores the workspace: known focus, spans clamped, bad entries dropped, unknown app view ignored", async () => {
    const { s } = await attached([session("a")], (host) =>
      host.on("workspace.load", {
        focusedSessionId: "a", view: "app", focusedApp: { projectId: null, appId: "gone" }, foldedProjects: ["p", 3],
        projectPanels: { p: { order: ["session:a", 1], hidden: "x" }, q: 5 }, appSpans: { "_user/n": { cols: 9, rows: 1 }, bad: { cols: 1.5, rows: 1 } },
        panelWidth: 5000, showIgnored: false, notifyPolicy: { sound: false, done: "yes" },
      }),
    );
    expect(s()).toMatchObject({
      focusedSessionId: "a", view: "focus", foldedProjects: ["p"], projectPanels: { p: { order: ["session:a"], hidden: [] } },
      appSpans: { "_user/n": { cols: 4, rows: 1 } }, panelWidth: 680, showIgnored: false,
    });
    expect(s().notifyPolicy).toMatchObject({ sound: false, done: true });
  });
});

describe("restoring while the user moves", () => {
  it("keeps where the user went while the saved layout loaded, and still restores the rest", async () => {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const a = startAttach([session("a"), session("b")], (host) =>
      host.on("workspace.load", async () => {
        await held;
        return { focusedSessionId: "a", view: "grid", showIgnored: true };
      }),
    );
    await until(() => a.host.callsOf("workspace.load").length > 0, "the saved layout asked for");
    a.s().focusSession("b");
    release();
    await a.done;
    expect(a.s()).toMatchObject({ focusedSessionId: "b", view: "focus", showIgnored: true });
  });

  it("restores the saved place when the user went nowhere", async () => {
    const { s } = await attached([session("a"), session("b")], (host) => host.on("workspace.load", { focusedSessionId: "a", view: "grid" }));
    expect(s()).toMatchObject({ focusedSessionId: "a", view: "grid" });
  });
});

describe("dispatching events", () => {
  it("holds events of an unknown session until it is created, and ignores a malformed creation", async () => {
    const { host, s } = await attached([]);
    host.emit({ type: "state_change", sessionId: "n", state: "working" });
    host.emit({ type: "session_created", sessionId: "n", session: { id: "n" } });
    expect(s().sessions.n).toBeUndefined();
    host.emit({ type: "session_created", sessionId: "n", session: session("n") });
    expect(s().sessions.n?.state).toBe("working");
  });

  it("forgets a deleted session with its conversation, drafts and notices", async () => {
    const { host, s } = await attached([session("a"), session("b")]);
    s().focusSession("a");
    s().setDraft("a", { text: "x", attachments: [] });
    host.emit({ type: "message_delta", sessionId: "a", role: "assistant", text: "hi", seq: 1 });
    host.emit({ type: "session_deleted", sessionId: "a" });
    expect(s().sessions.a).toBeUndefined();
    expect(s().chat.a).toBeUndefined();
    expect(s().drafts.a).toBeUndefined();
    expect(s().focusedSessionId).toBeNull();
  });

  it("notifies an approval while unfocused, puts a notice in and sets the badge", async () => {
    const { host, s, desktop } = await attached([session("a", { state: "working" })]);
    s().setAppFocused(false);
    host.emit({ type: "approval_request", sessionId: "a", ...approval });
    expect(desktop.notify).toHaveBeenCalledWith("Awaiting approval", "S a — agent is blocked, waiting");
    expect(desktop.alert).toHaveBeenCalledWith("approval", true);
    expect(desktop.setBadge).toHaveBeenLastCalledWith(1);
    expect(s().notices).toMatchObject([{ sessionId: "a", kind: "approval" }]);
  });

  it("gives the all-done notification when the last busy session finishes, unless a done alert sounded", async () => {
    const { host, s, desktop } = await attached([session("a", { state: "working" }), session("b", { state: "working" })]);
    s().setAppFocused(false);
    host.emit({ type: "state_change", sessionId: "a", state: "idle" });
    expect(desktop.notify).not.toHaveBeenCalled();
    host.emit({ type: "turn_complete", sessionId: "b" });
    expect(desktop.alert).toHaveBeenCalledWith("done", true);
    expect(desktop.notify).not.toHaveBeenCalled();
    s().setNotifyPolicy({ ...s().notifyPolicy, done: false });
    host.emit({ type: "state_change", sessionId: "a", state: "working" });
    host.emit({ type: "state_change", sessionId: "a", state: "idle" });
    expect(desktop.notify).toHaveBeenCalledWith("All done", "1 sessions are waiting for input");
  });

  it("keeps the badge and all-done counts right across creations, deletions and changes made outside events", async () => {
    const { host, s, desktop } = await attached([session("a", { state: "working" }), session("b")], (h) => h.on("agents.send", { ok: true }));
    s().setAppFocused(false);
    s().setNotifyPolicy({ ...s().notifyPolicy, done: false });
    host.emit({ type: "approval_request", sessionId: "a", ...approval });
    expect(desktop.setBadge).toHaveBeenLastCalledWith(1);
    host.emit({ type: "session_created", sessionId: "c", session: session("c", { state: "error" }) });
    await s().send("b", "go");
    expect(s().sessions.b!.state).toBe("working");
    host.emit({ type: "approval_resolved", sessionId: "a", requestId: "r1", decision: "allow" });
    expect(desktop.setBadge).toHaveBeenLastCalledWith(1);
    host.emit({ type: "session_deleted", sessionId: "c" });
    host.emit({ type: "state_change", sessionId: "a", state: "idle" });
    expect(desktop.setBadge).toHaveBeenLastCalledWith(0);
    expect(desktop.notify).not.toHaveBeenCalledWith("All done", expect.anything());
    host.emit({ type: "state_change", sessionId: "b", state: "idle" });
    expect(desktop.notify).toHaveBeenLastCalledWith("All done", "Every session has finished");
  });

  it("tells the orchestrator's settings change with a toast, but not the tool's own", async () => {
    const { host, s } = await attached([session("a", { model: "m1" })]);
    host.emit({ type: "settings_changed", sessionId: "a", model: "m2", effort: null, verbosity: null, by: "tool" });
    expect(s().toast).toBeNull();
    host.emit({ type: "settings_changed", sessionId: "a", model: "m3", effort: "high", verbosity: null });
    expect(s().toast).toBe("Orchestrator changed S a: model m3 · effort high");
  });

  it("marks a locked conversation not live with its wake error", async () => {
    const { host, s } = await attached([session("a")]);
    host.emit({ type: "error", sessionId: "a", seq: 4, error: { code: "conversation_locked", message: "open elsewhere" } });
    expect(s().sessions.a).toMatchObject({ live: false, lastSeq: 4, state: "error" });
    expect(s().wakeError.a).toBe("open elsewhere");
    expect(s().wakeLocked.a).toBe(true);
  });

  // Where the reader left the view stays, with all after it, however far back it is.
  it.each([
    ["to its newest 50 items", undefined, 50, 52],
    ["from where the reader left it", 20, 82, 20],
    ["to its newest 50 items, a reader's place among them", 70, 50, 52],
  ])("trims a long timeline of a session that is not shown %s", async (_, place, length, oldest) => {
    const { host, s } = await attached([session("a"), session("b")]);
    s().focusSession("b");
    if (place !== undefined) {
      s().setStickToBottom("a", false);
      s().setScrollAnchor("a", { seq: place, offset: 12 });
    }
    for (let i = 1; i <= 101; i += 1) host.emit({ type: "notice", sessionId: "a", seq: i, level: "info", text: "n" + String(i) });
    expect(s().chat.a).toHaveLength(length);
    expect(s().history.a).toEqual({ oldestSeq: oldest, more: true, loading: false });
  });
});

describe("recovery", () => {
  it.each([
    ["idle", []],
    ["working", [["assistant", 5, "partial"]]],
  ])("after a resync, a reload drops a streamed block the host never stored unless the host lists the session %s", async (hostState, kept) => {
    const { host, s } = await attached([session("a")]);
    host.emit({ type: "message_delta", sessionId: "a", seq: 5, role: "assistant", text: "partial" });
    host.on("sessions.list", [session("a", { state: hostState })]);
    const loads = host.callsOf("messages.load").length;
    s().connectionChanged("resync_required");
    await until(() => host.callsOf("messages.load").length > loads && s().history.a !== undefined, "the reload");
    await flush();
    expect(s().chat.a?.map((i) => [i.kind, i.storedSeq, i.kind === "assistant" ? i.text : null])).toEqual(kept);
  });

  it("an answer that ends while a resync's first history page is on its way is loaded again, whole, when it ends", async () => {
    // The host stores an answer only when it ends: a page asked for while it streams lacks it.
    const storedNow: Record<string, unknown>[] = [];
    const held: (() => void)[] = [];
    const { host, s } = await attached([session("a")], (h) =>
      h.on("messages.load", () => {
        const page = storedNow.slice();
        return new Promise((resolve) => held.push(() => resolve(page)));
      }),
    );
    // The answer's first delta was lost with the old stream; the page shows it from the second on.
    host.emit({ type: "message_delta", sessionId: "a", seq: 5, role: "assistant", text: "1;" });
    expect(s().history.a).toBeUndefined();
    s().connectionChanged("resync_required");
    await until(() => held.length === 1, "the resync's reload");
    host.emit({ type: "message_delta", sessionId: "a", seq: 5, role: "assistant", text: "2;" });
    storedNow.push({ sessionId: "a", seq: 5, role: "assistant", kind: "text", payload: { text: "0;1;2;" }, ts: 0 });
    host.emit({ type: "turn_complete", sessionId: "a" });
    while (held.length > 0) held.shift()!();
    await until(() => s().history.a !== undefined, "a page");
    for (let i = 0; i < 5; i += 1) {
      while (held.length > 0) held.shift()!();
      await flush();
    }
    expect(s().chat.a?.map((i) => [i.kind, i.storedSeq, i.kind === "assistant" ? i.text : null])).toEqual([["assistant", 5, "0;1;2;"]]);
  });

  it("after a resync forgets sessions the host dropped, keeps new and touched ones, and resumes the live ones", async () => {
    const { host, s } = await attached([session("a"), session("b"), session("c", { machine: "box", unreachable: true })]);
    let release: () => void = () => {};
    host.on("sessions.list", () => new Promise((resolve) => {
      release = () => resolve([session("b", { live: false }), session("c", { live: false, machine: "box", unreachable: true }), session("d")]);
    }));
    host.socket.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: 0 }); // ignored: already greeted
    host.drop();
    await until(() => host.sockets.length === 2, "reconnect");
    await until(() => host.callsOf("sessions.list").length >= 2, "listing");
    host.emit({ type: "session_created", sessionId: "n", session: session("n") });
    release();
    await until(() => s().toast === "Reconnected — resuming 1 session", "resume toast");
    expect(Object.keys(s().sessions).sort()).toEqual(["b", "c", "d", "n"]);
    await until(() => host.callsOf("agents.resumeSession").length === 1);
    expect(host.callsOf("agents.resumeSession")).toEqual([{ sessionId: "b" }]);
  });

  it("retries the listing with waits and gives up after the fourth failure", async () => {
    const { host, s } = await attached([session("a")]);
    host.on("sessions.list", () => {
      throw new FakeHostError("internal", "busy");
    });
    const before = host.callsOf("sessions.list").length;
    await s().recoverAfterReconnect();
    expect(host.callsOf("sessions.list").length - before).toBe(4);
    expect(Object.keys(s().sessions)).toEqual(["a"]);
  });
});

describe("workspace saver", () => {
  it("sends a save made while another is in flight after it, and a failed save again on reconnection", async () => {
    const { host, s } = await attached();
    const saves: unknown[] = [];
    let answer: (() => void)[] = [];
    host.on("workspace.save", (p) => {
      saves.push(p.layout);
      return new Promise<void>((resolve) => answer.push(resolve));
    });
    s().toggleInbox(true);
    s().togglePanel(false);
    s().setSpinGrid(false);
    await until(() => saves.length === 1, "first save " + JSON.stringify(saves.length));
    answer.shift()!();
    await until(() => saves.length === 2, "second save");
    expect(saves[1]).toMatchObject({ panelOpen: false, spinGrid: false });
    answer.shift()!();
    await flush();
    host.on("workspace.save", (p) => {
      saves.push(p.layout);
      return new Promise(() => {}); // the connection drops before the answer
    });
    s().setShowIgnored(false);
    await until(() => saves.length === 3, "save cut off by the drop");
    host.autoGreet = false;
    host.drop();
    await flush();
    expect(s().connection).toBe("disconnected");
    host.on("workspace.save", (p) => {
      saves.push(p.layout);
    });
    const sockets = host.sockets.length;
    await until(() => host.sockets.length > sockets, "reconnecting socket");
    host.accept();
    await until(() => saves.length === 4, "save after reconnection");
    expect(saves[3]).toMatchObject({ showIgnored: false });
    answer = [];
  });
});

describe("machine recovery and bad input", () => {
  it("re-lists one machine's sessions and projects and resumes those that stopped", async () => {
    const box = { machine: "box" };
    const { host, s } = await attached([session("a"), session("m1", box), session("m2", box)], (h) =>
      h.on("machines.list", [{ id: "box", name: "Box", sshTarget: "u@b", status: "connected" }]),
    );
    host.on("sessions.list", [session("m1", { ...box, live: false }), session("x", box)]);
    host.on("projects.list", [{ id: "bp", path: "/r", name: "remote", machine: "box" }]);
    host.emit({ type: "machine_resync", machineId: "box" });
    await until(() => s().toast === "Box is back — resuming 1 session", "resume toast");
    expect(Object.keys(s().sessions).sort()).toEqual(["a", "m1", "x"]);
    expect(Object.keys(s().projects).sort()).toEqual(["bp", "p-1"]);
  });

  it("skips list entries it cannot use, logging each list once, at start-up and on every reconnect", async () => {
    const bad = [null, { ...session("x"), id: undefined }, 7, session("q", { pendingQuestions: null, backgroundTasks: null })];
    const { host, s, log } = await attached([session("a"), ...bad] as Record<string, unknown>[], (h) =>
      h.on("projects.list", [null, { name: "no id" }, { id: "p-1", path: "/p", name: "P" }]).on("machines.list", [null]),
    );
    expect(Object.keys(s().sessions)).toEqual(["a", "q"]);
    expect(Object.keys(s().projects)).toEqual(["p-1"]);
    expect(s().sessions.q).toMatchObject({ pendingQuestions: [], backgroundTasks: [] });
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      expect.stringMatching(/2 unusable entries of the host.s projects.list answer/),
      expect.stringMatching(/3 unusable entries of the host's sessions.list answer/),
      expect.stringMatching(/1 unusable entry of the host's machines.list answer/),
    ]);
    host.on("agents.send", { ok: true });
    await s().send("q", "hello");
    expect(s().chat.q?.map((i) => i.kind)).toEqual(["user"]);
    const listsBefore = host.callsOf("sessions.list").length;
    host.drop();
    await until(() => host.callsOf("sessions.list").length > listsBefore && s().connection === "connected", "the recovery's list");
    await flush();
    expect(Object.keys(s().sessions).sort()).toEqual(["a", "q"]);
    expect(log).toHaveBeenCalledTimes(3);
  });

  it("survives a flood of malformed frames mixed with events and keeps the good ones", async () => {
    const { host, s } = await attached([session("a")]);
    for (let i = 0; i < 2_000; i += 1) {
      host.socket.receive(i % 3 === 0 ? "not json" : i % 3 === 1 ? { kind: "event", seq: 10_000 + i, event: { type: "state_change" } } : { kind: "res", id: 5 });
    }
    host.emit({ type: "state_change", sessionId: "a", state: "working" });
    expect(s().sessions.a?.state).toBe("working");
    expect(s().connection).toBe("connected");
  });
});

