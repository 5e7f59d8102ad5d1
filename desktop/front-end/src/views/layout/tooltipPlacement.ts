// Where a tooltip stands next to its anchor: below it, or above when it would end near the bottom,
// aligned to the anchor's left edge, or its right edge when that keeps it in the window, and never
// closer than 8 px to the window's edges. Pure; the tooltip layer measures and applies it.

/** Keep this far inside the window. */
export const tooltipEdge = 8;
/** Between the anchor and the tooltip. */
export const tooltipGap = 6;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  side: "below" | "above";
}

const clamp = (v: number, low: number, high: number) => Math.max(low, Math.min(v, high));

/**
 * `anchor`, `size` and `view` are in page units (what the window shows); the result is in the
 * units of the tooltip's own style, which the text zoom scales, so it is divided by `zoom`.
 */
export function placeTooltip(anchor: Rect, size: { width: number; height: number }, view: { width: number; height: number }, zoom = 1): Placement {
  let top = anchor.bottom + tooltipGap;
  let side: Placement["side"] = "below";
  if (top + size.height > view.height - tooltipEdge) {
    top = anchor.top - tooltipGap - size.height;
    side = "above";
  }
  top = clamp(top, tooltipEdge, view.height - tooltipEdge - size.height);
  let left = anchor.left;
  if (left + size.width > view.width - tooltipEdge) left = anchor.right - size.width;
  left = clamp(left, tooltipEdge, view.width - tooltipEdge - size.width);
  // A tooltip wider or taller than the window starts at the edge rather than off the window.
  top = Math.max(tooltipEdge, top);
  left = Math.max(tooltipEdge, left);
  const z = zoom > 0 && Number.isFinite(zoom) ? zoom : 1;
  return { left: left / z, top: top / z, side };
}
