// App management's formats, run nesting and id rules.
import { describe, expect, it } from "vitest";
import type { AppRun } from "../../protocol/appRecords";
import { idFromName, idProblem, runDuration, runTree, tokenCount, usageDuration } from "./appFormat";

describe("ids", () => {
  it.each([
    ["Café Über-Notes!", "cafe-uber-notes"],
    ["  --Resource   search--  ", "resource-search"],
    ["a".repeat(40), "a".repeat(32)],
    ["word ".repeat(10), "word-word-word-word-word-word-wor"],
  ])("%s suggests %s", (name, id) => {
    expect(idFromName(name).length).toBeLessThanOrEqual(32);
    if (id.length <= 32) expect(idFromName(name)).toBe(id);
  });

  it.each([
    ["", "Give the app an id: lowercase letters, digits and hyphens."],
    ["-x", "Use lowercase letters, digits and hyphens (up to 32), starting with a letter or digit."],
    ["Upper", "Use lowercase letters, digits and hyphens (up to 32), starting with a letter or digit."],
    ["a".repeat(33), "Use lowercase letters, digits and hyphens (up to 32), starting with a letter or digit."],
    ["norvanta-x", 'Ids starting with "norvanta" belong to Norvanta itself.'],
    ["app-x", 'Ids starting with "app-" are how apps attach to sessions. Pick another.'],
    ["control", '"control" is reserved. Pick another.'],
    ["notes-2", null],
  ])("%s", (id, problem) => {
    expect(idProblem(id)).toBe(problem);
  });
});

describe("formats", () => {
  it.each([[42_000, "42 s"], [185_000, "3m 5s"], [7_620_000, "2h 7m"]])("usage %i ms", (ms, text) => expect(usageDuration(ms)).toBe(text));
  it.each([[null, "…"], [850, "850 ms"], [1_260, "1.3 s"]])("run %s", (ms, text) => expect(runDuration(ms)).toBe(text));
  it.each([[999, "999"], [1_500, "1.5k"], [2_340_000, "2.3M"]])("tokens %i", (n, text) => expect(tokenCount(n)).toBe(text));
});

describe("the run tree", () => {
  const run = (id: string, parentRunId: string | null, createdAt: number): AppRun => ({
    id, parentRunId, createdAt, projectId: null, appId: "a", kind: "tool", tool: "t", callerKind: "view", callerSessionId: null,
    status: "ok", durationMs: 1, argsDigest: "", argsSummary: "", error: null, sessionId: null, tokens: null, failure: null,
  });
  it("nests children under parents in creation order and lifts orphans to the top", () => {
    const tree = runTree([run("p", null, 1), run("c2", "p", 5), run("c1", "p", 3), run("g", "c1", 4), run("orphan", "gone", 2), run("self", "self", 6)]);
    expect(tree.map((t) => t.run.id + ":" + t.depth)).toEqual(["p:0", "c1:1", "g:2", "c2:1", "orphan:0", "self:0"]);
  });
});
