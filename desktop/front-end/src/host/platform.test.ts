import { describe, expect, it, vi } from "vitest";
import { createHostPlatform, type EndpointNotice, type HostPlatform } from "./platform";
import { fakeSockets } from "./testing/fakeSocket";
import { methodTable, type MethodName } from "../protocol/methods";

function setup(extra: Partial<Parameters<typeof createHostPlatform>[0]> = {}) {
  const fake = fakeSockets();
  const platform = createHostPlatform({ hostUrl: "ws://127.0.0.1:4000", token: "t", socketFactory: fake.factory, ...extra });
  fake.last().greet();
  /** Answers the latest call with `result` and returns its method and params. */
  const answer = (result: unknown) => {
    const rpc = fake.last().rpcs().at(-1)!;
    fake.last().receive({ kind: "res", id: rpc.id, ok: true, result });
    return { method: rpc.method, params: rpc.params };
  };
  return { platform, fake, answer };
}

type Row = [string, (p: HostPlatform) => Promise<unknown>, MethodName, unknown, unknown, unknown];
const ok = { ok: true };

describe("platform operations", () => {
  it.each<Row>([
    ["agents.deleteSession sends both flags false by default", (p) => p.agents.deleteSession("s"), "agents.deleteSession",
      { sessionId: "s", deleteWorktree: false, deleteExternal: false }, ok, undefined],
    ["agents.send leaves out absent attachments", (p) => p.agents.send("s", "hi"), "agents.send", { sessionId: "s", text: "hi" }, ok, undefined],
    ["agents.updateSettings spreads settings beside the id", (p) => p.agents.updateSettings("s", { model: null, effort: "high" }),
      "agents.updateSettings", { model: null, effort: "high", sessionId: "s" }, null, null],
    ["agents.listExternalSessions defaults the limit", (p) => p.agents.listExternalSessions("p", "claude"),
      "agents.listExternalSessions", { projectId: "p", tool: "claude", limit: 30 }, { supported: false, sessions: [] }, { supported: false, sessions: [] }],
    ["agents.grid asks tagged and turns strings into panels", (p) => p.agents.grid(), "grid.get", { tagged: true },
      ["a", { kind: "app", projectId: null, appId: "x" }], [{ kind: "session", sessionId: "a" }, { kind: "app", projectId: null, appId: "x" }]],
    ["agents.setGridView sends the session ids of its panels", (p) => p.agents.setGridView([{ kind: "session", sessionId: "a" }, { kind: "app", projectId: null, appId: "x" }, { kind: "session", sessionId: "b" }]),
      "grid.set", { panels: [{ kind: "session", sessionId: "a" }, { kind: "app", projectId: null, appId: "x" }, { kind: "session", sessionId: "b" }], sessionIds: ["a", "b"] },
      ["a", "b"], [{ kind: "session", sessionId: "a" }, { kind: "session", sessionId: "b" }]],
    ["agents.loadMessages defaults the limit to 200", (p) => p.agents.loadMessages("s"), "messages.load", { sessionId: "s", limit: 200 }, [], []],
    ["terminal.list answers the list itself", (p) => p.terminal.list("p"), "terminal.list", { projectId: "p" }, { terminals: [] }, []],
    ["commands.log answers the run itself", (p) => p.commands.log("p", "make"), "commands.log", { projectId: "p", command: "make" }, { run: null }, null],
    ["machines.activity answers the counts", (p) => p.machines.activity("box"), "machines.activity", { machineId: "box" }, { activity: null }, null],
    ["apps.readResource sends a missing project as null", (p) => p.apps.readResource("a", "ui://x"), "apps.readResource",
      { appId: "a", uri: "ui://x", projectId: null }, { contents: [] }, { contents: [] }],
    ["apps.callTool takes a result with a content list", (p) => p.apps.callTool("a", "t", {}), "apps.invoke",
      { appId: "a", name: "t", args: {}, projectId: null }, { text: "x", result: { content: [1], extra: true } }, { content: [1], extra: true }],
    ["apps.callTool turns an answer without one into an error result", (p) => p.apps.callTool("a", "t", {}, { projectId: "p", instanceId: "i" }), "apps.invoke",
      { appId: "a", name: "t", args: {}, projectId: "p", instanceId: "i" }, { text: "it broke" }, { content: [{ type: "text", text: "it broke" }], isError: true }],
    ["apps.importCommit defaults enable to false", (p) => p.apps.importCommit("tok"), "apps.importCommit", { token: "tok", enable: false }, null, null],
    ["updates.status is not forced by default", (p) => p.updates.status(), "updates.status", { force: false }, { current: "1" },
      { current: "1", latest: null, newer: false, auto: true, autoApply: false, phase: "idle", error: null, checkedAt: null }],
    ["prefs.load reads a bad answer as the defaults", (p) => p.prefs.load(), "prefs.get", {}, "junk",
      { sendWithModifierEnter: false, themeMode: "dark", themeDark: "dark", themeLight: "light", accent: null, bodyFont: "", codeFont: "", lineHeight: "normal", textSize: 1, sessionTools: true }],
  ])("%s", async (_name, operation, method, params, result, expected) => {
    const { platform, answer } = setup();
    const pending = operation(platform);
    const sent = answer(result);
    expect(sent).toEqual({ method, params });
    expect(methodTable[method].params.safeParse(params).success).toBe(true);
    if (expected !== null) expect(await pending).toEqual(expected);
    else await pending;
    platform.dispose();
  });

  it("trash and reveal resolve the path on the host, then hand it to the desktop", async () => {
    const trashPath = vi.fn(async () => {});
    const revealPath = vi.fn(async () => {});
    const { platform, answer } = setup({ nativeFiles: { trashPath, revealPath } });
    const trashed = platform.fs.trash("p", "src/a.ts");
    expect(answer({ path: "/w/src/a.ts" })).toEqual({ method: "fs.resolve", params: { projectId: "p", path: "src/a.ts" } });
    await expect(trashed).resolves.toEqual({ supported: true });
    expect(trashPath).toHaveBeenCalledWith("/w/src/a.ts");
    const revealed = platform.themes.reveal("dusk");
    expect(answer({ path: "/t/dusk.json" })).toEqual({ method: "themes.resolve", params: { id: "dusk" } });
    await expect(revealed).resolves.toEqual({ supported: true });
    expect(revealPath).toHaveBeenCalledWith("/t/dusk.json");
    platform.dispose();
  });

  it.each([
    ["the project's own folder goes to the trash", "/w/proj/", null],
    ["a folder other than the project's never does", "/home/me", "resolved to /home/me, not /w/proj"],
    ["nor does the root", "/", "resolved to /, not /w/proj"],
  ])("%s", async (_name, resolved, refusal) => {
    const trashPath = vi.fn(async () => {});
    const { platform, answer } = setup({ nativeFiles: { trashPath, revealPath: vi.fn(async () => {}) } });
    const trashed = platform.fs.trashProjectFolder("p", "/w/proj");
    expect(answer({ path: resolved })).toEqual({ method: "fs.resolve", params: { projectId: "p", path: "." } });
    if (refusal === null) {
      await expect(trashed).resolves.toEqual({ supported: true });
      expect(trashPath).toHaveBeenCalledWith("/w/proj/");
    } else {
      await expect(trashed).rejects.toThrow(refusal);
      expect(trashPath).not.toHaveBeenCalled();
    }
    platform.dispose();
  });

  it("follows start-up's endpoint notices and stops following them on dispose", () => {
    let notify: ((notice: EndpointNotice) => void) | undefined;
    const stop = vi.fn();
    const { platform, fake } = setup({
      onEndpointChange: (handler) => {
        notify = handler;
        return stop;
      },
    });
    notify!({ port: 4100, token: "new" });
    expect(fake.last().url).toBe("ws://127.0.0.1:4100");
    platform.dispose();
    expect(stop).toHaveBeenCalledOnce();
  });
});
