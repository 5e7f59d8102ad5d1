// What the diff view and the code viewer share: opening a file in the IDE through the host's path
// and the window's command, and turning the page's selection over virtualised rows into the text of
// those rows. Page's loop.
import { invoke } from "../../desktop/bridge";
import type { HostPlatform } from "../../host/platform";

/** Opens a project file in the IDE at `line`; the host names the absolute path, never the page. */
export async function openInIde(platform: HostPlatform, projectId: string, path: string, line?: number): Promise<void> {
  const { path: absolute } = await platform.fs.resolve(projectId, path);
  await invoke("open_in_ide", line !== undefined ? { path: absolute, line } : { path: absolute });
}

interface Point {
  row: number;
  offset: number;
}

// Where a selection end falls: the row and the offset inside the row's code text.
function pointOf(node: Node, offset: number): Point | null {
  const el = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
  const row = el?.closest("[data-row]");
  if (!row) return null;
  const code = row.querySelector(".nv-ev-code");
  if (!code) return { row: Number(row.getAttribute("data-row")), offset: 0 };
  const range = document.createRange();
  range.selectNodeContents(code);
  if (!code.contains(node)) {
    // Before the code (the marker or the number): the start; after it: the end.
    const before = code.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_PRECEDING;
    return { row: Number(row.getAttribute("data-row")), offset: before ? 0 : (code.textContent ?? "").length };
  }
  range.setEnd(node, offset);
  return { row: Number(row.getAttribute("data-row")), offset: range.toString().length };
}

/**
 * The selected rows' text: full lines as `lines` holds them (with a diff's marker), the first and
 * last cut at the selection; `prefix(i)` is how many leading characters of line i are not code text.
 * An end outside the rendered rows is completed to the nearest rendered row. Null when the
 * selection is not in `container`.
 */
export function selectedText(lines: string[], container: HTMLElement | null, prefix: (i: number) => number = () => 0): string | null {
  const sel = window.getSelection();
  if (!container || !sel || sel.isCollapsed || sel.rangeCount === 0) return null;
  const range = sel.getRangeAt(0);
  if (!container.contains(range.commonAncestorContainer) && !range.intersectsNode(container)) return null;
  const rendered = [...container.querySelectorAll("[data-row]")].map((r) => Number(r.getAttribute("data-row")));
  if (rendered.length === 0) return null;
  const lo = Math.min(...rendered);
  const hi = Math.max(...rendered);
  const start = (container.contains(range.startContainer) && pointOf(range.startContainer, range.startOffset)) || { row: lo, offset: 0 };
  const end = (container.contains(range.endContainer) && pointOf(range.endContainer, range.endOffset)) || { row: hi, offset: Infinity };
  const out: string[] = [];
  for (let i = start.row; i <= end.row; i++) {
    const line = lines[i] ?? "";
    const p = prefix(i);
    let from = 0;
    let to = line.length;
    if (i === end.row && end.offset !== Infinity) to = p + end.offset;
    if (i === start.row && start.offset > 0) from = p + start.offset;
    out.push(line.slice(from, to));
  }
  return out.join("\n");
}
