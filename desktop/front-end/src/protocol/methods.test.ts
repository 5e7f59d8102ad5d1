import { describe, expect, it } from "vitest";
import { LONG_METHODS, methodTable, type MethodName } from "./methods";
import * as sample from "./testing/samples";

const ok = { ok: true };
const sid = { sessionId: "s-1" };
const pid = { projectId: "p-1" };
const app = { appId: "notes", projectId: null };
const mid = { machineId: "box-1" };
const restart = { session: sample.sessionSample, resumed: true };
const panel = { kind: "session", sessionId: "s-1" };
const NONE = null; // a method without parameters refuses a params value that is not an object

/** Each method: valid params, refused params, a valid result, a refused result. */
const cases: Record<MethodName, [unknown, unknown, unknown, unknown]> = {
  "agents.createSession": [{ ...pid, cwd: "/w", tool: "claude" }, { ...pid, cwd: "/w" }, sample.sessionSample, { id: "s" }],
  "agents.send": [{ ...sid, text: "hi", attachments: [sample.attachmentSample] }, { ...sid }, ok, { ok: false }],
  "agents.respondApproval": [{ ...sid, requestId: "r", decision: "allow", scope: "project" }, { ...sid, requestId: "r", decision: "ok" }, ok, {}],
  "agents.answerQuestion": [{ ...sid, requestId: "r", answers: [{ question: "q", answers: ["a"] }] }, { ...sid, requestId: "r", answers: [{}] }, ok, {}],
  "agents.interrupt": [sid, { sessionId: "../x" }, ok, {}],
  "agents.stopBackgroundTask": [{ ...sid, taskId: "t" }, sid, ok, {}],
  "agents.clearBackgroundTasks": [sid, {}, ok, {}],
  "agents.deleteSession": [sid, { ...sid, deleteWorktree: "yes" }, ok, {}],
  "agents.mcpProposals": [{}, NONE, { proposals: [{ name: "n", command: "c", args: [] }] }, { proposals: [{ name: "n" }] }],
  "agents.resolveMcpProposal": [{ name: "n", approve: true }, { name: "n" }, ok, {}],
  "agents.skillProposals": [{}, NONE, { proposals: [{ name: "n", content: "c" }] }, { proposals: "none" }],
  "agents.resolveSkillProposal": [{ name: "n", approve: false }, { approve: false }, ok, {}],
  "agents.orchestratorSkills": [{}, NONE, { skills: [{ name: "n", content: "c" }] }, { skills: [{ name: "n" }] }],
  "agents.deleteOrchestratorSkill": [{ name: "n" }, {}, ok, {}],
  "agents.exportHandoffRecord": [{ ...sid, toTool: "codex" }, { ...sid, toTool: "" }, { text: "t", path: "/p" }, { text: "t" }],
  "agents.exportHandoffNote": [{ ...sid, afterSeq: 0 }, { ...sid, afterSeq: -1 }, null, { path: "/p" }],
  "agents.worktreeStatus": [sid, {}, { path: "/w", branch: "b", dirty: true, changedFiles: 2 }, { path: "/w" }],
  "agents.restartSession": [sid, {}, restart, { session: sample.sessionSample }],
  "agents.resumeSession": [sid, {}, { ...restart, lockedElsewhere: true }, { ...restart, lockedElsewhere: "no" }],
  "agents.forkConversation": [sid, {}, restart, { resumed: true }],
  "agents.switchTool": [{ ...sid, tool: "codex" }, sid, sample.sessionSample, { ...sample.sessionSample, state: "asleep" }],
  "agents.updateSettings": [{ ...sid, model: null, permissionPreset: "auto" }, { ...sid, permissionPreset: "yolo" }, { ...sample.sessionSample, applied: "saved" }, { ...sample.sessionSample, applied: "never" }],
  "agents.listExternalSessions": [{ ...pid, tool: "claude" }, { ...pid }, { supported: true, sessions: [{ externalId: "e", tool: "claude", title: "t", updatedAt: 1 }] }, { supported: true }],
  "agents.capabilities": [{ tool: "claude", machine: "box-1" }, { tool: "claude", machine: "Box 1" }, { approvals: true, contextUsage: "none", resume: true, autoTitle: false }, { approvals: true }],
  "agents.detect": [{}, { machine: "1box" }, [sample.agentToolSample], [{ name: "claude" }]],
  "agents.versions": [{ force: true }, { force: 1 }, {}, { installed: { claude: 1 } }],
  "agents.setAutoApplyVersions": [{ enabled: true }, {}, { autoApply: false }, { autoApply: "no" }],
  "agents.applyVersions": [{}, NONE, {}, { busy: "s-1" }],
  "agents.commands": [sid, {}, { ready: true, commands: [{ name: "/clear" }] }, { ready: true }],
  "agents.models": [{ tool: "claude" }, {}, { supported: true, models: [{ id: "m", label: "M", efforts: [], defaultEffort: null }] }, { supported: true, models: [{ id: "m" }] }],
  "agents.usage": [{ tool: "claude" }, {}, { supported: false, reason: "no", usage: null }, { supported: false }],
  "sessions.list": [{}, NONE, [sample.sessionSample], [{}]],
  "sessions.rename": [{ ...sid, name: "n" }, sid, ok, {}],
  "sessions.markRead": [{ ...sid, seq: 4 }, { ...sid, seq: "4" }, ok, {}],
  "sessions.reorder": [{ ...pid, orderedIds: ["s-1"] }, { ...pid }, [sample.sessionSample], {}],
  "messages.load": [{ ...sid, beforeSeq: 10 }, { ...sid, limit: "all" }, [sample.storedMessageSample], [{ ...sample.storedMessageSample, role: "robot" }]],
  "messages.subagent": [{ ...sid, parentCallId: "c" }, sid, [sample.storedMessageSample], [{ ...sample.storedMessageSample, kind: "video" }]],
  "messages.image": [{ ...sid, path: "a.png" }, { ...sid, path: "" }, { ok: false, reason: "not_found", message: "m" }, { ok: false, reason: "lost", message: "m" }],
  "messages.search": [{ query: "q" }, {}, [{ sessionId: "s", seq: 1, snippet: "x" }], [{ sessionId: "s" }]],
  "attachments.save": [{ ...sid, name: "a", mime: "text/plain", dataBase64: "AA==" }, { ...sid, name: "a", mime: "t" }, sample.attachmentSample, { ...sample.attachmentSample, kind: "video" }],
  "orchestrator.get": [{}, NONE, sample.sessionSample, null],
  "orchestrator.peek": [{}, NONE, null, "nobody"],
  "orchestrator.configure": [{ tool: "claude" }, { tool: "" }, ok, {}],
  "orchestrator.tools": [{}, { sessionId: "" }, [{ name: "n", description: "d", inputSchema: {} }], [{ name: "n" }]],
  "orchestrator.tool": [{ ...sid, name: "n", args: {} }, { ...sid, name: "n" }, { text: "t" }, { isError: true }],
  "grid.get": [{ tagged: true }, { tagged: false }, [panel, "s-2"], [{ kind: "session" }]],
  "grid.set": [{ panels: [panel] }, {}, [panel], [{ kind: "tile" }]],
  "projects.list": [{}, NONE, [sample.projectSample], [{ id: "p" }]],
  "projects.add": [{ path: "/w" }, {}, sample.projectSample, { ...sample.projectSample, trusted: "yes" }],
  "projects.delete": [pid, { projectId: "" }, ok, {}],
  "projects.setTrusted": [{ ...pid, trusted: true }, pid, ok, {}],
  "projects.reorder": [{ orderedIds: ["p-1"] }, {}, [sample.projectSample], [null]],
  "projects.setCommands": [{ ...pid, commands: [{ command: "make" }] }, { ...pid, commands: [{}] }, [{ command: "make", label: "Build" }], [{ label: "x" }]],
  "projects.setWorktreeSetup": [{ ...pid, setup: null }, pid, ok, {}],
  "projects.gitStatus": [pid, {}, sample.projectSample, {}],
  "worktrees.createManager": [{ ...pid, baseBranch: "main" }, pid, sample.sessionSample, {}],
  "git.status": [pid, {}, [{ path: "a", staged: true, status: "?" }], [{ path: "a", staged: true, status: "X" }]],
  "git.diff": [{ ...pid, path: "a" }, pid, { diff: "", truncated: false, binary: false }, { diff: "" }],
  "git.log": [{ ...pid, limit: 5 }, { ...pid, limit: "5" }, [sample.gitCommitSample], [{ sha: "x" }]],
  "git.commitDetail": [{ ...pid, sha: "abc" }, pid, { files: [], diff: "", truncated: false }, { files: [] }],
  "git.branches": [pid, {}, [{ name: "main", current: true, remote: false }], [{ name: "main" }]],
  "git.ignoredEntries": [pid, {}, [{ path: "node_modules", bytes: null }], [{ path: "x" }]],
  "git.checkout": [{ ...pid, branch: "b", dryRun: true }, pid, { ok: false, conflicts: ["a"] }, { ok: false }],
  "git.stage": [{ ...pid, paths: ["a"] }, pid, ok, {}],
  "git.commit": [{ ...pid, message: "m" }, pid, { ok: true }, {}],
  "git.push": [pid, {}, { ok: false, message: "rejected" }, { message: "x" }],
  "files.search": [{ ...pid, query: "q" }, pid, [{ path: "a", name: "a" }], [{ path: "a" }]],
  "fs.listDir": [{ ...pid, path: "" }, pid, [{ name: "a", path: "a", isDir: false, ignored: false }], [{ name: "a" }]],
  "fs.watch": [{ ...pid, paths: ["src"] }, pid, { watched: 1 }, {}],
  "fs.readFile": [{ ...pid, path: "a" }, pid, { text: "x", truncated: false, binary: false, bytes: 1 }, { text: "x" }],
  "fs.move": [{ ...pid, from: "a", toDir: "b" }, { ...pid, from: "a" }, { path: "b/a", moved: true }, { path: "b/a" }],
  "fs.importFile": [{ ...pid, toDir: "", name: "a", dataBase64: "" }, { ...pid, name: "a" }, { path: "a" }, {}],
  "fs.resolve": [{ ...pid, path: "a" }, pid, { path: "/w/a" }, { path: 1 }],
  "terminal.list": [pid, {}, { terminals: [sample.terminalSample] }, { terminals: [{}] }],
  "terminal.create": [pid, { ...pid, cols: "80" }, sample.terminalSample, {}],
  "terminal.close": [{ terminalId: "t" }, {}, ok, {}],
  "terminal.input": [{ terminalId: "t", data: "ls\r" }, { terminalId: "t" }, ok, {}],
  "terminal.resize": [{ terminalId: "t", cols: 80, rows: 24 }, { terminalId: "t" }, ok, {}],
  "terminal.restart": [{ terminalId: "t" }, {}, sample.terminalSample, { alive: true }],
  "commands.run": [{ ...pid, command: "make" }, pid, sample.commandRunSample, { runId: "r" }],
  "commands.stop": [{ ...pid, command: "make" }, pid, ok, {}],
  "commands.state": [pid, {}, { runs: [sample.commandRunSample] }, { runs: [{}] }],
  "commands.log": [{ ...pid, command: "make" }, pid, { run: { ...sample.commandRunSample, history: "h" } }, { run: sample.commandRunSample }],
  "commands.resize": [{ ...pid, command: "make", cols: 1, rows: 1 }, { ...pid, command: "make" }, ok, {}],
  "processes.strays": [{}, { machine: "" }, [{ pid: 4, command: "node", cwd: "/" }], [{ pid: "4" }]],
  "processes.stop": [{ pids: [4] }, { pids: ["4"] }, { stopped: 1 }, {}],
  "apps.list": [{}, NONE, [sample.externalAppSample], [{ appId: "a" }]],
  "apps.viewFrame": [{ appId: "a", instanceId: "i", hostOrigin: "o" }, { appId: "a" }, { url: "u", allow: "", sandbox: { csp: { connectDomains: [], resourceDomains: [], frameDomains: [], baseUriDomains: [] }, permissions: { camera: {} } } }, { url: "u" }],
  "apps.openView": [app, { appId: "a" }, { instanceId: "i", tool: "home", resourceUri: "ui://x", toolInput: {}, toolResult: { content: [] }, runId: "r" }, { instanceId: "i" }],
  "apps.closeView": [{ instanceId: "i" }, {}, ok, {}],
  "apps.inlineReopen": [{ ...sid, callId: "c" }, sid, { instanceId: "i", appId: "a", projectId: null, tool: "home", toolInput: {} }, { instanceId: "i" }],
  "apps.inlineViews": [sid, {}, [{ callId: "c", appId: "a", projectId: null, tool: "t", kept: true, instanceId: null }], [{ callId: "c" }]],
  "apps.viewMessage": [{ ...sid, instanceId: "i", text: "t" }, { ...sid, instanceId: "i", text: "" }, ok, {}],
  "apps.readResource": [{ appId: "a", uri: "ui://x" }, { appId: "a" }, { contents: [{ uri: "ui://x", text: "t" }] }, { contents: [{}] }],
  "apps.invoke": [{ appId: "a", name: "t", args: {} }, { appId: "a", name: "t" }, { text: "done", status: "ok" }, { text: "x", status: "maybe" }],
  "apps.runs": [app, { ...app, limit: 501 }, [sample.appRunSample], [{ id: "r" }]],
  "apps.restart": [app, { appId: "a" }, ok, {}],
  "apps.remove": [app, { projectId: null }, ok, {}],
  "apps.create": [{ projectId: null, id: "a", name: "A" }, { id: "a", name: "A" }, { app: sample.externalAppSample, builder: null }, { app: sample.externalAppSample }],
  "apps.builder": [app, {}, null, {}],
  "apps.createBuilder": [{ ...app, tool: "claude" }, { ...app, tool: "" }, sample.sessionSample, null],
  "apps.askBuilder": [{ ...app, text: "make it blue" }, { ...app, text: "x".repeat(64_001) }, { sessionId: "s" }, {}],
  "apps.errors": [app, {}, { latest: sample.appErrorSample, recent: [] }, { latest: null }],
  "apps.reach": [{ ...sid, ...app }, app, { reachable: true }, { reachable: false, reason: "far" }],
  "apps.sendError": [{ ...app, at: 3 }, app, { sessionId: "s" }, {}],
  "apps.questions": [{}, NONE, [sample.appQuestionSample], [{ id: "q" }]],
  "apps.answerQuestion": [{ questionId: "q", decision: "deny" }, { questionId: "q", decision: "always" }, ok, {}],
  "apps.permissions": [app, {}, [{ capability: "c", text: "t", decision: "allow", decidedAt: 1, current: true }], [{ capability: "c" }]],
  "apps.forgetPermission": [{ ...app, capability: "c" }, app, ok, {}],
  "apps.usage": [app, {}, { day: { runs: 1, durationMs: 2, tokens: null }, month: { runs: 1, durationMs: 2, tokens: null } }, { day: {} }],
  "apps.setShared": [{ appId: "a", projectId: "p", shared: true }, { ...app, shared: true }, ok, {}],
  "apps.setSecret": [{ ...app, name: "KEY", value: null }, { ...app, name: "KEY", value: "x".repeat(16_385) }, ok, {}],
  "apps.importPrepare": [{ source: "/src" }, { source: "x".repeat(4097) }, { token: "t", review: sample.appReviewSample }, { token: "t" }],
  "apps.importCommit": [{ token: "t" }, { token: "t", enable: "yes" }, sample.externalAppSample, {}],
  "apps.importCancel": [{ token: "t" }, {}, ok, {}],
  "apps.review": [app, {}, sample.appReviewSample, { ...sample.appReviewSample, viewOrigin: "any" }],
  "apps.enable": [{ ...app, reviewKey: "k" }, app, sample.externalAppSample, { ...sample.externalAppSample, status: "dancing" }],
  "apps.versions": [app, {}, { kind: "git", repo: true, commits: [sample.gitCommitSample] }, { kind: "svn" }],
  "apps.restoreVersion": [{ ...app, id: "v" }, app, sample.externalAppSample, {}],
  "apps.check": [app, {}, { ok: true, text: "", findings: [{ level: "warning", where: "w", message: "m" }] }, { ok: true, text: "", findings: [{ level: "fatal" }] }],
  "apps.sessionTools": [{ ...sid, server: "s" }, sid, { tools: [{}] }, { tools: [1] }],
  "apps.sessionCall": [{ ...sid, server: "s", name: "n", args: {}, waitMs: 1000 }, { ...sid, server: "s", name: "n", args: {}, waitMs: 999 }, { content: [] }, {}],
  "projectConsents.list": [{}, NONE, [{ fromProjectId: "a", fromName: "A", toProjectId: "b", toName: "B", kind: "apps", decidedAt: 1 }], [{ kind: "x" }]],
  "projectConsents.revoke": [{ fromProjectId: "a", toProjectId: "b", kind: "delegate" }, { fromProjectId: "a", toProjectId: "b", kind: "all" }, ok, {}],
  "machines.list": [{}, NONE, [sample.machineSample], [{ name: "x" }]],
  "machines.add": [{ name: "Box", sshTarget: "u@box" }, { name: "", sshTarget: "u@box" }, sample.machineSample, { ...sample.machineSample, id: "Box" }],
  "machines.remove": [mid, { machineId: "Box" }, ok, {}],
  "machines.reconnect": [mid, {}, sample.machineSample, {}],
  "machines.acceptVersions": [mid, {}, sample.machineSample, {}],
  "machines.install": [mid, {}, sample.installResultSample, { machine: sample.machineSample }],
  "machines.update": [mid, {}, sample.installResultSample, {}],
  "machines.rollback": [mid, {}, sample.installResultSample, {}],
  "machines.uninstall": [mid, {}, { machine: sample.machineSample, stopped: true }, { stopped: true }],
  "machines.autostart": [{ ...mid, on: true }, { ...mid, on: "yes" }, { machine: sample.machineSample, autostart: { on: true, how: "systemd" } }, { machine: sample.machineSample }],
  "machines.activity": [mid, {}, { activity: null }, {}],
  "host.activity": [{}, NONE, { working: 1 }, { working: 1.5 }],
  "host.stop": [{}, NONE, ok, {}],
  "trash.list": [{}, NONE, { sessions: [], bytes: 0 }, { sessions: [] }],
  "trash.read": [sid, { ...sid, beforeSeq: "x" }, [sample.storedMessageSample], [{}]],
  "trash.restore": [sid, {}, { session: sample.sessionSample, project: null }, { session: sample.sessionSample }],
  "trash.purge": [sid, {}, ok, {}],
  "trash.empty": [{}, NONE, { purged: 1, failed: [] }, { purged: 1 }],
  "workspace.save": [{ layout: { a: 1 } }, { layout: [] }, ok, {}],
  "workspace.load": [{}, NONE, null, "layout"],
  "approvals.rules": [{}, { projectId: "" }, [{ id: 1, scope: "session", matcher: "m", decision: "allow", createdAt: 1 }], [{ id: "1" }]],
  "approvals.deleteRule": [{ id: 1 }, { id: "1" }, ok, {}],
  "prefs.get": [{}, NONE, {}, undefined],
  "prefs.set": [{ patch: { textSize: 1.1 } }, { patch: { themeMode: "neon" } }, { themeMode: "light" }, undefined],
  "themes.list": [{}, NONE, [sample.themeFileSample], [{ id: "Dusk" }]],
  "themes.save": [{ id: null, content: { name: "N", base: "dark", tokens: {} } }, { id: null, content: { name: "", base: "dark", tokens: {} } }, sample.themeFileSample, {}],
  "themes.import": [{ path: "/t.json" }, {}, sample.themeFileSample, { ...sample.themeFileSample, base: "grey" }],
  "themes.resolve": [{ id: "dusk" }, { id: "-dusk" }, { path: "/p" }, {}],
  "updates.status": [{}, { force: "yes" }, sample.updateStatusSample, {}],
  "updates.setAuto": [{ enabled: true }, {}, sample.updateStatusSample, { current: 1 }],
  "updates.setAutoApply": [{ enabled: false }, {}, sample.updateStatusSample, { ...sample.updateStatusSample, phase: "done" }],
  "updates.apply": [{}, NONE, sample.updateStatusSample, null],
};

describe("method table", () => {
  it("has a case for every method and the documented families", () => {
    expect(Object.keys(cases).sort()).toEqual(Object.keys(methodTable).sort());
    const families = new Map<string, number>();
    for (const name of Object.keys(methodTable)) {
      const family = name.split(".")[0]!;
      families.set(family, (families.get(family) ?? 0) + 1);
    }
    expect(Object.fromEntries(families)).toEqual({
      agents: 31, sessions: 4, messages: 4, attachments: 1, orchestrator: 5, grid: 2, projects: 8, worktrees: 1,
      git: 10, files: 1, fs: 6, terminal: 6, commands: 5, processes: 2, apps: 36, projectConsents: 2,
      machines: 11, host: 2, trash: 5, workspace: 2, approvals: 2, prefs: 2, themes: 4, updates: 4,
    });
  });

  it.each(Object.entries(cases))("%s: params and result accept the sample and refuse the mutation", (name, c) => {
    const [params, badParams, result, badResult] = c;
    const entry = methodTable[name as MethodName];
    expect(entry.params.safeParse(params).error?.issues ?? []).toEqual([]);
    expect(entry.params.safeParse(badParams).success).toBe(false);
    expect(entry.result.safeParse(result).error?.issues ?? []).toEqual([]);
    if (badResult !== undefined) expect(entry.result.safeParse(badResult).success).toBe(false);
  });

  it("keeps the host's messages for bounded parameters", () => {
    const grid = methodTable["grid.set"].params.safeParse({});
    expect(grid.error?.issues[0]?.message).toBe("panels or sessionIds is required");
    const big = methodTable["attachments.save"].params.safeParse({
      sessionId: "s", name: "a", mime: "m", dataBase64: "x".repeat(44_739_245),
    });
    expect(big.error?.issues[0]?.message).toBe("This attachment is too large");
    expect(methodTable["agents.interrupt"].params.safeParse({ sessionId: ".x" }).error?.issues[0]?.message).toBe(
      "Not a session id",
    );
    expect(methodTable["machines.remove"].params.safeParse({ machineId: "9" }).error?.issues[0]?.message).toBe(
      "Not a machine id",
    );
  });

  it("fills parameter defaults the host relies on", () => {
    expect(methodTable["agents.deleteSession"].params.parse({ sessionId: "s" })).toEqual({
      sessionId: "s", deleteWorktree: false, deleteExternal: false,
    });
    expect(methodTable["messages.load"].params.parse({ sessionId: "s" })).toEqual({ sessionId: "s", limit: 200 });
    expect(methodTable["apps.runs"].params.parse({ appId: "a", projectId: null })).toMatchObject({ limit: 100 });
  });

  it("names only methods of the table as the long-running ones", () => {
    for (const name of LONG_METHODS) expect(methodTable).toHaveProperty([name]);
    expect(LONG_METHODS).toHaveLength(10);
  });
});
