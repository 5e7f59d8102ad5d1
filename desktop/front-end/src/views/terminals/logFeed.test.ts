import { describe, expect, it } from "vitest";
import { LogFeed, type LogAnswer } from "./logFeed";
import { terminalTexts as t } from "./terminalTexts";

const run = (runId: string, running: boolean, history: string, exitCode: number | null = null, end?: number): LogAnswer => ({
  command: "make", runId, running, exitCode, startedAt: 1, history, ...(end !== undefined ? { end } : {}),
});

/** A feed of run r1 whose writes are kept as the terminal would see them (empty text is no write). */
function feedOf() {
  const out: string[] = [];
  const counted = { frames: 0 };
  const feed = new LogFeed("r1", (s, frameChars) => {
    if (s) out.push(s);
    counted.frames += frameChars;
  });
  return { out, counted, feed };
}

describe("log feed", () => {
  it.each([
    ["the right run: history, then the held frames", run("r1", true, "H"), ["H", "a", "b", "c"]],
    ["another run: held frames dropped", run("r0", false, "OLD", 0), []],
    ["no log: the dimmed line, then the held frames", null, [t.noEarlierOutput, "a", "b", "c"]],
    ["a finished right run ends with its exit line", run("r1", false, "H", 3), ["H", t.exited(3), "a", "b", "c"]],
  ])("%s", (_name, answer, expected) => {
    const { out, feed, counted } = feedOf();
    ["a", "b", "c"].forEach((d) => feed.output(d));
    expect(out).toEqual([]);
    feed.logRead(answer);
    expect(out).toEqual(expected);
    // Every held frame counts as drawn once, written or not.
    expect(counted.frames).toBe(3);
    feed.output("later");
    expect(out.at(-1)).toBe("later");
    expect(counted.frames).toBe(8);
  });

  // Held frames "a", "b", "c" at offsets 0, 1, 2 of the run's output.
  it.each([
    ["frames the stored log holds are not written again", run("r1", true, "abc", null, 3), ["abc"]],
    ["a frame across the log's end gives only its rest", run("r1", true, "ab", null, 2), ["ab", "c"]],
    ["frames after the log's end are all written", run("r1", true, "", null, 0), ["a", "b", "c"]],
    ["a cut log keeps its end: what it dropped is not written again", run("r1", true, "c", null, 3), ["c"]],
    ["a finished run: its exit line, then nothing held twice", run("r1", false, "abc", 0, 3), ["abc", t.exited(0)]],
    ["no offset from the host: the held frames are written", run("r1", true, "H"), ["H", "a", "b", "c"]],
  ])("by offset: %s", (_name, answer, expected) => {
    const { out, feed, counted } = feedOf();
    ["a", "b", "c"].forEach((d, i) => feed.output(d, i));
    feed.logRead(answer);
    expect(out).toEqual(expected);
    expect(counted.frames).toBe(3);
  });

  it("a frame spanning the log's end is cut there", () => {
    const { out, feed } = feedOf();
    feed.output("line-1\r\nline-2\r\n", 10);
    feed.logRead(run("r1", true, "…line-1\r\n", null, 18));
    expect(out.join("")).toBe("…line-1\r\nline-2\r\n");
  });

  it("an exit held back comes after the held output, once", () => {
    const { out, feed } = feedOf();
    feed.output("x");
    feed.exit(null);
    feed.logRead(run("r1", false, "H", null));
    expect(out).toEqual(["H", "x", t.exited(null)]);
    feed.exit(null);
    expect(out.length).toBe(3);
  });

  it("a second answer changes nothing", () => {
    const { out, feed } = feedOf();
    feed.logRead(run("r1", true, "H"));
    feed.logRead(null);
    expect(out).toEqual(["H"]);
  });

  it.each([
    [0, "— exited (0) —"],
    [null, "— exited —"],
  ])("exit text for %s", (code, text) => {
    expect(t.exited(code)).toContain(text);
    expect(t.shellExited(code)).toContain(text.replace("exited", "shell exited"));
  });
});
