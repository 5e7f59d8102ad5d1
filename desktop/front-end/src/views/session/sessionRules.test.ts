import { describe, expect, it } from "vitest";
import {
  backgroundBadge, commandScore, completionTrigger, contextGauge, goalBadge, limitBadge, newerVersion, rankCommands, reachNotice,
  settingsLabel,
} from "./sessionRules";
import type { BackgroundTask } from "../../protocol/sessionRecords";

const task = (status: BackgroundTask["status"], extra: Partial<BackgroundTask> = {}): BackgroundTask => ({ id: status + Math.random(), kind: "shell", description: "d", status, ...extra });

describe("command scores", () => {
  it.each([
    ["review", "review", 1000],
    ["review", "rev", 797],
    ["/security-review", "rev", 485],
    ["pr:comments", "com", 489],
    ["git_push", "pu", 492],
    ["deploy", "", 94],
    ["compact", "pa", null],
    ["compact", "pac", 193],
    ["compact", "xyz", null],
  ])("%s against %j", (name, query, want) => expect(commandScore(name, query)).toBe(want));
  it("orders by score, then by shorter name", () => {
    expect(rankCommands([{ name: "reviewer" }, { name: "review" }, { name: "pr-review" }, { name: "previews" }], "review").map((c) => c.name)).toEqual([
      "review", "reviewer", "pr-review", "previews",
    ]);
  });
});

describe("completion triggers", () => {
  it.each([
    ["/us", 3, { kind: "command", query: "us", from: 0 }],
    ["hi /us", 6, null],
    ["/a b", 4, null],
    ["see @src/ma", 11, { kind: "mention", query: "src/ma", from: 4 }],
    ["@", 1, { kind: "mention", query: "", from: 0 }],
    ["mail@host", 9, null],
  ])("%j at %d", (text, caret, want) => expect(completionTrigger(text, caret)).toEqual(want));
});

describe("header badges", () => {
  it("limit, goal and background badges", () => {
    expect(limitBadge({ usedPercent: 82 })).toBe("Limit 82%");
    expect(limitBadge({ usedPercent: 100 })).toBe("Limit reached");
    expect(limitBadge({ resumeAt: new Date(2026, 0, 1, 7, 5).toISOString() })).toBe("Limit reached · resets 07:05");
    expect(goalBadge({ objective: "ship", status: "active", iterations: 3 }).text).toBe("GOAL · 3");
    expect(goalBadge({ objective: "ship", status: "paused", reason: "waiting" })).toEqual({ text: "GOAL · paused", tooltip: "ship\nwaiting" });
    expect(backgroundBadge([])).toBeNull();
    expect(backgroundBadge([task("running"), task("failed")])).toEqual({ text: "1 background", tooltip: "1 background task running — open the list" });
    expect(backgroundBadge([task("failed"), task("stopped"), task("stopped")])!.text).toBe("background · 1 failed · 2 stopped");
    expect(backgroundBadge([task("completed")])).toEqual({ text: "background · done", tooltip: "Background tasks that ended — open the list" });
  });
  it("versions compare by their numbers", () => {
    expect(newerVersion("2.1.10", "2.1.9")).toBe(true);
    expect(newerVersion("2.1.9", "2.1.9")).toBe(false);
    expect(newerVersion("2.1", "2.1.1")).toBe(false);
  });
});

describe("composer footer", () => {
  it("settings label and context gauge", () => {
    const models = [{ id: "m1", label: "Model One", efforts: ["high"], tiers: [{ id: "fast", name: "Fast", description: "" }] }];
    expect(settingsLabel({ model: null, effort: null, verbosity: null, serviceTier: null, permissionPreset: "normal" }, models)).toBe("Default · Normal");
    expect(settingsLabel({ model: "m1", effort: "high", verbosity: "low", serviceTier: "fast", permissionPreset: "auto" }, models)).toBe(
      "Model One · high · low verbosity · Fast · Auto",
    );
    expect(contextGauge(null)).toEqual({ text: "Context —", tooltip: "Context unknown — this session has never reported one", high: false });
    const g = contextGauge({ used: 160_400, window: 200_000 });
    expect([g.text, g.high]).toEqual(["Context 80%", true]);
    expect(g.tooltip).toBe("Context " + (160_400).toLocaleString() + " / " + (200_000).toLocaleString() + " tokens");
  });
  it.each([
    [{ reason: "other-project", appName: "Board", appProject: null }, "This session can't use Board's tools: it is one of your apps, which only the orchestrator can use."],
    [{ reason: "other-project", appName: "Board", appProject: "Web" }, "This session can't use Board's tools: the app belongs to Web. Ask in a session of Web to use them."],
    [{ reason: "untrusted", appName: "Board", appProject: "Web" }, "This session can't use Board's tools: its project is not trusted. Trust the project to attach its apps."],
    [{ reason: "app-unusable", status: "failed", appName: "B", appProject: null }, "This session can't use B's tools: the app stopped after repeated failures. Restart it from its view."],
    [{ reason: "restart", appName: "B", appProject: null }, "This session can't use B's tools yet: its Codex thread started before the app was attached. Restart the session to attach it."],
  ] as const)("reach notice %#", (facts, want) => expect(reachNotice(facts)).toBe(want));
});
