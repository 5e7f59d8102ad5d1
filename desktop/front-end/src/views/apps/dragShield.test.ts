import { describe, expect, it } from "vitest";
import { leftWindow } from "./dragShield";

describe("leftWindow", () => {
  const inPage = {} as EventTarget;
  it.each([
    { name: "a leave between two elements of the page", e: { relatedTarget: null, clientX: 400, clientY: 300 }, left: false },
    { name: "a leave that names the element entered", e: { relatedTarget: inPage, clientX: -3, clientY: 300 }, left: false },
    { name: "out over the left edge", e: { relatedTarget: null, clientX: -1, clientY: 300 }, left: true },
    { name: "out over the top edge", e: { relatedTarget: null, clientX: 400, clientY: -1 }, left: true },
    { name: "out over the right edge", e: { relatedTarget: null, clientX: 1280, clientY: 300 }, left: true },
    { name: "out over the bottom edge", e: { relatedTarget: null, clientX: 400, clientY: 800 }, left: true },
    { name: "reported at the origin, as engines do for a pointer gone", e: { relatedTarget: null, clientX: 0, clientY: 0 }, left: true },
    { name: "on the first column, not at the origin", e: { relatedTarget: null, clientX: 0, clientY: 40 }, left: false },
  ])("$name: $left", ({ e, left }) => {
    expect(leftWindow(e, 1280, 800)).toBe(left);
  });
});
