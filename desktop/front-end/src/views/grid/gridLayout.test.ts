// The grid packer, the project screen's columns, tracks, spans and drop positions.
import { describe, expect, it } from "vitest";
import { appPanelSpan, gridLayout, moveTo, pack, projectColumns, tracks } from "./gridLayout";

const one = { cols: 1, rows: 1 };

describe("the grid packer", () => {
  it("lays four single panels side by side in a wide window", () => {
    const p = gridLayout([one, one, one, one], 1600, 900);
    expect([p.cols, p.rows]).toEqual([4, 1]);
    expect(p.cells.map((c) => [c.col, c.row])).toEqual([[0, 0], [1, 0], [2, 0], [3, 0]]);
  });

  it("cuts a 2 × 2 panel to the room of a one-column window", () => {
    const p = gridLayout([{ cols: 2, rows: 2 }], 500, 1600);
    expect(p.cols).toBe(1);
    expect(p.roomRows).toBe(2);
    expect(p.cells[0]).toEqual({ col: 0, row: 0, cols: 1, rows: 2 });
  });

  it.each([
    // width, height, spans, columns, rows
    [1200, 800, [one], 1, 1],
    [1200, 800, [one, one, one], 3, 1],
    [800, 800, [one, one, one], 2, 2],
    [1600, 900, [{ cols: 2, rows: 1 }, one, one], 4, 1],
    [1600, 900, [{ cols: 2, rows: 2 }, one, one], 3, 2],
    [300, 800, [one, one], 1, 2],
  ])("%i × %i", (w, h, spans, cols, rows) => {
    const p = gridLayout(spans, w, h);
    expect([p.cols, p.rows]).toEqual([cols, rows]);
  });

  it("places each panel at the first free spot where it fits", () => {
    const p = pack([one, { cols: 2, rows: 2 }, one, one], 3, 1);
    expect(p.cells).toEqual([
      { col: 0, row: 0, cols: 1, rows: 1 }, { col: 1, row: 0, cols: 2, rows: 2 },
      { col: 0, row: 1, cols: 1, rows: 1 }, { col: 0, row: 2, cols: 1, rows: 1 },
    ]);
  });
});

describe("the project screen", () => {
  it.each([[1, 1600, 900, 1, 1], [4, 1600, 900, 4, 1], [5, 1600, 900, 3, 2], [3, 500, 900, 1, 3], [6, 1200, 900, 3, 2]])(
    "%i panels in %i × %i", (n, w, h, cols, rows) => expect(projectColumns(n, w, h)).toEqual({ cols, rows }),
  );
});

describe("tracks and spans", () => {
  it("gives equal whole-pixel tracks with the rest in the last", () => {
    expect(tracks(1001, 3)).toEqual([{ start: 0, size: 328 }, { start: 336, size: 328 }, { start: 672, size: 329 }]);
  });

  // More tracks than fit: each at its least (or at nothing), one after another past the size, where
  // the gaps alone once gave tracks of negative size and a last one of thousands of pixels.
  it.each([
    [701, 60, 160, 160, 160],
    [701, 300, 160, 160, 160],
    [701, 4, 160, 169, 170],
    [20, 5, 0, 0, 0],
  ])("lays %i px into %i tracks of at least %i px: each %i, the last %i", (size, count, least, each, last) => {
    const t = tracks(size, count, least);
    expect(t.slice(0, -1).every((x) => x.size === each)).toBe(true);
    expect(t.at(-1)!.size).toBe(last);
    expect(t.every((x, i) => i === 0 || x.start === t[i - 1]!.start + t[i - 1]!.size + 8)).toBe(true);
  });

  it("takes the panel's span, then the setting, then the app's, then one cell", () => {
    expect(appPanelSpan({ cols: 2, rows: 1 }, { cols: 3, rows: 3 }, null).source).toBe("panel");
    expect(appPanelSpan({ cols: 5, rows: 1 }, { cols: 3, rows: 3 }, null)).toMatchObject({ span: { cols: 3, rows: 3 }, source: "settings" });
    expect(appPanelSpan(undefined, { cols: 0, rows: 1 }, { cols: 2, rows: 2 })).toMatchObject({ source: "app" });
    expect(appPanelSpan(undefined, undefined, { cols: 1.5, rows: 2 })).toMatchObject({ span: one, source: "default" });
  });

  it("moves a dragged key before or after its target, or to the end", () => {
    expect(moveTo(["a", "b", "c"], "a", "c", true)).toEqual(["b", "c", "a"]);
    expect(moveTo(["a", "b", "c"], "c", "a", false)).toEqual(["c", "a", "b"]);
    expect(moveTo(["a", "b"], "new", null, false)).toEqual(["a", "b", "new"]);
    expect(moveTo(["a", "b"], "a", "a", true)).toEqual(["a", "b"]);
  });
});
