import { describe, expect, it } from "vitest";
import { BlockSplitter, splitBlocks } from "./blocks";
import { fileRef, linkFileRef } from "./fileRefs";
import { onScroll, scrollKey } from "./stick";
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
    ["a list ends where a paragraph at the margin follows", "- a\n- b\n\nAfter.\n\nMore.", ["- a\n- b\n", "After.\n", "More."]],
    ["a loose list stays one block up to its end", "- one\n\n- two\n\n  more\n\nafter", ["- one\n\n- two\n\n  more\n", "after"]],
    ["a numbered list and a quote end the same way", "1. a\n\n# Head\n\n> q\n\nb", ["1. a\n", "# Head\n", "> q\n", "b"]],
    ["indented code ends the same way", "    code\n\nafter", ["    code\n", "after"]],
    ["a fence in an item ends with the item", "- a\n  ```\n  x\n  ```\n\nafter", ["- a\n  ```\n  x\n  ```\n", "after"]],
  ])("%s", (_, text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
  });
  it.each([
    ["a list whose next item is still being written stays whole", "- one\n\n1"],
    ["a list followed by a line that may still become an item stays whole", "- one\n\n-"],
    ["a fence indented after a list, not known to close, keeps the rest whole", "- a\n  ```\n  x\n\ntext\n```\n\nmore"],
    ["a reference definition keeps the text whole", "see [x]\n\n[x]: https://a.b\n"],
    ["an open fence is not split", "```\ncode\n\nmore"],
    ["indented continuation is not split", "para\n\n    code"],
  ])("%s", (_, text) => {
    expect(splitBlocks(text)).toEqual([text]);
  });
});

describe("stable blocks of a growing text", () => {
  const fence = "```ts\nconst a = 1;\n\nconst b = 2;\n```\n";
  it.each([
    ["paragraphs and headings", "# Title\n\nFirst para with words.\n\n## Second\n\nLast para\nand a second line.\n\n---\n\nend"],
    ["closed fences between paragraphs", "Before.\n\n" + fence + "\nAfter the fence.\n\n~~~\nx\n\n~~~\n\ndone"],
    ["a half-written fence", "Intro.\n\n```py\ndef f():\n\n    return 1\n\n\nmore"],
    ["a fence whose closer is longer and one with a shorter line inside", "````\n```\ncode\n\n````\n\ntext\n\n``\nnot a fence\n\nend"],
    ["loose and tight lists", "- one\n- two\n\n- three\n\nafter list\n\n1. a\n\n2. b\n\n   continued\n\nend"],
    ["lists ending at the margin, with fences in their items", "- a\n  ```\n  x\n\n  y\n  ```\n\nafter\n\n1. b\n\n   c\n\nend\n\n- d\n  ```\n  e\n\nf\n```\n\ng"],
    ["quotes and indented code", "> quoted\n\n> again\n\npara\n\n    indented code\n\n\tmore\n\nend"],
    ["a table", "| a | b |\n|---|---|\n| 1 | 2 |\n\nafter the table\n\n"],
    ["a reference definition arriving late", "see [x] here\n\nand more text\n\n[x]: https://a.b\n\nafter"],
    ["a bracket opened early and closed late", "[not yet\n\nstill open\n\n]: https://a.b\n\nend"],
    ["blank lines with spaces and trailing blanks", "a\n  \n\t\nb\n\n\n   \nc  \n\n"],
    ["leading blank lines", "\n\n  \nfirst\n\nsecond"],
  ])("%s: splitting as the text grows gives the whole text's blocks at every cut point", (_, text) => {
    const bySteps = [1, 2, 7];
    for (const step of bySteps) {
      const splitter = new BlockSplitter();
      let before: string[] = [];
      for (let end = 0; end <= text.length + step - 1; end += step) {
        const part = text.slice(0, Math.min(end, text.length));
        const blocks = splitter.split(part);
        expect(blocks, `${JSON.stringify(part)} by ${step}`).toEqual(splitBlocks(part));
        // Finished blocks are the very same strings, so their renders are kept.
        if (blocks.length > 1) for (let i = 0; i < before.length - 1; i++) expect(blocks[i]).toBe(before[i]);
        before = blocks;
      }
    }
  });

  it("starts over when the text is replaced rather than continued", () => {
    const splitter = new BlockSplitter();
    splitter.split("one\n\ntwo\n\nthree");
    expect(splitter.split("uno\n\ndos")).toEqual(["uno\n", "dos"]);
    expect(splitter.split("uno")).toEqual(["uno"]);
    expect(splitter.split("uno\n\n[x]: https://a.b")).toEqual(["uno\n\n[x]: https://a.b"]);
    expect(splitter.split("fresh\n\ntext")).toEqual(["fresh\n", "text"]);
  });
});

describe("following the bottom", () => {
  it.each([
    ["within 80 px sticks", { sticking: false, high: 0 }, 920, true],
    ["a 3 px drop while sticking keeps sticking", { sticking: true, high: 800 }, 797, true],
    ["a 5 px drop while sticking stops", { sticking: true, high: 800 }, 795, false],
    ["far from the bottom does not stick", { sticking: false, high: 0 }, 100, false],
    ["a scroll up within 80 px after letting go does not stick", { sticking: false, high: 990 }, 960, false],
    ["a scroll seen where the view let go does not stick", { sticking: false, high: 1000 }, 1000, false],
    ["coming back down within 80 px after letting go sticks", { sticking: false, high: 900 }, 930, true],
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

describe("keys that scroll the list", () => {
  const none = { shiftKey: false, ctrlKey: false, altKey: false, metaKey: false };
  it.each([
    ["PageUp", {}, "up"],
    ["ArrowUp", {}, "up"],
    ["Home", {}, "up"],
    [" ", { shiftKey: true }, "up"],
    [" ", {}, null],
    ["End", {}, "bottom"],
    ["PageDown", {}, null],
    ["ArrowDown", {}, null],
    ["a", {}, null],
    ["Home", { ctrlKey: true }, null],
    ["ArrowUp", { altKey: true }, null],
    ["PageUp", { metaKey: true }, null],
    [" ", { shiftKey: true, ctrlKey: true }, null],
    ["ArrowUp", { shiftKey: true }, null],
    ["End", { shiftKey: true }, null],
    ["End", { ctrlKey: true }, null],
  ] as const)("%j with %j: %s", (key, mods, want) => {
    expect(scrollKey({ ...none, ...mods, key })).toBe(want);
  });
  // An engine that scrolls a line up for the up arrow with a modifier held (WebKitGTK): the up
  // arrow scrolls with any, every other key as above.
  it.each([
    ["ArrowUp", {}, "up"],
    ["ArrowUp", { ctrlKey: true }, "up"],
    ["ArrowUp", { shiftKey: true }, "up"],
    ["ArrowUp", { altKey: true }, "up"],
    ["ArrowUp", { metaKey: true }, "up"],
    ["Home", { ctrlKey: true }, null],
    ["PageUp", { shiftKey: true }, null],
    ["PageUp", { altKey: true }, null],
    ["End", { ctrlKey: true }, null],
    ["End", {}, "bottom"],
    [" ", { shiftKey: true, ctrlKey: true }, null],
  ] as const)("where a modified up arrow scrolls, %j with %j: %s", (key, mods, want) => {
    expect(scrollKey({ ...none, ...mods, key }, true)).toBe(want);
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
