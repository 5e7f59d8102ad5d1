import { describe, expect, it } from "vitest";
import { splitBlocks } from "./blocks";
import { fileRef, linkFileRef } from "./fileRefs";
import { onScroll } from "./stick";
import { activityTime, clipResult } from "./toolText";

describe("file references", () => {
  const root = "/home/me/proj";
  it.each([
    ["src/a.ts:42", { path: "src/a.ts", line: 42 }],
    ["src/a.ts:42:7", { path: "src/a.ts", line: 42, column: 7 }],
    ["./lib/x.tsx", { path: "lib/x.tsx" }],
    ["/home/me/proj/src/b.rs", { path: "src/b.rs" }],
    ["../x.ts", null],
    ["src/../x.ts", null],
    [".env", null],
    ["/etc/passwd.txt", null],
    ["README", null],
    ["a b.ts", null],
  ])("%s", (text, want) => {
    expect(fileRef(text, root)).toEqual(want);
  });
  it("decodes link targets and never takes a web address", () => {
    expect(linkFileRef("src/my%40file.ts:3", root)).toEqual({ path: "src/my@file.ts", line: 3 });
    expect(linkFileRef("https://example.com/a.ts", root)).toBeNull();
    expect(linkFileRef("javascript:alert(1).js", root)).toBeNull();
  });
  it.each([
    ["notes.md:290", { path: "notes.md", line: 290 }],
    ["src/a.ts:12:3", { path: "src/a.ts", line: 12, column: 3 }],
    ["notes.md:", null],
    ["notes.md:12x", null],
    ["javascript:12", null],
    ["mailto:a@b.io", null],
  ])("a link target %s whose name reads like a scheme is a file only with a line after the colon", (href, want) => {
    expect(linkFileRef(href, root)).toEqual(want);
  });
});

describe("stable blocks", () => {
  it("splits paragraphs, headings and closed fences, and keeps the blocks before the last one as the text grows", () => {
    const text = "# Title\n\nFirst para.\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\nLast";
    const blocks = splitBlocks(text);
    expect(blocks).toEqual(["# Title\n", "First para.\n", "```js\nlet a = 1;\n\nlet b = 2;\n```\n", "Last"]);
    expect(splitBlocks(text + " words").slice(0, 3)).toEqual(blocks.slice(0, 3));
    expect(blocks.join("\n")).toBe(text);
  });
  it.each([
    ["a list with loose items stays whole", "- one\n\n- two\n\nafter"],
    ["a reference definition keeps the text whole", "see [x]\n\n[x]: https://a.b\n"],
    ["an open fence is not split", "```\ncode\n\nmore"],
    ["indented continuation is not split", "para\n\n    code"],
  ])("%s", (_, text) => {
    expect(splitBlocks(text)).toEqual([text]);
  });
});

describe("following the bottom", () => {
  it.each([
    ["within 80 px sticks", { sticking: false, high: 0 }, 920, true],
    ["a 3 px drop while sticking keeps sticking", { sticking: true, high: 800 }, 797, true],
    ["a 5 px drop while sticking stops", { sticking: true, high: 800 }, 795, false],
    ["far from the bottom does not stick", { sticking: false, high: 0 }, 100, false],
  ])("%s", (_, state, top, sticking) => {
    // content 2000, viewport 1000: the bottom is at 1000.
    expect(onScroll(state, top, 2000, 1000).sticking).toBe(sticking);
  });
  it("remembers the very bottom, so scrolling up from it by more than 4 px stops", () => {
    const atBottom = onScroll({ sticking: true, high: 0 }, 1000, 2000, 1000);
    expect(atBottom).toEqual({ sticking: true, high: 1000 });
    expect(onScroll(atBottom, 900, 2000, 1000).sticking).toBe(false);
  });
});

describe("tool output and activity times", () => {
  it("shows 3 lines of a 10-line result and counts the rest", () => {
    const r = clipResult(Array.from({ length: 10 }, (_, i) => "line " + i).join("\n") + "\n\n");
    expect(r).toEqual({ shown: "line 0\nline 1\nline 2", hidden: 7 });
  });
  it.each([
    [1_500, null],
    [7_000, "7s"],
    [37_000, "35s"],
    [125_000, "2m 0s"],
    [187_000, "3m 0s"],
    [197_000, "3m 10s"],
    [30 * 60_000, "30m"],
    [125 * 60_000, "2h 5m"],
  ])("%d ms reads %s", (ms, text) => {
    expect(activityTime(ms)).toBe(text);
  });
});
