// Pure rules of the Git and History views: commit graph lanes, relative times, the commit line,
// diff line kinds, and which file line a diff row stands for. Runs on the page's loop.
import type { z } from "zod";
import type { GitBranch as GitBranchRecord, GitCommit as GitCommitRecord, GitFileStatus as GitFileStatusRecord } from "../../protocol/projectRecords";

export type GitCommit = z.infer<typeof GitCommitRecord>;
export type GitBranch = z.infer<typeof GitBranchRecord>;
export type GitFileStatus = z.infer<typeof GitFileStatusRecord>;

export interface LaneRow {
  lane: number;
  above: number[];
  below: number[];
  edges: number[];
}

/** Lanes of the commit graph over the listed commits, newest first. */
export function commitLanes(commits: Pick<GitCommit, "sha" | "parents">[]): { rows: LaneRow[]; lanes: number } {
  const slots: (string | null)[] = [];
  const seen = new Set<string>();
  let widest = 0;
  const occupied = () => slots.flatMap((s, i) => (s !== null ? [i] : []));
  const freeSlot = () => {
    const at = slots.indexOf(null);
    if (at >= 0) return at;
    slots.push(null);
    return slots.length - 1;
  };
  const rows = commits.map((c) => {
    const above = occupied();
    let lane = slots.indexOf(c.sha);
    if (lane < 0) lane = freeSlot();
    for (let i = 0; i < slots.length; i++) if (slots[i] === c.sha) slots[i] = null;
    seen.add(c.sha);
    const edges = new Set<number>();
    c.parents.forEach((p, n) => {
      if (seen.has(p)) return;
      const holding = slots.indexOf(p);
      if (holding >= 0) edges.add(holding);
      else if (n === 0) {
        slots[lane] = p;
        edges.add(lane);
      } else {
        const at = freeSlot();
        slots[at] = p;
        edges.add(at);
      }
    });
    const below = occupied();
    widest = Math.max(widest, lane, ...above, ...below, ...edges);
    return { lane, above, below, edges: [...edges] };
  });
  return { rows, lanes: commits.length === 0 ? 0 : widest + 1 };
}

export function relativeTime(when: number, now: number): string {
  const s = Math.max(0, Math.floor((now - when) / 1000));
  if (s < 60) return "just now";
  const m = Math.floor(s / 60);
  if (m < 60) return m + "m ago";
  const h = Math.floor(m / 60);
  if (h < 24) return h + "h ago";
  const d = Math.floor(h / 24);
  if (d < 30) return d + "d ago";
  return Math.floor(d / 30) + "mo ago";
}

/** The second line of a History row. */
export function commitLine(c: GitCommit, now: number, manyAuthors: boolean): string {
  const parts = [c.shortSha, relativeTime(c.when, now)];
  if (manyAuthors) parts.push(c.author);
  if (c.parents.length > 1) parts.push("merge");
  if (c.sessionName) parts.push(c.sessionName);
  return parts.join(" · ");
}

export type DiffKind = "file" | "add" | "del" | "hunk" | "context";
export interface DiffRow {
  kind: DiffKind;
  text: string;
  /** The file the row belongs to (the new path), when known. */
  file: string | null;
  /** The new file's line for this row, when it has one. */
  line: number | null;
}

function headerPaths(line: string): { from: string; to: string } | null {
  const m = /^diff --git a\/(.*) b\/(.*)$/.exec(line);
  return m ? { from: m[1]!, to: m[2]! } : null;
}

/** What a "diff --git" header shows: the path, or the old and new one when they differ. */
export function fileHeaderText(line: string): string {
  const p = headerPaths(line);
  if (!p) return line.slice("diff --git ".length);
  return p.from === p.to ? p.to : p.from + " → " + p.to;
}

export function classifyDiffLine(line: string): DiffKind {
  if (line.startsWith("diff --git ")) return "file";
  if (line.startsWith("+") && !line.startsWith("+++")) return "add";
  if (line.startsWith("-") && !line.startsWith("---")) return "del";
  if (line.startsWith("@@")) return "hunk";
  return "context";
}

/** The rows of a diff, each with its file and the new file's line it corresponds to. */
export function diffRows(diff: string): DiffRow[] {
  const lines = diff.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  let file: string | null = null;
  let next: number | null = null;
  let inHunk = false;
  return lines.map((text) => {
    const kind = classifyDiffLine(text);
    if (kind === "file") {
      file = headerPaths(text)?.to ?? null;
      next = null;
      inHunk = false;
      return { kind, text, file, line: null };
    }
    if (kind === "hunk") {
      const m = /\+(\d+)/.exec(text);
      next = m ? Number(m[1]) : null;
      inHunk = true;
      return { kind, text, file, line: next };
    }
    if (!inHunk || next === null) return { kind, text, file, line: null };
    if (kind === "del") return { kind, text, file, line: next };
    if (text.startsWith("\\")) return { kind, text, file, line: null };
    const line = next;
    next += 1;
    return { kind, text, file, line };
  });
}

// Control characters are what this finds, to show them escaped.
// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/g;
const NAMED_ESCAPES: Record<string, string> = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

/**
 * A file name or path as the user can read it: control characters (a newline, an escape) written
 * as backslash escapes, so such a name neither breaks the row nor passes for another name.
 */
export function visiblePath(path: string): string {
  return path.replace(CONTROL_CHARS, (c) => NAMED_ESCAPES[c] ?? "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0"));
}
