// The stream benchmark's measuring half, run inside the application's page (Chromium through
// playwright-core, or the real window through the window test driver), so both measure the same
// way. It is the body of an async function of `args`:
//   {port, controlToken, folder, sessions, messages, rate, seconds}, optionally `text` (each delta's
//   text, "word " when not given) and `background` (stream into the second session while the first
//   stays open: the cost of taking the deltas in, without drawing them)
// With `phase` "setup" it creates `sessions` sessions of `messages` stored messages on the stand-in
// (through its control channel) and gives their names and ids; the caller then reloads the page, so
// that it starts with them as a window would. With `phase` "measure" (and `names`, `ids`) it opens
// each in turn from the sidebar timing the first screen, then streams `rate` deltas per second
// into the first session for `seconds` while timing frames, and gives the figures.
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
const until = async (cond, what, ms = 60000) => {
  const end = performance.now() + ms;
  for (;;) {
    const v = cond();
    if (v) return v;
    if (performance.now() > end) throw new Error("timed out waiting for " + what);
    await frame();
  }
};

const ws = new WebSocket("ws://127.0.0.1:" + args.port + "/__control");
const answers = new Map();
let next = 1;
let greeted;
const hello = new Promise((resolve) => (greeted = resolve));
ws.onmessage = (m) => {
  const f = JSON.parse(String(m.data));
  if (f.kind === "hello_ok") greeted();
  if (f.kind === "res") answers.get(f.id)?.(f);
};
await new Promise((resolve, reject) => {
  ws.onopen = resolve;
  ws.onerror = () => reject(new Error("the control connection failed"));
});
ws.send(JSON.stringify({ kind: "hello", token: args.controlToken, protocolVersion: 1 }));
await hello;
const call = async (method, params) => {
  const id = String(next++);
  const res = new Promise((resolve) => answers.set(id, resolve));
  ws.send(JSON.stringify({ kind: "rpc", id, method, params }));
  const f = await res;
  if (!f.ok) throw new Error(method + ": " + JSON.stringify(f.error));
  return f.result;
};

if (args.phase === "setup") {
  const project = await call("projects.add", { path: args.folder });
  const made = { names: [], ids: [] };
  for (let i = 0; i < args.sessions; i++) {
    const s = await call("agents.createSession", { projectId: project.id, cwd: args.folder, tool: "standin" });
    const name = "bench " + String(i + 1).padStart(2, "0");
    await call("sessions.rename", { sessionId: s.id, name });
    await call("standin.seedMessages", { sessionId: s.id, count: args.messages });
    made.names.push(name);
    made.ids.push(s.id);
  }
  ws.close();
  console.log("bench: made " + made.names.length + " sessions");
  return made;
}
const { names, ids } = args;
const rowOf = (name) => [...document.querySelectorAll(".nv-session-row")].find((r) => r.textContent.includes(name));
await until(() => names.every(rowOf), "the sidebar to list the sessions");
console.log("bench: the sidebar lists the sessions");

// Opening: from the click to the first painted frame showing the session's rows in place.
const opens = [];
for (const name of names) {
  await frame();
  const t0 = performance.now();
  rowOf(name).click();
  await until(
    () =>
      document.querySelector(".nv-session-head h2")?.textContent === name &&
      document.querySelector(".nv-stream:not(.nv-settling) .nv-row"),
    "session " + name,
  );
  opens.push((await frame()) - t0);
}

console.log("bench: opened every session");
// Streaming: frame intervals while deltas arrive in the open session.
rowOf(names[0]).click();
await until(() => document.querySelector(".nv-session-head h2")?.textContent === names[0] && document.querySelector(".nv-stream:not(.nv-settling) .nv-row"), "the first session again");
const longTasks = [];
let observer;
try {
  observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
  observer.observe({ entryTypes: ["longtask"] });
} catch {
  observer = null;
}
const count = Math.round(args.rate * args.seconds);
const into = args.background && ids.length > 1 ? ids[1] : ids[0];
await call("standin.stream", { sessionId: into, count, perSecond: args.rate, text: args.text ?? "word " });
if (into === ids[0]) await until(() => document.querySelector('[data-testid="activity-row"]'), "the turn to start");
else for (let i = 0; i < 10; i++) await frame();
console.log("bench: streaming");
const frames = [];
let last = await frame();
const end = last + args.seconds * 1000;
while (last < end) {
  const now = await frame();
  frames.push(now - last);
  last = now;
}
observer?.disconnect();
const shown = document.querySelectorAll('[data-testid="assistant-row"]');
const streamedChars = shown.length > 0 ? shown[shown.length - 1].textContent.length : 0;
await call("agents.interrupt", { sessionId: into });
ws.close();

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pick = (xs, q) => (xs.length === 0 ? null : sorted(xs)[Math.min(xs.length - 1, Math.floor(q * xs.length))]);
const round = (x) => (x === null ? null : Math.round(x * 10) / 10);
return {
  firstOpenMs: round(opens[0]),
  openMedianMs: round(pick(opens, 0.5)),
  openP95Ms: round(pick(opens, 0.95)),
  openMaxMs: round(Math.max(...opens)),
  frames: frames.length,
  frameP50Ms: round(pick(frames, 0.5)),
  frameP95Ms: round(pick(frames, 0.95)),
  frameMaxMs: round(Math.max(...frames)),
  longTasks: observer ? longTasks.length : null,
  longTaskMaxMs: observer && longTasks.length > 0 ? round(Math.max(...longTasks)) : null,
  streamedChars,
};
