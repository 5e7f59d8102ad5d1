// Splits one long paragraph into pieces that are parsed on their own, so that a paragraph growing
// while an answer streams costs one short parse per frame instead of a parse of all of it. The
// pieces rendered one after the other inside one paragraph give the same tree as the paragraph
// parsed whole; where that cannot be shown cheaply the paragraph stays whole. Page's loop.
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import { unified } from "unified";

/** A piece of a paragraph and the one white-space character that follows it ("" for the last). */
export interface Piece {
  text: string;
  gap: string;
}

/** Pieces are cut no shorter than this; a longer piece costs more to parse again while it grows. */
export const PIECE_MIN = 800;
/** A piece that has not closed by this length is given up on: the rest stays whole. */
export const PIECE_TRIES_MAX = 16 * PIECE_MIN;

// A line (or the start of a piece) that could begin or interrupt a block other than a paragraph, or
// turn the lines before it into one: headings, quotes, lists, thematic breaks, setext underlines,
// tables, fences, HTML, reference definitions and indented code. Conservative by design.
const blockish = /^[ \t]*(?:[#>=+\-*_|:<~`[]|\d{1,9}[.)])|^(?: {4}|\t)/;
const blockishAt = /[ \t]*(?:[#>=+\-*_|:<~`[]|\d{1,9}[.)])|(?: {4}|\t)/y;

/** Whether the lines of `body` from `from` (a line's start) are plain lines of one paragraph. */
function plainLines(body: string, from: number): boolean {
  for (let at = from; at <= body.length; ) {
    const end = body.indexOf("\n", at);
    const line = body.slice(at, end < 0 ? body.length : end);
    if (line.trim() === "" || blockish.test(line)) return false;
    if (end < 0) break;
    at = end + 1;
  }
  return true;
}

const parser = unified().use(remarkParse).use(remarkGfm);

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Characters that, left over as literal text, may still open something a later piece closes:
// emphasis, strikethrough, code spans, links and images, inline HTML, escapes.
const opening = /[*_~`[<\\]/;

function literalOpeners(node: MdNode): boolean {
  if (node.type === "text" && node.value !== undefined && opening.test(node.value)) return true;
  if (node.type === "html") return true;
  return node.children?.some(literalOpeners) ?? false;
}

/**
 * Whether a piece of a plain paragraph is closed: it parses as one paragraph and nothing in it is
 * left open for the text after it, so the text after it parses the same on its own.
 */
export function isClosedPiece(piece: string): boolean {
  const root = parser.parse(piece) as MdNode;
  const only = root.children?.length === 1 ? root.children[0] : undefined;
  return only?.type === "paragraph" && !literalOpeners(only);
}

/**
 * What one growing paragraph learnt about its pieces, kept while its text only grows at the end, so
 * that each frame parses only pieces it has not seen. Keyed by place, not by text: a cache holding
 * pieces' texts would keep every version of a long answer alive.
 */
export class PieceVerdicts {
  private body = "";
  /** Where splitting `body` stopped, to go on from there when it grows. */
  progress: Progress | null = null;
  /** A closed piece's own text (see `own`), or false for a piece that is not closed. */
  private readonly known = new Map<string, string | false>();
  private readonly closed: (piece: string) => boolean;

  constructor(closed: (piece: string) => boolean = isClosedPiece) {
    this.closed = closed;
  }

  /** The test for pieces of `body`: a closed piece's text, or null; reuses what was learnt while it only grew. */
  for(body: string): (start: number, end: number) => string | null {
    if (!body.startsWith(this.body)) {
      this.known.clear();
      this.progress = null;
    }
    this.body = body;
    return (start, end) => {
      const key = start + ":" + (end - start);
      let verdict = this.known.get(key);
      if (verdict === undefined) {
        const piece = own(body.slice(start, end));
        verdict = this.closed(piece) ? piece : false;
        this.known.set(key, verdict);
      }
      return verdict === false ? null : verdict;
    };
  }
}

// A piece cut from the paragraph shares the memory of that version of the whole text, and so does
// everything parsed from it that the rendering keeps (React keeps a settled piece's previous render
// too): every piece would keep a version of a long answer alive. Joining forces a copy of the
// piece's own characters.
function own(piece: string): string {
  return (" " + piece).slice(1);
}

const space = (c: string | undefined) => c === " " || c === "\n" || c === "\t" || c === "\r";

/** Where, at or after `from`, the paragraph may be cut: one space or line break between two words. */
function nextCut(body: string, from: number): number {
  for (let i = Math.max(from, 1); i < body.length - 1; i++) {
    const c = body[i];
    if ((c === " " || c === "\n") && !space(body[i - 1]) && !space(body[i + 1])) {
      blockishAt.lastIndex = i + 1;
      if (!blockishAt.test(body)) return i;
    }
  }
  return -1;
}

/**
 * How far splitting one paragraph got: the pieces settled so far, where the open rest starts, where
 * the next cut is looked for, and whether the rest is given up on (or the block is no paragraph).
 * Every one of these holds for any text that continues the one they were found in.
 */
interface Progress {
  pieces: Piece[];
  start: number;
  from: number;
  /** The start of the last line checked to be plain; it may still grow into something else. */
  lastLine: number;
  plain: boolean;
  done: boolean;
}

function trimmedEnd(block: string): string {
  let end = block.length;
  while (end > 0 && /\s/.test(block[end - 1]!)) end--;
  return end === block.length ? block : block.slice(0, end);
}

/**
 * The pieces of a block that is one plain paragraph, or null when the block is to be parsed whole
 * (anything else, or too short to be worth it). The pieces with their gaps give the block's text
 * without its trailing blank lines. While the block grows at its end (same `verdicts`), the work
 * goes on from where it stopped: a change costs the length of the last piece, not of the paragraph.
 */
export function splitParagraph(block: string, verdicts: PieceVerdicts = new PieceVerdicts()): Piece[] | null {
  const body = trimmedEnd(block);
  if (body.length < 2 * PIECE_MIN) return null;
  const settle = verdicts.for(body);
  const run: Progress = verdicts.progress ?? { pieces: [], start: 0, from: PIECE_MIN, lastLine: 0, plain: true, done: false };
  verdicts.progress = run;
  if (run.plain) {
    run.plain = plainLines(body, run.lastLine);
    run.lastLine = body.lastIndexOf("\n") + 1;
  }
  if (!run.plain) return null;
  while (!run.done) {
    const cut = nextCut(body, run.from);
    if (cut < 0) break;
    if (cut - run.start > PIECE_TRIES_MAX) {
      run.done = true;
      break;
    }
    const piece = settle(run.start, cut);
    if (piece !== null) {
      run.pieces.push({ text: piece, gap: body[cut]! });
      run.start = cut + 1;
      run.from = run.start + PIECE_MIN;
    } else {
      run.from = cut + PIECE_MIN;
    }
  }
  if (run.pieces.length === 0) return null;
  return [...run.pieces, { text: own(body.slice(run.start)), gap: "" }];
}

/** A list cut into pieces of whole items, each parsed on its own, and what its element carries. */
export interface ListPieces {
  ordered: boolean;
  /** The number of the first item of a numbered list. */
  start: number;
  /** Some item is a task, which marks the whole list. */
  tasks: boolean;
  pieces: string[];
}

const bulletItem = /^([-+*])( {1,4})\S/;
const numberedItem = /^(\d{1,9})([.)])( {1,4})\S/;
const thematicBreak = /^([-*_])[ \t]*(?:\1[ \t]*){2,}$/;
// A task's box is followed by a space or by the end of its line, and something must come after it.
const taskBox = /^(?:[-+*]|\d{1,9}[.)]) {1,4}\[[ xX]\](?:[ \t]+\S|[ \t]*$)/;

/**
 * The items of a block that is one tight list, in pieces of whole items, or null when the block is to
 * be parsed whole. Only a list whose every line is an item of its own kind at the margin or a line
 * indented into the item above is cut: such items parse alike on their own and in the list, where a
 * blank line (loose items), a line at the margin that continues or ends the list or a link
 * definition could change how another item reads. A growing list so costs one short parse per frame.
 */
export function splitList(block: string): ListPieces | null {
  const body = trimmedEnd(block);
  if (body.length < 2 * PIECE_MIN || /\r|\]:/.test(body)) return null;
  const first = bulletItem.exec(body) ?? numberedItem.exec(body);
  if (!first) return null;
  const ordered = first.length === 4;
  const item = ordered ? numberedItem : bulletItem;
  const kind = ordered ? first[2] : first[1];
  const pieces: string[] = [];
  let start = 0;
  let indent = 0;
  let tasks = false;
  for (let at = 0; at < body.length; ) {
    const end = body.indexOf("\n", at);
    const line = body.slice(at, end < 0 ? body.length : end);
    if (line[0] !== " ") {
      const m = item.exec(line);
      if (!m || (ordered ? m[2] : m[1]) !== kind || (!ordered && thematicBreak.test(line))) return null;
      indent = m[0].length - 1;
      // At the very end of the text a box with nothing after it is no task yet.
      tasks ||= taskBox.test(line) && (end >= 0 || /\][ \t]*\S/.test(line));
      if (at - start >= PIECE_MIN) {
        pieces.push(own(body.slice(start, at)));
        start = at;
      }
    } else if (line.length - line.trimStart().length < indent || line.trim() === "") {
      return null;
    }
    if (end < 0) break;
    at = end + 1;
  }
  if (pieces.length === 0) return null;
  pieces.push(own(body.slice(start)));
  return { ordered, start: ordered ? Number(first[1]) : 1, tasks, pieces };
}

/** A table cut into pieces of whole rows, each parsed under the table's head on its own. */
export interface TablePieces {
  /** The head and delimiter rows. */
  head: string;
  /** Each piece's rows under the head, so that each parses as the table would read its rows. */
  pieces: string[];
}

const delimiterRow = /^\|(?:[ \t]*:?-+:?[ \t]*\|)+[ \t]*$/;

/**
 * The rows of a block that is one table in pieces of whole rows, or null when the block is to be
 * parsed whole. Only a table whose head and delimiter rows start and end with a pipe, whose head
 * holds no escape (so its pipes count its columns) and whose every row starts with a
 * pipe is cut: each row then reads alike under the head on its own and in the whole table.
 */
export function splitTable(block: string): TablePieces | null {
  const body = trimmedEnd(block);
  if (body.length < 2 * PIECE_MIN || /\r|\]:/.test(body)) return null;
  const headEnd = body.indexOf("\n");
  const rowsStart = headEnd < 0 ? -1 : body.indexOf("\n", headEnd + 1);
  if (rowsStart < 0) return null;
  const headLine = body.slice(0, headEnd).trimEnd();
  const delimiter = body.slice(headEnd + 1, rowsStart);
  if (!headLine.startsWith("|") || !headLine.endsWith("|") || headLine.includes("\\") || !delimiterRow.test(delimiter)) return null;
  if (headLine.split("|").length !== delimiter.trimEnd().split("|").length) return null;
  const head = own(body.slice(0, rowsStart));
  const pieces: string[] = [];
  let start = rowsStart + 1;
  for (let at = start; at < body.length; ) {
    if (body[at] !== "|") return null;
    if (at - start >= PIECE_MIN) {
      pieces.push(own(head + "\n" + body.slice(start, at)));
      start = at;
    }
    const end = body.indexOf("\n", at);
    if (end < 0) break;
    at = end + 1;
  }
  if (pieces.length === 0) return null;
  pieces.push(own(head + "\n" + body.slice(start)));
  return { head, pieces };
}

/** A fenced code block read without the parser: its language and its text in pieces of lines. */
export interface FencePieces {
  lang: string | null;
  pieces: string[];
}

const fenceLine = /^(`{3,}|~{3,})([^\n]*)$/;

/**
 * A block that is one fenced code block opened at the start of a line (closed by its last line, or
 * still open), read directly: its content is the lines as they stand, so no parse is needed while
 * a long one streams. Null for anything else, or anything a parse could read differently.
 */
export function splitFence(block: string): FencePieces | null {
  // Most blocks are no fence: the first line tells, without splitting all of them.
  const firstEnd = block.indexOf("\n");
  if (!fenceLine.test(firstEnd < 0 ? block : block.slice(0, firstEnd))) return null;
  if (block.includes("\r")) return null;
  const lines = block.split("\n");
  const open = fenceLine.exec(lines[0]);
  if (!open) return null;
  const fence = open[1];
  const info = open[2].trim();
  if (/[\\&]/.test(info) || (fence[0] === "`" && info.includes("`"))) return null;
  let end = lines.length;
  while (end > 1 && lines[end - 1].trim() === "") end--;
  const last = lines[end - 1];
  const closing = end > 1 && new RegExp("^ {0,3}" + (fence[0] === "`" ? "`" : "~") + "{" + fence.length + ",}[ \t]*$").test(last);
  let content: string[];
  if (closing) {
    content = lines.slice(1, end - 1);
    // Anything inside that would close the fence earlier leaves it to the parser.
    if (content.some((l) => l.trim().startsWith(fence[0].repeat(fence.length)) && /^ {0,3}[`~]+[ \t]*$/.test(l))) return null;
  } else {
    if (lines.slice(1).some((l) => /^ {0,3}(`{3,}|~{3,})[ \t]*$/.test(l) && l.trim()[0] === fence[0] && l.trim().length >= fence.length)) return null;
    content = lines.slice(1, lines[lines.length - 1] === "" ? -1 : undefined);
  }
  const value = content.join("\n");
  const text = value ? value + "\n" : "";
  const pieces: string[] = [];
  let start = 0;
  while (text.length - start > 2 * PIECE_MIN) {
    const cut = text.indexOf("\n", start + PIECE_MIN);
    if (cut < 0 || cut === text.length - 1) break;
    pieces.push(text.slice(start, cut + 1));
    start = cut + 1;
  }
  pieces.push(text.slice(start));
  return { lang: info === "" ? null : info.split(/[ \t]/)[0], pieces };
}
