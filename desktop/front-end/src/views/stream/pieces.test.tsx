import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { BlockSplitter, splitBlocks } from "./blocks";
import { GROUP_BLOCKS, Markdown } from "./Markdown";
import { PIECE_MIN, PieceVerdicts, splitFence, splitList, splitParagraph, splitTable, type Piece } from "./pieces";

const shown = (text: string) => renderToStaticMarkup(<Markdown text={text} sessionId="s" root={null} projectId={null} />);
// A text holding a link reference definition is always parsed whole, and the definition itself
// shows nothing: the same text rendered without pieces.
const DEFINITION = "[unused-definition]: https://example.com\n\n";
const GROUP = '<div class="nv-block-group">';
const inner = (html: string) => html.replace(/^<div class="nv-markdown"><div class="nv-block-group">/, "").replace(/<\/div><\/div>$/, "");
// Each block rendered on its own, in the answer's groups of blocks.
const shownWhole = (text: string) => {
  const blocks = splitBlocks(text).map((b) => inner(shown(DEFINITION + b)));
  let html = '<div class="nv-markdown">';
  for (let i = 0; i < blocks.length; i += GROUP_BLOCKS) html += GROUP + blocks.slice(i, i + GROUP_BLOCKS).join("") + "</div>";
  return html + "</div>";
};

const words = (n: number) => "word ".repeat(n).trim();
const cases: [string, string, boolean][] = [
  ["one long line of words", words(1000), true],
  ["lines of bold, code and links", "Some **bold** text with `code` and a [link](https://example.com) here.\n".repeat(60), true],
  ["emphasis open across many pieces", "An *emphasis starts " + words(400) + " end* and then " + words(400), true],
  ["a code span open across many pieces", "a ` b " + words(500) + " ` c " + words(500), true],
  ["a backtick never closed", "a ` b " + words(800), false],
  ["a link label open across pieces", "A [label " + words(400) + "](https://example.com) " + words(400), true],
  ["inline HTML across a line break", ("<span\nclass=x> text " + words(40) + "\n").repeat(12), false],
  ["underscores inside words", "snake_case and more_words ".repeat(120), false],
  ["strikethrough", "Now ~~gone~~ and ~one~ kept ".repeat(120), true],
  ["list, heading and quote marks inside lines", ("foo - bar 1. baz # qux > quote + x\n").repeat(80), true],
  ["hard breaks, by spaces and by backslash", ("line with a hard break  \nnext\\\nthird line\n").repeat(80), true],
  ["autolink literals and entities", "see www.example.com, a@b.io and https://x.y/z &amp; &copy; ".repeat(60), true],
  ["escaped characters", "not \\*emphasis\\* here ".repeat(120), false],
  ["a setext underline turns it into a heading", ("words here\n").repeat(200) + "===", false],
  ["a table under its first line", "a | b\n|---|---|\n" + ("c | d\n").repeat(300), false],
  ["a long fenced code block", "```ts\n" + "const a = `x` * 2; // **not** [markdown]\n\n".repeat(120) + "```\n\nafter", true],
  ["a fence still open, with blank lines", "~~~~ python extra\n" + "  x = 1\n\tpass\n\n".repeat(150), true],
  ["a fence with a shorter closer inside", "````\n" + "```\ncode\n".repeat(200) + "````", true],
  ["a fence closed early, then more", "```\na\n```\nb " + words(400) + "\n```", false],
  ["a fence with text after its closer", "```\ncode\n```\nafter *it*\n", false],
  ["a fence whose info string holds a backtick", "```a`b\n" + words(400), false],
  ["a long paragraph between other blocks", "# Head\n\n" + ("Text **with** `code`.\n").repeat(100) + "\nnext paragraph", true],
];

// A whole parse puts a line break between the elements of its blocks and of its items, which pieces
// do not all draw; the break shows nothing.
const withoutBreaks = (html: string) => html.replace(/>\n/g, ">").replace(/\n</g, "<");

// Texts whose blocks end where a list, a quote or indented code ends, and texts that only look so.
const blockCases: [string, string][] = [
  ["lists, a quote and paragraphs", "Files:\n\n- `run()` first\n- second **bold**\n  continued\n\n  more in the item\n\n- third\n\nAfter the list.\n\n1. one\n2. two\n\n> quoted\nlazy\n\nend"],
  ["fences inside items", "1. Run:\n   ```sh\n   npm i\n\n   npm test\n   ```\n2. Then\n\nDone.\n\n- a\n  ```\n  x\n\ntext\n```\n\nmore\n```\n\nlast"],
  ["a fence closed left of its opener", "- a\n  ```\n  code\n```\n\ntext\n\nmore"],
  ["a fence after the list it follows", "- a\n# Head\n  ```\n  code\n\ntext\n\nmore\n  ```\n\nend"],
  ["nested lists and indented code", "- a\n  - b\n\n    c\n\n        code\n\nd\n\n    indented\n\ne"],
  ["a fence in a quote", "> ```\n> x\n\n```\ny\n\nz\n```\n\nw"],
  ["a table, breaks and headings after lists", "- a\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n+ b\n\n***\n\nc\n---\n\n* * *\n\n2) d\n\n## e"],
  ["a list under a paragraph's first line", "Steps:\n- a\n\n  continued\n\n- b\n\nafter\n> q\n\nlazy?\n\nend"],
  ["task lists and HTML", "- [ ] t\n- [x] d\n\n<div>\n\nhtml\n\n</div>\n\nend"],
];

describe("blocks", () => {
  it.each(blockCases)("%s: the blocks draw as the whole text's parse, at every step of the stream", (_, text) => {
    for (let end = 1; end <= text.length; end++) {
      const part = text.slice(0, end);
      expect(withoutBreaks(shown(part)), JSON.stringify(part)).toBe(withoutBreaks(shown(DEFINITION + part)));
    }
  });
});

const lines = (n: number, line: (i: number) => string) => Array.from({ length: n }, (_, i) => line(i)).join("");
const listCases: [string, string, boolean][] = [
  ["a list of short items", lines(80, (i) => `- item ${i} with \`code\` and **bold** words\n`), true],
  ["a numbered list from 3", lines(120, (i) => `${i + 3}. step ${i} of the plan\n`), true],
  ["a numbered list by parentheses, all numbered one", lines(150, () => "1) the same number\n"), true],
  ["tasks, done and not", lines(120, (i) => (i % 2 ? "* [x] done it\n" : "* [ ] to do\n  and more\n")), true],
  ["a task box alone at the very end", lines(300, () => "+ item\n") + "+ [ ]", true],
  ["a task box only in the last item", lines(300, () => "- item\n") + "- [x]\n  after", true],
  ["nested lists and fences in items", lines(40, (i) => `- a ${i}\n  - nested *em*\n    1. deeper\n  \`\`\`sh\n  run --x\n  \`\`\`\n`), true],
  ["links, strikes and web addresses", lines(60, () => "- [link](https://example.com) then ~~gone~~ www.example.com\n"), true],
  ["an item of another kind", lines(500, () => "- a\n") + "+ b\n".repeat(5), false],
  ["a thematic break among items", lines(500, () => "- a\n") + "- - -\n- b", false],
  ["a setext underline at the margin", lines(500, () => "- a\n") + "---\n- b", false],
  ["blank lines between items", lines(500, () => "- a\n\n"), false],
  ["lines at the margin continuing items", lines(200, () => "- a\nlazy\n"), false],
  ["a line indented short of its item", lines(200, () => "10. a\n  b\n"), false],
  ["tabs in items and after a marker", lines(150, () => "- a\tb\n  \t- c\n") + "-\td\n", false],
  ["tabs in items", lines(150, () => "- a\tb\n  \t- c\n"), true],
  ["a link defined in a later item", "- see [x]\n" + lines(500, () => "- a\n") + "- [x]: https://example.com\n", false],
  ["lines of spaces between items", lines(400, () => "- a\n  \n"), false],
];

const row = (i: number) => `| \`f${i}()\` | ${i} | **b** [l](https://example.com) |\n`;
const tableHead = "| name | size | note |\n|:--|--:|:-:|\n";
const tableCases: [string, string, boolean][] = [
  ["a table with alignments and inline marks", tableHead + lines(60, row), true],
  ["rows with missing and extra cells", tableHead + lines(200, (i) => (i % 2 ? "| a |\n" : "| a | b | c | d |\n")), true],
  ["pipes escaped and in code spans in rows", tableHead + lines(100, () => "| a \\| b | `x|y` | z |\n"), true],
  ["a head without a delimiter's spaces", "|a|b|\n|-|-|\n" + lines(300, (i) => `|${i}|x|\n`), true],
  ["a row without a leading pipe", tableHead + lines(30, row) + "lazy row\n" + lines(30, row), false],
  ["a head with a code span", "| `a|b` | c |\n|---|---|---|\n" + lines(60, row), true],
  ["a head with an escaped pipe", "| a \\| b | c |\n|---|---|---|\n" + lines(60, row), false],
  ["a head without a leading pipe", "a | b | c |\n|---|---|\n" + lines(60, row), false],
  ["a delimiter of fewer cells than the head", "| a | b | c | d |\n|---|---|\n" + lines(60, row), false],
];

describe("list and table pieces", () => {
  const both = [...listCases.map((c) => [...c, splitList] as const), ...tableCases.map((c) => [...c, splitTable] as const)];
  it.each(both)("%s: the pieces render as the whole parse, at every step of the stream", (_, text, cuts, split) => {
    const step = Math.max(37, Math.floor(text.length / 40));
    for (let end = step; end < text.length + step; end += step) {
      const part = text.slice(0, end);
      expect(withoutBreaks(shown(part)), `after ${part.length} characters`).toBe(withoutBreaks(shownWhole(part)));
    }
    expect(text.length).toBeGreaterThan(2 * PIECE_MIN);
    expect(split(text) !== null).toBe(cuts);
  });

  it("cuts only before an item, gives the text back and keeps the pieces before the last as the list grows", () => {
    const text = lines(200, (i) => `- item ${i}\n  more of item ${i}\n`);
    const whole = splitList(text)!;
    expect(whole.pieces.join("")).toBe(text.trimEnd());
    for (const p of whole.pieces) expect(p).toMatch(/^- item \d+\n/);
    for (const p of whole.pieces.slice(0, -1)) expect(p.length).toBeLessThan(PIECE_MIN + 40);
    for (let end = 2 * PIECE_MIN; end < text.length; end += 53) {
      const growing = splitList(text.slice(0, end));
      if (growing) expect(growing.pieces.slice(0, -1)).toEqual(whole.pieces.slice(0, growing.pieces.length - 1));
    }
  });
});

describe("paragraph pieces", () => {
  it.each(cases)("%s: the pieces render as the whole parse, at every step of the stream", (_, text, cuts) => {
    const step = Math.max(37, Math.floor(text.length / 40));
    // As a view does: one splitter for the text, and one record of pieces per block place.
    const splitter = new BlockSplitter();
    const verdicts: PieceVerdicts[] = [];
    for (let end = step; end < text.length + step; end += step) {
      const part = text.slice(0, end);
      expect(shown(part), `after ${part.length} characters`).toBe(shownWhole(part));
      splitter.split(part).forEach((block, i) => {
        verdicts[i] ??= new PieceVerdicts();
        expect(splitParagraph(block, verdicts[i]), `block ${i} after ${part.length} characters`).toEqual(splitParagraph(block));
      });
    }
    const blocks = splitBlocks(text);
    const block = blocks.length > 1 ? blocks[blocks.length - 2] : blocks[0];
    expect(splitParagraph(block) !== null || (splitFence(block)?.pieces.length ?? 0) > 1).toBe(cuts);
  });

  // About 5 s on an idle machine (the whole answer rendered twice at each of 120 steps); under
  // heavy load it ran past the default minute. Its limit is for a fault only.
  it("draws an answer of more blocks than a group holds whole and in order, at every step of the stream", { timeout: 300_000 }, () => {
    const paragraphs = Array.from({ length: 2 * GROUP_BLOCKS + 9 }, (_, i) => `Paragraph ${i} with *some* words.`);
    const text = paragraphs.join("\n\n");
    for (let end = 1; end <= text.length + 40; end += 40) {
      const part = text.slice(0, end);
      const html = shown(part);
      expect(html, `after ${part.length} characters`).toBe(shownWhole(part));
      const drawn = [...html.matchAll(/Paragraph (\d+) with/g)].map((m) => Number(m[1]));
      expect(drawn).toEqual(drawn.map((_, i) => i));
    }
    expect(shown(text).split(GROUP).length - 1).toBe(3);
  });

  it("keeps the pieces before the last one as the paragraph grows, so only the last is parsed again", () => {
    const text = "Some **bold** text with `code` and a [link](https://example.com) here.\n".repeat(100);
    const settled = splitParagraph(text)!;
    expect(settled.length).toBeGreaterThan(5);
    for (let end = 2 * PIECE_MIN; end < text.length; end += 97) {
      const growing = splitParagraph(text.slice(0, end));
      if (!growing) continue;
      expect(growing.slice(0, -1)).toEqual(settled.slice(0, growing.length - 1));
    }
  });

  it("parses each piece once while the paragraph grows, and starts over when the text is replaced", () => {
    const seen: string[] = [];
    const verdicts = new PieceVerdicts((piece) => (seen.push(piece), true));
    const text = words(1200);
    let last: Piece[] | null = null;
    for (let end = 2 * PIECE_MIN; end <= text.length; end += 50) last = splitParagraph(text.slice(0, end), verdicts);
    expect(last!.length).toBeGreaterThan(3);
    expect(seen.length).toBe(last!.length - 1);
    const before = seen.length;
    splitParagraph("other " + text, verdicts);
    expect(seen.length).toBeGreaterThan(before);
    expect(seen.slice(before)[0].startsWith("other ")).toBe(true);
  });

  it("cuts only between words, gives the text back and bounds the pieces", () => {
    const text = ("A sentence of **some** words with `code` in it. ").repeat(200);
    const pieces = splitParagraph(text)!;
    expect(pieces.map((p) => p.text + p.gap).join("")).toBe(text.trimEnd());
    for (const p of pieces.slice(0, -1)) {
      expect(p.gap).toMatch(/^[ \n]$/);
      expect(p.text.length).toBeGreaterThanOrEqual(PIECE_MIN);
      expect(p.text.length).toBeLessThan(2 * PIECE_MIN);
    }
  });

  it("does not cut a piece that a later piece could close, and gives up on one that never closes", () => {
    const open = new PieceVerdicts((piece) => !piece.includes("OPEN"));
    const pieces = splitParagraph("OPEN " + words(600), open);
    expect(pieces).toBeNull();
    const later = new PieceVerdicts((p) => !/OPEN/.test(p) || /OPEN(\s+word){150}/.test(p));
    const closedLater: Piece[] = splitParagraph(words(200) + " OPEN " + words(400), later)!;
    expect(closedLater.some((p) => p.text.includes("OPEN") && p.gap !== "")).toBe(true);
  });

  it("keeps the rendering rules inside pieces: raw HTML shows as text, javascript: links do not link", () => {
    const text = ("See <script>alert(1)</script> and [bad](javascript:alert(1)) and [ok](https://example.com) ").repeat(40);
    const html = shown(text);
    expect(html).not.toContain("<script>");
    expect(html).not.toContain('href="javascript');
    expect(html).toContain('href="https://example.com"');
    expect(html).toBe(shownWhole(text));
  });
});
