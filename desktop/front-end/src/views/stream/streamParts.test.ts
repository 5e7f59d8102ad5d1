import { describe, expect, it } from "vitest";
import { nextUpdateIn } from "./activityTimer";
import { ImageCache } from "./imageCache";
import { imagePath } from "./Markdown";
import { pinnedIndex, stickyText } from "./StickyUser";

const png = (data: string) => Promise.resolve({ ok: true as const, mime: "image/png", data });

describe("image cache", () => {
  it("keeps at most 64 entries, least recently used out first", async () => {
    const cache = new ImageCache();
    await cache.get("s", "keep.png", () => png("k"));
    for (let i = 0; i < 70; i++) {
      await cache.get("s", i + ".png", () => png("x"));
      cache.peek("s", "keep.png");
    }
    expect(cache.size).toBe(64);
    expect(cache.peek("s", "keep.png")).toBeDefined();
    expect(cache.peek("s", "0.png")).toBeUndefined();
  });

  it("stays within its byte budget and never keeps a picture larger than all of it", async () => {
    const cache = new ImageCache(64, 1000);
    for (let i = 0; i < 5; i++) await cache.get("s", i + ".png", () => png("y".repeat(300)));
    expect(cache.totalBytes).toBeLessThanOrEqual(1000);
    expect(cache.size).toBe(3);
    await cache.get("s", "big.png", () => png("z".repeat(1001)));
    expect(cache.peek("s", "big.png")).toBeUndefined();
    expect(cache.size).toBe(3);
  });

  it("asks again after not found or a failed question, not after a refusal; shares a question in flight", async () => {
    const cache = new ImageCache();
    let asked = 0;
    const notFound = () => (asked++, Promise.resolve({ ok: false as const, reason: "not_found" as const, message: "no such file" }));
    await cache.get("s", "a.png", notFound);
    await cache.get("s", "a.png", notFound);
    expect(asked).toBe(2);
    const failing = () => (asked++, Promise.reject(new Error("connection lost")));
    expect(await cache.get("s", "b.png", failing)).toEqual({ ok: false, reason: "ask_failed", message: "connection lost" });
    const tooLarge = () => (asked++, Promise.resolve({ ok: false as const, reason: "too_large" as const, message: "too large" }));
    await cache.get("s", "c.png", tooLarge);
    await cache.get("s", "c.png", tooLarge);
    asked = 0;
    await Promise.all([cache.get("t", "d.png", () => (asked++, png("d"))), cache.get("t", "d.png", () => (asked++, png("d")))]);
    expect(asked).toBe(1);
    expect(cache.peek("s", "c.png")).toBeDefined();
    expect(cache.peek("t", "c.png")).toBeUndefined();
  });
});

describe("activity timer", () => {
  it.each([
    [0, false, 1_025],
    [2_500, false, 525],
    [9_990, false, 35],
    [12_000, false, 3_025],
    [61_000, false, 9_025],
    [700_000, false, 20_025],
    [3_000, true, 57_025],
  ])("at %i ms (off screen %s) the next update comes in %i ms", (elapsed, off, want) => {
    expect(nextUpdateIn(elapsed, off)).toBe(want);
  });
});

describe("sticky user message", () => {
  const starts = [0, 100, 200, 300, 400];
  it.each([
    [50, 0],
    [250, 1],
    [350, 1],
    [0, -1],
  ])("at scroll %i the pinned user row is %i", (top, want) => {
    expect(pinnedIndex([0, 2, 4], (r) => starts[r], top)).toBe(want);
  });

  it("names the origin and falls back to attachment names", () => {
    const base = { kind: "user" as const, seq: 1, pending: false };
    expect(stickyText({ ...base, text: "hi", from: { sessionId: "s2", name: "Planner" } })).toBe("Planner ⤷ hi");
    expect(stickyText({ ...base, text: "", fromApp: { appId: "a", projectId: null, name: "Board" }, attachments: [{ kind: "file", path: "/p/a.txt", name: "a.txt" }] })).toBe("Board app ⤷ a.txt");
    expect(stickyText({ ...base, text: "  " })).toBeNull();
  });
});

describe("image sources", () => {
  it.each([
    ["shots/a%20b.png", "shots/a b.png"],
    ["file:///home/u/p/x.png", "/home/u/p/x.png"],
    ["https://example.com/x.png", null],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    ["//example.com/x.png", null],
    ["", null],
  ])("%s is the host path %s", (src, want) => {
    expect(imagePath(src)).toBe(want);
  });
});
