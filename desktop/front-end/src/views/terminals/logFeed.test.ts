import { describe, expect, it } from "vitest";
import { LogFeed, type LogAnswer } from "./logFeed";
import { terminalTexts as t } from "./terminalTexts";

const run = (runId: string, running: boolean, history: string, exitCode: number | null = null): LogAnswer => ({
  command: "make", runId, running, exitCode, startedAt: 1, history,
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
