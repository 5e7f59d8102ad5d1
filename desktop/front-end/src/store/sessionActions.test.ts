import { describe, expect, it } from "vitest";
import { FakeHostError } from "../host/testing/fakeHost";
import { projectSample } from "../protocol/testing/samples";
import { attached, flush, session, until } from "./testing/storeHarness";
import { manualTimers } from "../host/testing/manualTimers";
import { appliedVersionsText } from "./dataActions";
import { withActiveTab } from "./layoutActions";
import { backgroundStopLabel, clampSidebarWidth, nextWaiting, waitingList } from "./selectors";

const fileEdit = { requestId: "r1", detail: { kind: "file_edit", path: "src/a.ts", diffPreview: "", multi: false } };

describe("approvals", () => {
  it("sends one answer for a double click and none for a request that is not pending", async () => {
    const { host, s } = await attached([session("a", { state: "waiting_approval", pendingApproval: fileEdit })], (h) =>
      h.on("agents.respondApproval", () => new Promise((r) => setTimeout(() => r({ ok: true }), 5))),
    );
    await Promise.all([s().respondApproval("a", "r1", "allow"), s().respondApproval("a", "r1", "allow"), s().respondApproval("a", "r0", "allow")]);
    expect(host.callsOf("agents.respondApproval")).toEqual([{ sessionId: "a", requestId: "r1", decision: "allow" }]);
    expect(s().approvalsInFlight).toEqual({});
  });

  it.each([
    [fileEdit.detail, "project", { matcher: "src/a.ts", scope: "project" }, "Always allow in this project: src/a.ts"],
    [{ kind: "command", command: "  npm test ", cwd: "/" }, undefined, { matcher: "npm test" }, "Always allow in this session: npm test"],
    [{ kind: "other", raw: "x" }, "session", {}, "Allowed once — this kind of request cannot be always-allowed yet"],
    [{ kind: "project_access", access: "delegate", from: { id: "p", name: "P" }, to: { id: "q", name: "Q" }, text: "t" }, undefined, {}, "Always allowed: P → Q. Revoke it in Settings."],
  ])("an always answer to %j", async (detail, scope, sent, toast) => {
    const { host, s } = await attached([session("a", { state: "waiting_approval", pendingApproval: { requestId: "r1", detail } })], (h) =>
      h.on("agents.respondApproval", { ok: true }),
    );
    await s().respondApproval("a", "r1", "always", scope as "project" | undefined);
    const call = host.callsOf("agents.respondApproval")[0]!;
    expect(call).toMatchObject(sent);
    if (!("matcher" in sent)) expect(call).not.toHaveProperty("matcher");
    expect(s().toast).toBe(toast);
  });
});

describe("session actions", () => {
  it("creates a session without a default model the tool no longer lists", async () => {
    const project = { ...projectSample, defaultTool: "claude", defaultModels: { claude: { model: "old", effort: "high" } } };
    const { host, s } = await attached([], (h) =>
      h.on("projects.list", [project])
        .on("agents.models", { supported: true, models: [{ id: "new", label: "N", efforts: [], defaultEffort: null }] })
        .on("agents.createSession", (p) => session("n", { tool: p.tool })),
    );
    await s().createSession("p-1", { initialPrompt: "start" });
    expect(host.callsOf("agents.createSession")).toEqual([{ projectId: "p-1", cwd: "/home/u/work", tool: "claude", permissionPreset: "normal", initialPrompt: "start" }]);
    expect(s().focusedSessionId).toBe("n");
    expect(s().chat.n).toMatchObject([{ kind: "user", text: "start", pending: true }]);
  });

  it.each([
    ["  ", null, "Session name cannot be empty", "S a"],
    [" New ", { ok: true }, null, "New"],
    ["New", "fail", "Could not rename: no", "S a"],
  ])("rename %j", async (name, answer, toast, after) => {
    const { host, s } = await attached([session("a")], (h) =>
      h.on("sessions.rename", () => {
        if (answer === "fail") throw new FakeHostError("internal", "no");
        return answer;
      }),
    );
    await s().rename("a", name);
    expect(s().toast).toBe(toast);
    expect(s().sessions.a?.name).toBe(after);
    if (answer === null) expect(host.callsOf("sessions.rename")).toEqual([]);
  });

  it("reorders projects optimistically, skipping unknown ids, and rolls back on refusal", async () => {
    let release: (v: unknown) => void = () => {};
    const two = [projectSample, { ...projectSample, id: "p-2", name: "two" }];
    const { s } = await attached([], (h) =>
      h.on("projects.list", two).on("projects.reorder", () => new Promise((_, reject) => (release = reject))),
    );
    const done = s().reorderProjects(["p-2", "zzz"]);
    await until(() => Object.keys(s().projects).join() === "p-2");
    release(new FakeHostError("internal", "nope"));
    await done;
    expect(Object.keys(s().projects)).toEqual(["p-1", "p-2"]);
    expect(s().toast).toBe("Could not save order: nope");
  });

  it("asks the host once for three git refreshes within the debounce", async () => {
    const timers = manualTimers();
    const { host, s } = await attached(undefined, undefined, { timers });
    const before = host.callsOf("projects.gitStatus").length;
    s().refreshProjectGit("p-1");
    timers.advance(19);
    s().refreshProjectGit("p-1");
    timers.advance(19);
    s().refreshProjectGit("p-1");
    timers.advance(19);
    expect(host.callsOf("projects.gitStatus").length).toBe(before);
    timers.advance(1);
    await until(() => host.callsOf("projects.gitStatus").length > before);
    timers.advance(60_000);
    await flush();
    expect(host.callsOf("projects.gitStatus").length - before).toBe(1);
    expect(s().gitEpoch["p-1"]).toBe(1);
  });

  it("leaves a known machine's record to events when reconnecting it", async () => {
    const machine = { id: "box", name: "Box", sshTarget: "u@b", status: "unreachable" };
    const { s } = await attached([], (h) => h.on("machines.list", [machine]).on("machines.reconnect", { ...machine, status: "connected" }));
    await s().reconnectMachine("box");
    expect(s().machines.box?.status).toBe("unreachable");
  });
});

describe("texts and selectors", () => {
  it.each([
    [0, 0, "Every session already runs the installed version"],
    [0, 1, "Nothing restarted: 1 session busy keeps its version for now"],
    [2, 0, "Restarted 2 sessions on the installed version"],
    [1, 3, "Restarted 1 session on the installed version; 3 busy keep their version for now"],
  ])("applied versions %d/%d", (restarted, busy, text) => {
    expect(appliedVersionsText(restarted, busy)).toBe(text);
  });

  it("labels running background tasks for the stop warning", () => {
    const t = (stopsWithTurn?: boolean, extra: Record<string, unknown> = {}) => ({ id: "x", kind: "shell" as const, description: "", status: "running" as const, ...(stopsWithTurn === undefined ? {} : { stopsWithTurn }), ...extra });
    expect(backgroundStopLabel([t(true), t(true), t(false), t(), t(undefined, { ambient: true })])).toBe(
      "Also stops 2 background tasks · 1 background task keeps running · 1 background task may keep running",
    );
  });

  it("orders the waiting list by urgency, unread, waiting time and id, and wraps around", async () => {
    const { s } = await attached([
      session("c", { state: "waiting_input", waitingSince: 5 }),
      session("b", { state: "waiting_input", waitingSince: 1, lastSeq: 2 }),
      session("a", { state: "error", waitingSince: 9 }),
      session("d", { state: "waiting_input", waitingSince: null }),
    ]);
    const list = waitingList(s().sessions, 10);
    expect(list.map((e) => e.session.id)).toEqual(["a", "b", "c", "d"]);
    expect(nextWaiting(list, "d")?.session.id).toBe("a");
  });

  it("limits the sidebar as if a closed panel were 32 wide", () => {
    expect(clampSidebarWidth(2000, 1280, 1, false, 340)).toBe(480);
    expect(clampSidebarWidth(2000, 800, 1, false, 340)).toBe(800 - 32 - 360);
    expect(clampSidebarWidth(10, 800, 1, true, 340)).toBe(180);
  });

  it("activates a panel tab in the group that holds it", () => {
    const layout = { groups: [{ tabs: ["files", "git"], active: "files" }, { tabs: ["terminal"], active: "terminal" }] };
    expect(withActiveTab(layout, "git").groups[0]).toEqual({ tabs: ["files", "git"], active: "git" });
    expect(withActiveTab(null, "history")).toEqual({ groups: [{ tabs: ["files", "git", "history", "terminal"], active: "history" }] });
  });
});
