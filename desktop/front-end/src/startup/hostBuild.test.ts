import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../desktop/fakeBridge";
import { describeHostBuild, followHostBuild, type HostBuildView } from "./hostBuild";

describe("describeHostBuild", () => {
  const rows: [string, unknown, HostBuildView | null][] = [
    ["direct mode", { mode: "direct" }, null],
    ["a poisoned link", { mode: "" }, null],
    ["not an object", "keeper", null],
    [
      "attached, before a view",
      { mode: "keeper", app: { commit: "a" }, sameBuild: false },
      { text: "Agents run in the background keeper · not this window's build" },
    ],
    [
      "a full snapshot",
      { mode: "keeper", app: { commit: "a" }, host: { commit: "a" }, sameBuild: true, background: true, busy: false },
      { text: "Agents run in the background keeper · host build a · background mode on" },
    ],
  ];
  it.each(rows)("%s", (_name, snapshot, expected) => {
    expect(describeHostBuild(snapshot)).toEqual(expected);
  });
});

describe("followHostBuild", () => {
  afterEach(() => {
    globalThis.__nvBridge = undefined;
  });

  it("shows the answer, then every event, and an event wins over a late answer", async () => {
    const fake = installFakeBridge();
    let answer: (v: unknown) => void = () => {};
    fake.handle("host_build", () => new Promise((f) => (answer = f)));
    const shown: (HostBuildView | null)[] = [];
    await followHostBuild((v) => shown.push(v));
    fake.emit("host-build", { mode: "keeper", background: false });
    answer({ mode: "keeper", background: true });
    await new Promise((f) => setTimeout(f, 0));
    expect(shown).toEqual([{ text: "Agents run in the background keeper · background mode off" }]);
  });
});
