import { describe, expect, it } from "vitest";
import { FakeHostError } from "../host/testing/fakeHost";
import { attached, session, until } from "./testing/storeHarness";
import { HANDOFF_PROMPT, noteBeginning, successorPrompt } from "./handoff";

describe("handoff texts", () => {
  it("quotes the first 10 lines of a long note and marks the cut", () => {
    const note = "\n\n" + Array.from({ length: 30 }, (_, i) => "line " + String(i + 1)).join("\n");
    expect(noteBeginning(note)).toBe(Array.from({ length: 10 }, (_, i) => "line " + String(i + 1)).join("\n") + "\n…");
    expect(noteBeginning("short note")).toBe("short note");
    const prompt = successorPrompt("Old", "/n.md", "a\nb");
    expect(prompt).toContain('You are taking over from a session named "Old".');
    expect(prompt).toContain("`/n.md`");
    expect(prompt).toContain("It begins:\n\n> a\n> b\n\nReply first");
  });
});

describe("handing off", () => {
  it.each([
    [{ worktree: { path: "/w", branch: "b" } }, {}, "Worktree sessions cannot hand off yet — merge or delete them first"],
    [{ pendingApproval: { requestId: "r", detail: { kind: "other", raw: "x" } } }, {}, "Answer the open approval first, or hand off from the record"],
    [{ pendingQuestions: [{ requestId: "q", questions: [] }] }, {}, "Answer the open question first, or hand off from the record"],
  ])("refuses %j", async (patch, options, toast) => {
    const { host, s } = await attached([session("a", patch)]);
    await s().handoffSession("a", options);
    expect(s().toast).toBe(toast);
    expect(host.callsOf("agents.exportHandoffRecord")).toEqual([]);
  });

  it("from the record: new session with the old settings and name, in the old grid place, old one kept", async () => {
    const { host, s } = await attached([session("a", { model: "m", state: "waiting_approval", pendingApproval: { requestId: "r", detail: { kind: "other", raw: "x" } } })], (h) =>
      h.on("agents.exportHandoffRecord", { text: "the note", path: "/n.md" })
        .on("agents.createSession", (p) => session("n", { name: "New" , tool: p.tool }))
        .on("sessions.rename", { ok: true })
        .on("grid.get", ["a"])
        .on("grid.set", (p) => p.panels)
        .on("agents.deleteSession", { ok: true }),
    );
    await s().handoffSession("a", { mode: "record" });
    expect(s().toast).toBe("Handed off: S a");
    expect(host.callsOf("agents.createSession")[0]).toMatchObject({
      projectId: "p-1", tool: "claude", model: "m", permissionPreset: "normal",
      handoff: { from: "S a", note: "the note", fromSessionId: "a" },
    });
    expect(host.callsOf("sessions.rename")).toEqual([{ sessionId: "n", name: "S a" }]);
    expect(s().gridPanels).toEqual([{ kind: "session", sessionId: "n" }]);
    expect(host.callsOf("agents.deleteSession")).toEqual([]);
  });

  it("from the agent: sends the prompt, polls for the note and retires the old session", async () => {
    let noteReady = false;
    const { host, s } = await attached([session("a", { state: "idle" })], (h) =>
      h.on("agents.send", { ok: true })
        .on("agents.exportHandoffNote", () => (noteReady ? { text: "n", path: "/p" } : null))
        .on("agents.createSession", () => session("n"))
        .on("sessions.rename", { ok: true })
        .on("agents.deleteSession", { ok: true }),
    );
    const running = s().handoffSession("a");
    await until(() => host.callsOf("agents.send").length === 1);
    expect(host.callsOf("agents.send")[0]).toEqual({ sessionId: "a", text: HANDOFF_PROMPT });
    host.emit({ type: "turn_complete", sessionId: "a" });
    await until(() => host.callsOf("agents.exportHandoffNote").length >= 2, "polling " + s().sessions.a?.state + " " + s().connection + " " + s().toast);
    noteReady = true;
    await running;
    expect(s().toast).toBe("Handed off: S a");
    expect(host.callsOf("agents.deleteSession")).toEqual([{ sessionId: "a", deleteWorktree: false, deleteExternal: true }]);
  });

  it("fails when the session stays working, without sending the prompt, naming the record as the way out", async () => {
    const { host, s } = await attached([session("a", { state: "working" })]);
    await s().handoffSession("a", {});
    expect(s().toast).toBe(
      'Handoff failed: the session never finished its current turn — if the agent cannot respond, retry with "From the record"',
    );
    expect(host.callsOf("agents.send")).toEqual([]);
  });

  it("does not take an earlier identical prompt for a successful send", async () => {
    const { s } = await attached([session("a")], (h) =>
      h.on("agents.send", () => {
        throw new FakeHostError("internal", "refused");
      }),
    );
    s().dispatchEvent({ type: "user_message", sessionId: "a", seq: 1, text: HANDOFF_PROMPT });
    await s().handoffSession("a");
    expect(s().toast).toBe('Handoff failed: could not reach the session — if the agent cannot respond, retry with "From the record"');
    expect(s().drafts.a).toBeUndefined();
  });
});
