// Layout of the grid and the project screen: how many columns, where each panel goes, the tracks in
// pixels, and which span an app panel takes. Pure code; runs on the page's loop.
import type { PanelSpan } from "../../protocol/projectRecords";
import { keptSessions, sameOn } from "../../store/keptSelectors";

export const TRACK_MIN_WIDTH = 380;
export const ROW_HEIGHT = 1520;
export const GAP = 8;
/**
 * The least height of a row of panels on the grid or a project screen, in CSS pixels: room for a
 * panel's header, a few lines of its conversation and the folded message box. A screen with more rows
 * than fit at that height scrolls instead of squeezing them.
 */
export const PANEL_MIN_HEIGHT = 160;

export interface Cell {
  col: number;
  row: number;
  cols: number;
  rows: number;
}

export interface Packing {
  cols: number;
  rows: number;
  /** Rows of the room: what a panel's span is cut to. */
  roomRows: number;
  cells: Cell[];
}

export function wantedRows(height: number): number {
  return Math.floor(height / ROW_HEIGHT) + 1;
}

export function isSpan(value: unknown): value is PanelSpan {
  const v = value as { cols?: unknown; rows?: unknown } | null;
  const ok = (n: unknown) => typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 4;
  return v !== null && typeof v === "object" && ok(v.cols) && ok(v.rows);
}

/** Panels packed in order into c columns, each at the first position from the top left where it fits. */
export function pack(spans: PanelSpan[], cols: number, wanted: number): Packing {
  const roomRows = Math.max(cols, wanted);
  const taken: boolean[][] = [];
  const free = (r: number, c: number) => !taken[r]?.[c];
  const cells: Cell[] = [];
  let used = 0;
  for (const span of spans) {
    const w = Math.min(span.cols, cols);
    const h = Math.min(span.rows, roomRows);
    let placed: Cell | null = null;
    for (let r = 0; placed === null; r++) {
      for (let c = 0; c + w <= cols && placed === null; c++) {
        let fits = true;
        for (let dr = 0; dr < h && fits; dr++) for (let dc = 0; dc < w && fits; dc++) fits = free(r + dr, c + dc);
        if (fits) placed = { col: c, row: r, cols: w, rows: h };
      }
    }
    for (let dr = 0; dr < placed.rows; dr++) {
      const line = (taken[placed.row + dr] ??= []);
      for (let dc = 0; dc < placed.cols; dc++) line[placed.col + dc] = true;
    }
    used = Math.max(used, placed.row + placed.rows);
    cells.push(placed);
  }
  return { cols, rows: used, roomRows, cells };
}

/**
 * The grid's packing for a container of width × height page pixels. Among the column counts whose
 * rows stay within bounds, the least empty area wins; on a tie the one with fewer rows, then the
 * first, so a wide window lays equal panels side by side.
 */
export function gridLayout(spans: PanelSpan[], width: number, height: number): Packing {
  const wanted = wantedRows(height);
  const widest = Math.min(spans.reduce((n, s) => n + s.cols, 0), Math.max(1, Math.floor(width / TRACK_MIN_WIDTH)));
  let best: Packing | null = null;
  let bestEmpty = Infinity;
  for (let c = 1; c <= widest; c++) {
    const p = pack(spans, c, wanted);
    if (p.rows < wanted || p.rows > Math.max(c, wanted)) continue;
    const covered = p.cells.reduce((n, cell) => n + cell.cols * cell.rows, 0);
    const empty = c * p.rows - covered;
    if (empty < bestEmpty || (empty === bestEmpty && best !== null && p.rows < best.rows)) {
      best = p;
      bestEmpty = empty;
    }
  }
  return best ?? pack(spans, Math.max(1, widest), wanted);
}

/** The project screen's columns for n equal panels; ties as in the grid. */
export function projectColumns(n: number, width: number, height: number): { cols: number; rows: number } {
  if (n <= 1) return { cols: 1, rows: 1 };
  const wanted = wantedRows(height);
  const widest = Math.min(n, Math.max(1, Math.floor(width / TRACK_MIN_WIDTH)));
  let best: { cols: number; rows: number } | null = null;
  for (let c = 1; c <= widest; c++) {
    const rows = Math.ceil(n / c);
    if (rows < wanted || rows > Math.max(c, wanted)) continue;
    if (!best || c * rows < best.cols * best.rows || (c * rows === best.cols * best.rows && rows < best.rows)) best = { cols: c, rows };
  }
  return best ?? { cols: widest, rows: Math.ceil(n / widest) };
}

/**
 * Equal tracks with gaps: each but the last rounded down to whole pixels, the last taking the rest.
 * A track is never smaller than `least` (nor than nothing): when they do not fit in `size`, they
 * run past it, and the screen scrolls.
 */
export function tracks(size: number, count: number, least = 0): { start: number; size: number }[] {
  const each = Math.max(least, 0, (size - GAP * (count - 1)) / count);
  const whole = Math.max(size, Math.floor(each) * count + GAP * (count - 1));
  const out: { start: number; size: number }[] = [];
  let at = 0;
  for (let i = 0; i < count; i++) {
    const s = i === count - 1 ? Math.max(0, whole - at) : Math.floor(each);
    out.push({ start: at, size: s });
    at += s + GAP;
  }
  return out;
}

/** Whether tracks run past `size`: the screen laid out with them scrolls. */
export function runsPast(laid: { start: number; size: number }[], size: number): boolean {
  const last = laid[laid.length - 1];
  return last !== undefined && last.start + last.size > size;
}

/** A cell's box in the container, in the container's pixels. */
export function cellBox(cell: Cell, cols: { start: number; size: number }[], rows: { start: number; size: number }[]) {
  const first = cols[cell.col]!;
  const last = cols[cell.col + cell.cols - 1]!;
  const top = rows[cell.row]!;
  const bottom = rows[cell.row + cell.rows - 1]!;
  return { left: first.start, top: top.start, width: last.start + last.size - first.start, height: bottom.start + bottom.size - top.start };
}

export type SpanSource = "panel" | "settings" | "app" | "default";
export const spanSourceLabel: Record<Exclude<SpanSource, "panel">, string> = {
  settings: "from Settings",
  app: "as the app recommends",
  default: "one cell",
};

/** An app panel's span, first found: its own, the user's setting, the app's recommendation, 1 × 1. */
export function appPanelSpan(own: unknown, setting: unknown, recommended: unknown): { span: PanelSpan; source: SpanSource; fallback: { span: PanelSpan; source: Exclude<SpanSource, "panel"> } } {
  const fallback: { span: PanelSpan; source: Exclude<SpanSource, "panel"> } = isSpan(setting)
    ? { span: setting, source: "settings" }
    : isSpan(recommended) ? { span: recommended, source: "app" } : { span: { cols: 1, rows: 1 }, source: "default" };
  return isSpan(own) ? { span: own, source: "panel", fallback } : { ...fallback, fallback };
}

export const spanText = (s: PanelSpan) => s.cols + " × " + s.rows;
export const spanButton = (s: PanelSpan) => s.cols + "×" + s.rows;

/** Where a dragged panel goes among `keys` when dropped on `target`: before it, or after it. */
export function moveTo(keys: string[], moving: string, target: string | null, after: boolean): string[] {
  const rest = keys.filter((k) => k !== moving);
  if (target === null || target === moving) return target === moving ? keys : [...rest, moving];
  const at = rest.indexOf(target);
  if (at < 0) return [...rest, moving];
  rest.splice(after ? at + 1 : at, 0, moving);
  return rest;
}

/**
 * The sessions for the project screen, kept while each one's panel and chip stay as drawn: which
 * project it is in, whether it is the orchestrator or nested, and its name. One per mounted screen.
 */
export function projectScreenSessions() {
  return keptSessions(sameOn(["projectId", "kind", "parentSessionId", "name"]));
}
