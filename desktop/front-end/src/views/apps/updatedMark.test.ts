import { describe, expect, it } from "vitest";
import { updatedShown } from "./updatedMark";

describe("the Updated mark", () => {
  it.each([
    ["never updated", undefined, 1_000, false],
    ["just updated", 1_000, 1_000, true],
    ["7.9 s later", 1_000, 8_900, true],
    ["8 s later it is gone", 1_000, 9_000, false],
    ["20 s later, not 30", 1_000, 21_000, false],
  ])("%s", (_name, updatedAt, now, shown) => {
    expect(updatedShown(updatedAt, now)).toBe(shown);
  });
});
