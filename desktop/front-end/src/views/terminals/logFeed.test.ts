import { describe, expect, it } from "vitest";
import { LogFeed, type LogAnswer } from "./logFeed";
import { terminalTexts as t } from "./terminalTexts";

const run = (runId: string, running: boolean, history: string, exitCode: number | null = null, end?: number): LogAnswer => ({
  command: "make", runId, running, exitCode, startedAt: 1, history, ...(end !== undefined ? { end } : {}),
});

describe("log feed", () => {
  it.each([
    ["the right run: history, then the held frames", run("r1", true, "H"), ["H", "a", "b", "c"]],
    ["another run: held frames dropped", run("r0", false, "OLD", 0), []],
    ["no log: the dimmed line, then the held frames", null, [t.noEarlierOutput, "a", "b", "c"]],
    ["a finished right run ends with its exit line", run("r1", false, "H", 3), ["H", t.exited(3), "a", "b", "c"]],
  ])("%s", (_name, answer, expected) => {
    const out: string[] = [];
    const feed = new LogFeed("r1", (s) => out.push(s));
    ["a", "b", "c"].forEach((d) => feed.output(d));
    expect(out).toEqual([]);
    feed.logRead(answer);
    expect(out).toEqual(expected);
    feed.output("later");
    expect(out.at(-1)).toBe("later");
  });

  // Held frames "a", "b", "c" at offsets 0, 1, 2 of the run's output.
  it.each([
    ["frames the stored log holds are not written again", run("r1", true, "abc", null, 3), ["abc"]],
    ["a frame across the log's end gives only its rest", run("r1", true, "ab", null, 2), ["ab", "c"]],
    ["frames after the log's end are all written", run("r1", true, "", null, 0), ["", "a", "b", "c"]],
    ["a cut log keeps its end: what it dropped is not written again", run("r1", true, "c", null, 3), ["c"]],
    ["a finished run: its exit line, then nothing held twice", run("r1", false, "abc", 0, 3), ["abc", t.exited(0)]],
    ["no offset from the host: the held frames are written", run("r1", true, "H"), ["H", "a", "b", "c"]],
  ])("by offset: %s", (_name, answer, expected) => {
    const out: string[] = [];
    const feed = new LogFeed("r1", (s) => out.push(s));
    ["a", "b", "c"].forEach((d, i) => feed.output(d, i));
    feed.logRead(answer);
    expect(out).toEqual(expected);
  });

  it("a frame spanning the log's end is cut there", () => {
    const out: string[] = [];
    const feed = new LogFeed("r1", (s) => out.push(s));
    feed.output("line-1\r\nline-2\r\n", 10);
    feed.logRead(run("r1", true, "…line-1\r\n", null, 18));
    expect(out.join("")).toBe("…line-1\r\nline-2\r\n");
  });

  it("an exit held back comes after the held output, once", () => {
    const out: string[] = [];
    const feed = new LogFeed("r1", (s) => out.push(s));
    feed.output("x");
    feed.exit(null);
    feed.logRead(run("r1", false, "H", null));
    expect(out).toEqual(["H", "x", t.exited(null)]);
    feed.exit(null);
    expect(out.length).toBe(3);
  });

  it("a second answer changes nothing", () => {
    const out: string[] = [];
    const feed = new LogFeed("r1", (s) => out.push(s));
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
