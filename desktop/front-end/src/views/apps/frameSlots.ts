// Rules of the frame layer that need no page: which pinned views keep a frame, where a frame goes
// over its slot, and which frame a panel drag dims. Pure code; runs on the page's loop.
import type { GridPanel } from "../../protocol/projectRecords";
import { appKey, type PinnedView } from "../../store/appViewTypes";

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** How a frame shows: filling the app's own screen, over a panel's slot, or alive out of sight. */
export type FrameMode = "full" | "slot" | "hidden";

/**
 * The views whose frames the layer keeps, in a fixed order (by key). The order matters: the layer
 * never moves an existing frame element among its siblings, because moving an iframe reloads it.
 * A grid view whose panel left the grid has been released, so it keeps no frame.
 */
export function keptViews(views: readonly PinnedView[], grid: readonly GridPanel[]): PinnedView[] {
  const onGrid = new Set(grid.flatMap((p) => (p.kind === "app" ? ["grid:" + appKey(p.projectId, p.appId)] : [])));
  return views
    .filter((v) => !v.key.startsWith("grid:") || onGrid.has(v.key))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

/**
 * The zoom between page pixels (element boxes) and the layer's own CSS pixels, measured on the
 * layer; the text zoom while the layer has no size yet.
 */
export function layerZoom(pageWidth: number, cssWidth: number, textZoom: number): number {
  if (pageWidth > 0 && cssWidth > 0) return pageWidth / cssWidth;
  return textZoom > 0 && Number.isFinite(textZoom) ? textZoom : 1;
}

/** The slot's box relative to the layer, divided by the zoom: where the frame goes in the layer. */
export function boxOver(slot: Box, layer: Box, zoom: number): Box {
  return {
    left: (slot.left - layer.left) / zoom,
    top: (slot.top - layer.top) / zoom,
    width: slot.width / zoom,
    height: slot.height / zoom,
  };
}

/**
 * What of a slot the scrolled screen it sits in cuts off, as a clip path for its frame in the layer's
 * pixels, or "" when the slot shows whole (or sits in no such screen). The frame lies in a layer over
 * the screen, so the screen's own clipping does not reach it: a panel scrolled under the screen's
 * edge would otherwise still show its frame over what is beside the screen.
 */
export function clipOver(slot: Box, view: Box | null, zoom: number): string {
  if (!view) return "";
  const cut = (n: number) => Math.max(0, n) / zoom;
  const top = cut(view.top - slot.top);
  const right = cut(slot.left + slot.width - (view.left + view.width));
  const bottom = cut(slot.top + slot.height - (view.top + view.height));
  const left = cut(view.left - slot.left);
  return top || right || bottom || left ? `inset(${top}px ${right}px ${bottom}px ${left}px)` : "";
}

/** Whether the panel being dragged (a panel key, "app:<app key>" for apps) shows this view. */
export function draggedView(viewKey: string, dragged: string | null): boolean {
  return dragged !== null && dragged === "app:" + (viewKey.startsWith("grid:") ? viewKey.slice(5) : viewKey);
}
