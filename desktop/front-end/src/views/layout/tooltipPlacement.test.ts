import { describe, expect, it } from "vitest";
import { placeTooltip, type Rect } from "./tooltipPlacement";

const view = { width: 1000, height: 600 };
const box = (left: number, top: number, width: number, height: number): Rect => ({ left, top, right: left + width, bottom: top + height });

describe("placeTooltip", () => {
  it.each([
    // anchor, tooltip size, expected
    { name: "below, left edges aligned", anchor: box(100, 50, 40, 20), size: { width: 120, height: 30 }, want: { left: 100, top: 76, side: "below" } },
    { name: "right edges aligned when the left edge would run out of the window", anchor: box(900, 50, 80, 20), size: { width: 200, height: 30 }, want: { left: 780, top: 76, side: "below" } },
    { name: "pushed 8 px inside when neither edge fits", anchor: box(970, 50, 28, 20), size: { width: 300, height: 30 }, want: { left: 692, top: 76, side: "below" } },
    { name: "kept 8 px from the left", anchor: box(2, 50, 20, 20), size: { width: 300, height: 30 }, want: { left: 8, top: 76, side: "below" } },
    { name: "above when it would end within 8 px of the bottom", anchor: box(100, 540, 40, 20), size: { width: 120, height: 40 }, want: { left: 100, top: 494, side: "above" } },
    { name: "below when it ends exactly 8 px above the bottom", anchor: box(100, 500, 40, 20), size: { width: 120, height: 66 }, want: { left: 100, top: 526, side: "below" } },
    { name: "above and clamped to the top when the window is short", anchor: box(100, 20, 40, 20), size: { width: 120, height: 580 }, want: { left: 100, top: 8, side: "above" } },
    { name: "wider than the window starts at the left edge", anchor: box(500, 50, 40, 20), size: { width: 1200, height: 30 }, want: { left: 8, top: 76, side: "below" } },
  ])("$name", ({ anchor, size, want }) => {
    expect(placeTooltip(anchor, size, view)).toEqual(want);
  });

  it("divides by the text zoom, from page units to the tooltip's own", () => {
    // At 125 % the same page position needs smaller style figures.
    expect(placeTooltip(box(900, 50, 80, 20), { width: 200, height: 30 }, view, 1.25)).toEqual({ left: 780 / 1.25, top: 76 / 1.25, side: "below" });
    expect(placeTooltip(box(100, 50, 40, 20), { width: 120, height: 30 }, view, 0)).toEqual({ left: 100, top: 76, side: "below" });
  });
});
