import { describe, expect, it } from "vitest";
import { resetText, ringTone, tokenCount, weeklyWindow } from "./usageRules";

describe("usage", () => {
  it("picks the fullest weekly window", () => {
    const w = (id: string, label: string, percent: number) => ({ id, label, percent, resetsAt: null });
    expect(weeklyWindow([w("five_hour", "5h", 99), w("weekly_all", "all", 20), w("x", "1w", 40)])?.percent).toBe(40);
    expect(weeklyWindow([w("five_hour", "5h", 99)])).toBeNull();
  });
  it.each([[95, "signal"], [90, "signal"], [70, "text"], [69, "muted"]])("%d%% is %s", (p, tone) => expect(ringTone(p)).toBe(tone));
  it.each([
    [null, "reset time unknown"],
    ["2026-01-01T00:00:30Z", "resets soon"],
    ["2026-01-01T00:42:00Z", "resets in 42m"],
    ["2026-01-01T03:05:00Z", "resets in 3h 5m"],
    ["2026-01-03T04:00:00Z", "resets in 2d 4h"],
  ])("reset %s", (at, want) => expect(resetText(at, Date.parse("2026-01-01T00:00:00Z"))).toBe(want));
  it.each([[999, "999"], [1500, "2k"], [2_345_678, "2.3M"], [3_000_000_000, "3.0B"]])("%d tokens", (n, want) => expect(tokenCount(n)).toBe(want));
});
