// Valid sample records as the agent host writes them, for tests of the front end and of the stand-in host.
// Plain data: no React, no DOM.

export const sessionSample = {
  id: "s-1",
  projectId: "p-1",
  tool: "claude",
  externalId: null,
  name: "Fix the parser",
  autoNamed: false,
  state: "idle",
  createdAt: 1_700_000_000_000,
};

export const projectSample = { id: "p-1", path: "/home/u/work", name: "work" };

export const storedMessageSample = {
  sessionId: "s-1",
  seq: 3,
  role: "assistant",
  kind: "text",
  payload: { text: "hello" },
  ts: 1_700_000_000_100,
};

export const attachmentSample = { kind: "image", path: "/tmp/a.png", name: "a.png", mime: "image/png", bytes: 10 };

export const terminalSample = { terminalId: "t-1", cwd: "/home/u/work", title: "bash", history: "$ ", alive: true };

export const commandRunSample = { command: "npm test", runId: "r-1", running: false, exitCode: 0, startedAt: 5 };

export const gitCommitSample = {
  sha: "abcdef0123", shortSha: "abcdef0", subject: "Fix", author: "U", when: 5, parents: ["0123"],
};

export const machineSample = {
  id: "box-1", name: "Box", sshTarget: "u@box", status: "connected",
};

export const installResultSample = {
  machine: machineSample, current: { version: "1.0.0", node: "22.1.0" }, previous: null,
};

export const externalAppSample = {
  appId: "notes", projectId: null, dir: "/apps/notes", name: "Notes", version: "1", description: null, home: "home",
  trusted: true, status: "running", error: null, warnings: [],
};

export const appReviewSample = {
  appId: "notes", name: "Notes", version: "1", description: "d", server: { command: "node", args: ["s.js"] },
  uses: { agent: true }, secrets: [], home: null, viewOrigin: "opaque", files: [{ path: "s.js", bytes: 3 }],
  totalBytes: 3, skipped: [], warnings: [], reviewKey: "k", source: "/src", changed: null,
};

export const appRunSample = {
  id: "run-1", projectId: null, appId: "notes", kind: "tool", tool: "home", callerKind: "view",
  callerSessionId: null, parentRunId: null, status: "ok", durationMs: 4, argsDigest: "d", argsSummary: "{}",
  error: null, createdAt: 5, sessionId: null, tokens: null, failure: null,
};

export const appErrorSample = {
  kind: "crash", at: 5, message: "boom", stderr: ["x"], tool: null, args: null, runId: null, text: "boom",
};

export const appQuestionSample = {
  id: "q-1", app: { appId: "notes", projectId: null, name: "Notes" }, capability: "net", text: "May it?",
  origin: { appId: "notes", projectId: null }, askedAt: 1, expiresAt: 2,
};

export const agentToolSample = {
  name: "claude", label: "Claude", mark: "C", install: "npm i", login: "login", installed: true, loggedIn: true,
  detail: "",
};

export const updateStatusSample = { current: "1.0.0" };

export const themeFileSample = {
  id: "dusk", path: "/t/dusk.json", name: "Dusk", base: "dark", tokens: { bg: "#000" }, problems: [], broken: false,
};

export const questionSample = { question: "Which?", options: [{ label: "A" }, { label: "B" }] };

export const backgroundTaskSample = { id: "bt-1", kind: "shell", description: "npm run watch" };

export const hostErrorSample = { code: "internal", message: "boom" };
