import { describe, expect, it } from "vitest";
import { lastSevenDays, localDay, resetText, ringTone, ringTooltip, tokenCount, weeklyWindow } from "./usageRules";

describe("usage", () => {
  it("picks the fullest weekly window", () => {
    const w = (id: string, label: string, percent: number) => ({ id, label, percent, resetsAt: null });
    expect(weeklyWindow([w("five_hour", "5h", 99), w("weekly_all", "all", 20), w("x", "1w", 40)])?.percent).toBe(40);
    expect(weeklyWindow([w("five_hour", "5h", 99)])).toBeNull();
  });
  it.each([
    ["Claude Code", { id: "weekly", label: "Week", percent: 41.6, resetsAt: null, scope: "all models" }, "Claude Code\nWeek · all models — 42% used"],
    ["Codex on studio", { id: "weekly", label: "1w", percent: 7, resetsAt: null, scope: null }, "Codex on studio\n1w — 7% used"],
    ["Codex", null, "Codex\nWeekly usage unknown"],
  ])("the ring of %s", (owner, weekly, want) => expect(ringTooltip(owner, weekly)).toBe(want));
  it.each([[95, "signal"], [90, "signal"], [70, "text"], [69, "muted"]])("%d%% is %s", (p, tone) => expect(ringTone(p)).toBe(tone));
  it.each([
    [null, "reset time unknown"],
    ["2026-01-01T00:00:30Z", "resets soon"],
    ["2026-01-01T00:42:00Z", "resets in 42m"],
    ["2026-01-01T03:05:00Z", "resets in 3h 5m"],
    ["2026-01-03T04:00:00Z", "resets in 2d 4h"],
  ])("reset %s", (at, want) => expect(resetText(at, Date.parse("2026-01-01T00:00:00Z"))).toBe(want));
  it.each([
    [0, "0"],
    [999, "999"],
    [999.6, "1k"],
    [1_000, "1k"],
    [1_500, "2k"],
    [42_499, "42k"],
    [999_499, "999k"],
    [999_999, "1.0M"],
    [1_000_000, "1.0M"],
    [2_345_678, "2.3M"],
    [999_940_000, "999.9M"],
    [999_950_000, "1.0B"],
    [3_000_000_000, "3.0B"],
    [12_340_000_000, "12.3B"],
  ])("%d tokens read %s", (n, want) => expect(tokenCount(n)).toBe(want));
});

describe("daily tokens", () => {
  const noon = (y: number, m: number, d: number) => new Date(y, m - 1, d, 12).getTime();
  it("writes days as the host does, in local time", () => {
    expect(localDay(noon(2026, 1, 7))).toBe("2026-01-07");
    expect(localDay(new Date(2026, 11, 31, 23, 59).getTime())).toBe("2026-12-31");
  });
  it("gives the seven days up to today, oldest first, missing days as 0 and older days left out", () => {
    const days = lastSevenDays(
      [
        { date: "2025-12-31", tokens: 5 },
        { date: "2026-01-01", tokens: 10 },
        { date: "2026-01-04", tokens: 40 },
        { date: "2026-01-07", tokens: 70 },
      ],
      new Date(2026, 0, 7, 0, 5).getTime(),
    );
    expect(days).toEqual([
      { date: "2026-01-01", tokens: 10 },
      { date: "2026-01-02", tokens: 0 },
      { date: "2026-01-03", tokens: 0 },
      { date: "2026-01-04", tokens: 40 },
      { date: "2026-01-05", tokens: 0 },
      { date: "2026-01-06", tokens: 0 },
      { date: "2026-01-07", tokens: 70 },
    ]);
  });
  it("adds up a day listed twice, reads full timestamps by their day, and skips counts that are not numbers", () => {
    const days = lastSevenDays(
      [
        { date: "2026-03-02", tokens: 1 },
        { date: "2026-03-02T08:00:00", tokens: 2 },
        { date: "2026-03-02", tokens: Number.NaN },
      ],
      noon(2026, 3, 2),
    );
    expect(days.map((d) => d.date)).toEqual(["2026-02-24", "2026-02-25", "2026-02-26", "2026-02-27", "2026-02-28", "2026-03-01", "2026-03-02"]);
    expect(days.at(-1)).toEqual({ date: "2026-03-02", tokens: 3 });
  });
});
