import { describe, expect, it } from "vitest";
import type { GridPanel } from "../../protocol/projectRecords";
import type { PinnedView } from "../../store/appViewTypes";
import { boxOver, clipOver, draggedView, keptViews, layerZoom } from "./frameSlots";

const view = (key: string): PinnedView => ({
  key, projectId: key.includes("p1") ? "p1" : null, appId: key.split("/")[1]!, phase: "open", instanceId: "v1",
  toolInput: null, toolResult: null, error: null, codeStamp: null, stale: false, updatedAt: null,
});

describe("keptViews", () => {
  it("keeps every own view and the grid views still on the grid, ordered by key whatever the store's order", () => {
    const views = ["grid:p1/board", "p1/board", "grid:_user/notes", "_user/notes", "grid:p1/gone"].map(view);
    const grid: GridPanel[] = [
      { kind: "session", sessionId: "s1" },
      { kind: "app", projectId: "p1", appId: "board" },
      { kind: "app", projectId: null, appId: "notes" },
    ];
    expect(keptViews(views, grid).map((v) => v.key)).toEqual(["_user/notes", "grid:_user/notes", "grid:p1/board", "p1/board"]);
    expect(keptViews(views, []).map((v) => v.key)).toEqual(["_user/notes", "p1/board"]);
  });

  it("keeps the relative order of the views it had when one is added or removed", () => {
    const grid: GridPanel[] = [{ kind: "app", projectId: "p1", appId: "b" }, { kind: "app", projectId: "p1", appId: "d" }];
    const before = keptViews(["p1/d", "grid:p1/d", "p1/b"].map(view), grid).map((v) => v.key);
    const after = keptViews(["p1/d", "grid:p1/d", "p1/b", "grid:p1/b", "p1/a"].map(view), grid).map((v) => v.key);
    expect(after.filter((k) => before.includes(k))).toEqual(before);
  });
});

describe("placing a frame over its slot", () => {
  it.each([
    { name: "no zoom", slot: { left: 300, top: 120, width: 400, height: 250 }, layer: { left: 200, top: 40, width: 1000, height: 700 }, zoom: 1, box: { left: 100, top: 80, width: 400, height: 250 } },
    { name: "text zoom 1.25", slot: { left: 325, top: 150, width: 500, height: 250 }, layer: { left: 200, top: 50, width: 1250, height: 875 }, zoom: 1.25, box: { left: 100, top: 80, width: 400, height: 200 } },
    { name: "a slot above the layer's top", slot: { left: 200, top: 0, width: 90, height: 45 }, layer: { left: 200, top: 90, width: 900, height: 450 }, zoom: 0.9, box: { left: 0, top: -100, width: 100, height: 50 } },
  ])("$name", ({ slot, layer, zoom, box }) => {
    const got = boxOver(slot, layer, zoom);
    for (const k of ["left", "top", "width", "height"] as const) expect(got[k]).toBeCloseTo(box[k], 6);
  });

  it.each([
    { name: "whole in view", slot: { left: 10, top: 100, width: 400, height: 200 }, view: { left: 0, top: 50, width: 800, height: 600 }, zoom: 1, clip: "" },
    { name: "in no scrolled screen", slot: { left: 10, top: -100, width: 400, height: 200 }, view: null, zoom: 1, clip: "" },
    { name: "scrolled partly above the top", slot: { left: 10, top: 0, width: 400, height: 200 }, view: { left: 0, top: 50, width: 800, height: 600 }, zoom: 1, clip: "inset(50px 0px 0px 0px)" },
    { name: "partly below the bottom, text zoom 1.25", slot: { left: 10, top: 500, width: 400, height: 250 }, view: { left: 0, top: 50, width: 800, height: 600 }, zoom: 1.25, clip: "inset(0px 0px 80px 0px)" },
    { name: "wholly below", slot: { left: 10, top: 900, width: 400, height: 200 }, view: { left: 0, top: 50, width: 800, height: 600 }, zoom: 1, clip: "inset(0px 0px 450px 0px)" },
  ])("clips a frame $name: $clip", ({ slot, view, zoom, clip }) => {
    expect(clipOver(slot, view, zoom)).toBe(clip);
  });

  it.each([
    { page: 1250, css: 1000, text: 1.25, zoom: 1.25 },
    { page: 1000, css: 1000, text: 1.25, zoom: 1 },
    { page: 0, css: 0, text: 1.1, zoom: 1.1 },
    { page: 0, css: 0, text: 0, zoom: 1 },
    { page: 0, css: 0, text: Number.NaN, zoom: 1 },
  ])("zoom measured from $page page px over $css css px (text zoom $text) is $zoom", ({ page, css, text, zoom }) => {
    expect(layerZoom(page, css, text)).toBe(zoom);
  });
});

describe("draggedView", () => {
  it.each([
    { view: "grid:p1/board", dragged: "app:p1/board", dims: true },
    { view: "p1/board", dragged: "app:p1/board", dims: true },
    { view: "grid:_user/notes", dragged: "app:_user/notes", dims: true },
    { view: "grid:p1/board", dragged: "app:p1/boar", dims: false },
    { view: "grid:p1/board", dragged: "p1/board", dims: false },
    { view: "grid:p1/board", dragged: null, dims: false },
    { view: "p1/board", dragged: "s-1", dims: false },
  ])("$view dragged as $dragged: $dims", ({ view: key, dragged, dims }) => {
    expect(draggedView(key, dragged)).toBe(dims);
  });
});
