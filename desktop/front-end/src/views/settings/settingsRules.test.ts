import { describe, expect, it } from "vitest";
import { categoriesFor, emptyFailures, formatSize, purgeQuestion, readerItems, secretsToggleText, trashDetail, trashProjectText, type TrashedSessionRecord } from "./settingsRules";

const trashed = (over: Partial<TrashedSessionRecord> = {}): TrashedSessionRecord => ({
  id: "s1", name: "Fix build", tool: "claude", project: { id: "p", name: "Web", path: "/w", exists: true }, deletedAt: 0, messages: 1,
  bytes: 2048, conversationFile: "none", worktree: null, machine: null, ...over,
});

describe("settings rules", () => {
  it("lists Background only in keeper mode", () => {
    expect(categoriesFor("direct").map((c) => c.label)).toEqual([
      "Orchestrator", "Apps", "Notifications", "Machines", "Appearance", "Permissions", "Trash", "Shortcuts", "Updates",
    ]);
    expect(categoriesFor("keeper").map((c) => c.id)).toContain("background");
  });

  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1_048_575, "1024.0 KB"], [1_048_576, "1.0 MB"], [5_347_737, "5.1 MB"],
  ])("%s bytes read as %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("describes a trashed session's row and its deletion", () => {
    expect(trashProjectText(trashed({ project: null }))).toBe("No project");
    expect(trashProjectText(trashed({ project: { id: "p", name: "Web", path: null, exists: false } }))).toBe("Web (project deleted)");
    expect(trashDetail(trashed())).toBe("1 message · 2.0 KB");
    const both = trashed({ messages: 3, conversationFile: "remove", worktree: { path: "/w/.wt/a", branch: "feat", remove: true } });
    expect(trashDetail(both)).toBe("3 messages · 2.0 KB · the claude conversation file goes too · worktree feat goes too");
    expect(trashDetail(trashed({ conversationFile: "keep", worktree: { path: "/x", branch: "b", remove: false } }))).toBe(
      "1 message · 2.0 KB · the claude conversation file stays · worktree b stays",
    );
    expect(purgeQuestion(both)).toBe(
      "Delete “Fix build” for good? Its conversation, attachments and handoff note leave this machine, and so do the tool’s conversation file and the worktree at /w/.wt/a. This cannot be undone.",
    );
    expect(purgeQuestion(trashed())).toBe("Delete “Fix build” for good? Its conversation, attachments and handoff note leave this machine. This cannot be undone.");
  });

  it("lists every session that stayed after emptying", () => {
    expect(emptyFailures([])).toBeNull();
    expect(emptyFailures([{ name: "A", error: "e1" }, { name: "B", error: "e2" }])).toBe("2 stayed in the trash: A — e1; B — e2");
  });

  it("reads stored messages without reasoning", () => {
    const m = (seq: number, role: "user" | "assistant", kind: string, payload: unknown) =>
      ({ sessionId: "s", seq, role, kind, payload, ts: 0 }) as Parameters<typeof readerItems>[0][number];
    expect(
      readerItems([
        m(1, "user", "text", { text: "hi", from: { name: "Ops" }, attachments: [{}, {}] }),
        m(2, "assistant", "reasoning", { text: "secret thoughts" }),
        m(3, "assistant", "tool_call", { tool: "Bash", title: "" }),
        m(4, "assistant", "approval", { summary: "run ls", decision: "allow" }),
        m(5, "assistant", "image", {}),
        m(6, "assistant", "text", { text: "**done**" }),
      ]),
    ).toEqual([
      { kind: "user", key: 1, text: "hi", from: "Ops", attachments: 2 },
      { kind: "line", key: 3, text: "▸ Bash" },
      { kind: "line", key: 4, text: "Approval · run ls — allow" },
      { kind: "line", key: 5, text: "[image]" },
      { kind: "assistant", key: 6, text: "**done**" },
    ]);
  });

  it.each([
    [[false], "Secrets · 1 of 1 missing"],
    [[true, false, false], "Secrets · 2 of 3 missing"],
    [[true], "Secrets · 1 set"],
    [[true, true], "Secrets · 2 set"],
  ])("secrets %j read as %s", (set, text) => {
    expect(secretsToggleText(set.map((s) => ({ set: s })))).toBe(text);
  });
});
