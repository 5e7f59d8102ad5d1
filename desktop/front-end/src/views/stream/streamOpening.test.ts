import { describe, expect, it } from "vitest";
import type { TimelineItem } from "../../store/timelineItems";
import { openingOffset, ROW_ESTIMATE } from "./Stream";

const items = (n: number): TimelineItem[] => Array.from({ length: n }, (_, i) => ({ kind: "assistant", seq: 1000 + i, storedSeq: 1000 + i, text: "row " + i }));

describe("where an opening list starts before rows are measured", () => {
  it.each([
    ["the end of a long list, less the view", 100, undefined, 800, 100 * ROW_ESTIMATE - 800],
    ["the top of a list shorter than the view", 5, undefined, 800, 0],
    ["the saved place: its row's estimated start plus the offset into it", 100, { seq: 1040, offset: 12 }, 800, 40 * ROW_ESTIMATE + 12],
    ["the end when the saved row is no longer held", 100, { seq: 7, offset: 12 }, 800, 100 * ROW_ESTIMATE - 800],
    ["an empty list", 0, undefined, 800, 0],
  ])("%s", (_what, n, anchor, view, want) => {
    expect(openingOffset(items(n), anchor, view)).toBe(want);
  });
});
