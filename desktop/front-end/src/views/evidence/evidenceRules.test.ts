import { describe, expect, it } from "vitest";
import { defaultLayout, dropTab, fitTabs, normalizeLayout, type PanelLayout } from "./panelLayout";
import { commitLanes, commitLine, diffRows, fileHeaderText, relativeTime } from "./gitRules";
import { fallbackCandidates, matchingLines } from "./viewerRules";

describe("panel layout normalisation", () => {
  const cases: [string, unknown, PanelLayout][] = [
    ["nothing gives the default", null, defaultLayout()],
    ["no group left gives the default", { groups: [{ tabs: ["nope"], active: "nope" }] }, defaultLayout()],
    [
      "three groups keep the first two, missing tabs appended to the first",
      { groups: [{ tabs: ["files"], active: "files" }, { tabs: ["git"], active: "git" }, { tabs: ["terminal"], active: "terminal" }] },
      { groups: [{ tabs: ["files", "history", "terminal"], active: "files" }, { tabs: ["git"], active: "git" }] },
    ],
    [
      "unknown and repeated tabs dropped, empty groups dropped, a missing active becomes the first",
      { groups: [{ tabs: [], active: "git" }, { tabs: ["history", "x", "history", "git", "files", "terminal"], active: "apps" }] },
      { groups: [{ tabs: ["history", "git", "files", "terminal"], active: "history" }] },
    ],
  ];
  for (const [name, saved, want] of cases) it(name, () => expect(normalizeLayout(saved)).toEqual(want));
});

describe("fitting a tab bar", () => {
  const tabs = ["git", "history", "files", "terminal"] as const;
  it("shows all that fit", () => expect(fitTabs([...tabs], [40, 40, 40, 40], "git", 166)).toEqual({ shown: [...tabs], hidden: [] }));
  it("keeps the active tab in place of the last one that fitted, leaving room for …", () => {
    // 100 px: 26 px for "…" leaves 74, where git and history fit.
    expect(fitTabs([...tabs], [36, 36, 36, 36], "terminal", 100)).toEqual({ shown: ["git", "terminal"], hidden: ["history", "files"] });
    expect(fitTabs([...tabs], [36, 36, 36, 36], "history", 100)).toEqual({ shown: ["git", "history"], hidden: ["files", "terminal"] });
  });
});

describe("dropping tabs", () => {
  const one = (tabs: PanelLayout["groups"][0]["tabs"]): PanelLayout => ({ groups: [{ tabs, active: tabs[0]! }] });
  it("the only tab of a single group dropped on its lower half changes nothing", () => {
    const l = one(["git"]);
    expect(dropTab(l, "git", { kind: "body", group: 0, lowerHalf: true })).toBe(l);
  });
  it("a tab dropped on the lower half of a single group splits it; the upper half does nothing", () => {
    const l = one(["git", "history", "files", "terminal"]);
    expect(dropTab(l, "git", { kind: "body", group: 0, lowerHalf: false })).toBe(l);
    expect(dropTab(l, "git", { kind: "body", group: 0, lowerHalf: true })).toEqual({
      groups: [{ tabs: ["history", "files", "terminal"], active: "history" }, { tabs: ["git"], active: "git" }],
    });
  });
  it("moves before or after a tab and activates it; an emptied group disappears", () => {
    const l: PanelLayout = { groups: [{ tabs: ["git", "history", "files"], active: "git" }, { tabs: ["terminal"], active: "terminal" }] };
    expect(dropTab(l, "terminal", { kind: "tab", group: 0, tab: "history", after: false })).toEqual({
      groups: [{ tabs: ["git", "terminal", "history", "files"], active: "terminal" }],
    });
    expect(dropTab(l, "git", { kind: "tab", group: 0, tab: "files", after: true }).groups[0]).toEqual({ tabs: ["history", "files", "git"], active: "git" });
    expect(dropTab(l, "git", { kind: "bar", group: 1 })).toEqual({
      groups: [{ tabs: ["history", "files"], active: "history" }, { tabs: ["terminal", "git"], active: "git" }],
    });
  });
});

describe("commit lanes", () => {
  const c = (sha: string, ...parents: string[]) => ({ sha, parents });
  it("a straight history uses one lane", () => {
    const { rows, lanes } = commitLanes([c("c", "b"), c("b", "a"), c("a")]);
    expect(lanes).toBe(1);
    expect(rows.map((r) => r.lane)).toEqual([0, 0, 0]);
    expect(rows[2]).toEqual({ lane: 0, above: [0], below: [], edges: [] });
  });
  it("a merge with a side branch opens and closes a second lane", () => {
    // m merges s2 (side) into b; the side branch forks from a.
    const { rows, lanes } = commitLanes([c("m", "b", "s2"), c("s2", "s1"), c("b", "a"), c("s1", "a"), c("a", "r"), c("r")]);
    expect(lanes).toBe(2);
    expect(rows.map((r) => r.lane)).toEqual([0, 1, 0, 1, 0, 0]);
    expect(rows[0]).toEqual({ lane: 0, above: [], below: [0, 1], edges: [0, 1] });
    expect(rows[3]).toEqual({ lane: 1, above: [0, 1], below: [0], edges: [0] });
    expect(rows[4]).toEqual({ lane: 0, above: [0], below: [0], edges: [0] });
  });
});

describe("commit rows", () => {
  const now = 1_000_000_000_000;
  const table: [number, string][] = [[5_000, "just now"], [120_000, "2m ago"], [3 * 3600_000, "3h ago"], [29 * 86400_000, "29d ago"], [65 * 86400_000, "2mo ago"]];
  for (const [ago, text] of table) it(`${ago} ms ago reads ${text}`, () => expect(relativeTime(now - ago, now)).toBe(text));
  it("names the author only with several, marks merges and the session", () => {
    const commit = { sha: "s", shortSha: "abc1234", subject: "x", author: "Ann", when: now, parents: ["a", "b"], sessionName: "fixer" };
    expect(commitLine(commit, now, false)).toBe("abc1234 · just now · merge · fixer");
    expect(commitLine({ ...commit, parents: ["a"], sessionName: undefined }, now, true)).toBe("abc1234 · just now · Ann");
  });
});

describe("diff rows", () => {
  const diff = [
    "diff --git a/old.ts b/new.ts",
    "--- a/old.ts",
    "+++ b/new.ts",
    "@@ -1,3 +10,4 @@ fn",
    " keep",
    "-gone",
    "+added",
    "+more",
    " tail",
    "diff --git a/b.txt b/b.txt",
    "@@ -0,0 +1 @@",
    "+x",
    "\\ No newline at end of file",
    "",
  ].join("\n");
  const rows = diffRows(diff);
  it("classifies each line and maps rows to the new file's lines", () => {
    expect(rows.map((r) => r.kind)).toEqual(["file", "context", "context", "hunk", "context", "del", "add", "add", "context", "file", "hunk", "add", "context"]);
    expect(rows.map((r) => r.line)).toEqual([null, null, null, 10, 10, 11, 11, 12, 13, null, 1, 1, null]);
    expect(rows[8]!.file).toBe("new.ts");
    expect(rows[11]!.file).toBe("b.txt");
  });
  it("file headers show a rename with an arrow, else the path", () => {
    expect(fileHeaderText(rows[0]!.text)).toBe("old.ts → new.ts");
    expect(fileHeaderText(rows[9]!.text)).toBe("b.txt");
  });
});

describe("the code viewer's fallback and search", () => {
  it("keeps paths equal to the name or ending in it after a slash: exact first, then shallower, then by name", () => {
    const found = ["src/deep/util.ts", "lib/util.ts", "myutil.ts", "util.ts.bak", "a/util.ts", "util.ts"];
    expect(fallbackCandidates("util.ts", found)).toEqual(["util.ts", "a/util.ts", "lib/util.ts", "src/deep/util.ts"]);
    expect(fallbackCandidates("util.ts", ["src/util.ts"])).toEqual(["src/util.ts"]);
    expect(fallbackCandidates("deep/util.ts", found)).toEqual(["src/deep/util.ts"]);
  });
  it("marks lines containing the text in any case", () => {
    expect(matchingLines(["Alpha", "beta", "ALPHABET", ""], "alpha")).toEqual([0, 2]);
    expect(matchingLines(["a"], "")).toEqual([]);
  });
});
