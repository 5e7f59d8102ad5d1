// The stream benchmark's measuring half, run inside the application's page (Chromium through
// playwright-core, or the real window through the window test driver), so both measure the same
// way. It is the body of an async function of `args`:
//   {port, controlToken, folder, sessions, messages, rate, seconds}, optionally `text` (each delta's
//   text, "word " when not given), `background` (stream only into the second session while the
//   first stays open: the cost of taking the deltas in, without drawing them), `projectScreen` (then
//   show the project screen, every session a panel, and stream into the first session's panel:
//   keys "project…") and `openOnly` (give `{opens}`, each opening's time in milliseconds, once every
//   session was opened)
// With `phase` "setup" it creates `sessions` sessions of `messages` stored messages on the stand-in
// (through its control channel) and gives their names and ids; the caller then reloads the page, so
// that it starts with them as a window would. With `phase` "measure" (and `names`, `ids`) it opens
// each in turn from the sidebar timing the first screen, times frames for `seconds` with nothing
// arriving (the idle page), then streams `rate` deltas per second for `seconds` into the first
// session while it is open (unless `background`), then into the second while the first stays open,
// timing frames each time, and gives the figures (keys "idle…", "shown…", "hidden…"). Around each
// timed stretch it puts the marks "nv-bench <idle|shown|hidden> start" and "… end" on the engine's
// timeline (console.timeStamp), and "… done" once a stream's turn has ended on the page, where the
// Chromium benchmark measures the main thread's busy time and its work per delta (also "nv-bench
// project …" with `projectScreen`); each opening
// goes between "nv-bench open<i> start" and "… end" (i from 0). Where the page counts React's
// drawing (window.__nvRenders, which the Chromium benchmark can install), each stream also gives
// the commits and the components drawn from its start to its turn's end ("…Commits",
// "…ComponentsDrawn").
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

// The control connection hears every event of the host's stream, as the page's own connection
// does, and its handler runs on the page's main thread: it is closed while a measured stream runs,
// so that the figures hold the page's work alone, and opened again when a call needs it.
const answers = new Map();
let next = 1;
let control = null;
const connect = () =>
  new Promise((resolve, reject) => {
    const ws = new WebSocket("ws://127.0.0.1:" + args.port + "/__control");
    ws.onmessage = (m) => {
      const f = JSON.parse(String(m.data));
      if (f.kind === "hello_ok") resolve(ws);
      if (f.kind === "res") answers.get(f.id)?.(f);
    };
    ws.onopen = () => ws.send(JSON.stringify({ kind: "hello", token: args.controlToken, protocolVersion: 1 }));
    ws.onerror = () => reject(new Error("the control connection failed"));
  });
const hangUp = () => {
  const was = control;
  control = null;
  void was?.then((ws) => ws.close(), () => {});
};
const call = async (method, params) => {
  control ??= connect();
  const ws = await control;
  const id = String(next++);
  const res = new Promise((resolve) => answers.set(id, resolve));
  ws.send(JSON.stringify({ kind: "rpc", id, method, params }));
  const f = await res;
  answers.delete(id);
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
  hangUp();
  console.log("bench: made " + made.names.length + " sessions");
  return made;
}
const { names, ids } = args;
const rowOf = (name) => [...document.querySelectorAll(".nv-session-row")].find((r) => r.querySelector(".nv-row-name")?.textContent === name);
// The sidebar draws the rows in its view and a few around them: a row further away is scrolled to,
// from where the rows drawn (numbered in the order they were made) put it.
const numberOf = (row) => Number(row.querySelector(".nv-row-name").textContent.slice("bench ".length));
const findRow = async (name) => {
  const scroller = document.querySelector(".nv-side-list");
  const target = Number(name.slice("bench ".length));
  for (let tries = 0; tries < 50; tries++) {
    const row = rowOf(name);
    if (row) return row;
    const rows = [...document.querySelectorAll(".nv-session-row")].filter((r) => r.querySelector(".nv-row-name")?.textContent.startsWith("bench "));
    if (rows.length >= 2) {
      const [a, b] = [rows[0], rows[rows.length - 1]];
      const perNumber = (b.getBoundingClientRect().top - a.getBoundingClientRect().top) / (numberOf(b) - numberOf(a));
      scroller.scrollTop += a.getBoundingClientRect().top - scroller.getBoundingClientRect().top + (target - numberOf(a)) * perNumber - scroller.clientHeight / 2;
    }
    await frame();
  }
  throw new Error("no row for " + name);
};
await until(() => rowOf(names[0]), "the sidebar to list the sessions");
await findRow(names[names.length - 1]);
await findRow(names[0]);
console.log("bench: the sidebar lists the sessions");

// Opening: from the click to the first painted frame showing the session's rows in place.
const opens = [];
for (const name of names) {
  const row = await findRow(name);
  await frame();
  console.timeStamp("nv-bench open" + opens.length + " start");
  const t0 = performance.now();
  row.click();
  await until(
    () =>
      document.querySelector(".nv-session-head h2")?.textContent === name &&
      document.querySelector(".nv-stream:not(.nv-settling) .nv-row"),
    "session " + name,
  );
  opens.push((await frame()) - t0);
  console.timeStamp("nv-bench open" + (opens.length - 1) + " end");
}

console.log("bench: opened every session");
if (args.openOnly) {
  hangUp();
  return { opens };
}
(await findRow(names[0])).click();
await until(() => document.querySelector(".nv-session-head h2")?.textContent === names[0] && document.querySelector(".nv-stream:not(.nv-settling)  .nv-row"), "the first session again");
// Frame intervals for `seconds`, between marks the Chromium benchmark finds in its trace.
const frameTimes = async (mark) => {
  console.timeStamp("nv-bench " + mark + " start");
  const frames = [];
  let last = await frame();
  const end = last + args.seconds * 1000;
  while (last < end) {
    const now = await frame();
    frames.push(now - last);
    last = now;
  }
  console.timeStamp("nv-bench " + mark + " end");
  return frames;
};
const longTasks = [];
let observer;
try {
  observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
  observer.observe({ entryTypes: ["longtask"] });
} catch {
  observer = null;
}
console.log("bench: measuring");
// With `handshake`, the caller starts recording on that line and says so by setting this flag.
if (args.handshake) await until(() => window.__nvBenchRecording, "the recording to start");
// The open session with nothing arriving: the page's own frame rate, to compare with.
const idle = await frameTimes("idle");
const idleLongTasks = longTasks.splice(0).length;
const count = Math.round(args.rate * args.seconds);
// Streams into a session for `seconds` and stops it: into the open one, or into one not shown; with
// `within` (a selector), into the one shown there.
const streamInto = async (into, mark, within = "") => {
  const activity = within + ' [data-testid="activity-row"]';
  // Only where the page counts React's drawing (the Chromium benchmark can install a counter).
  const renders = () => (window.__nvRenders ? { ...window.__nvRenders } : null);
  const rendersBefore = renders();
  await call("standin.stream", { sessionId: into, count, perSecond: args.rate, text: args.text ?? "word " });
  hangUp();
  const shownHere = into === ids[0];
  if (shownHere) await until(() => document.querySelector(activity), "the turn to start");
  else for (let i = 0; i < 10; i++) await frame();
  console.log("bench: streaming " + mark);
  const frames = await frameTimes(mark);
  const shown = document.querySelectorAll(within + ' [data-testid="assistant-row"]');
  const chars = shown.length > 0 ? shown[shown.length - 1].textContent.length : 0;
  // Each stream ends by itself with its turn, once the page has taken every delta in: the mark
  // "… done" then closes the stretch in which the page did all the work of those deltas.
  if (shownHere) {
    await until(() => !document.querySelector(activity), "the turn to end");
  } else {
    const state = () => document.querySelector('.nv-session-row[data-session-id="' + into + '"] [data-state]')?.getAttribute("data-state");
    if (state()) await until(() => state() !== "working", "the turn not shown to end");
    else await call("standin.stopStream", { sessionId: into });
  }
  console.timeStamp("nv-bench " + mark + " done");
  const tasks = longTasks.splice(0);
  const rendersAfter = renders();
  const drawn = rendersBefore && rendersAfter ? { commits: rendersAfter.commits - rendersBefore.commits, components: rendersAfter.components - rendersBefore.components } : null;
  return { frames, chars, tasks, drawn };
};
const shownRun = args.background ? null : await streamInto(ids[0], "shown");
const hiddenRun = ids.length > 1 ? await streamInto(ids[1], "hidden") : null;
// The project screen: every session of the project a panel, each with its stream and composer.
let projectRun = null;
if (args.projectScreen) {
  document.querySelector(".nv-project-head .nv-project-name").click();
  const panel = '.nv-project-screen [data-panel="' + ids[0] + '"]';
  await until(
    () => document.querySelectorAll(".nv-project-screen [data-panel]").length === ids.length && document.querySelector(panel + " .nv-stream:not(.nv-settling) .nv-row"),
    "the project screen",
  );
  for (let i = 0; i < 30; i++) await frame();
  projectRun = await streamInto(ids[0], "project", panel);
}
observer?.disconnect();
hangUp();

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pick = (xs, q) => (xs.length === 0 ? null : sorted(xs)[Math.min(xs.length - 1, Math.floor(q * xs.length))]);
const round = (x) => (x === null ? null : Math.round(x * 10) / 10);
const framesOf = (prefix, frames) => ({
  [prefix + "Frames"]: frames.length,
  [prefix + "FrameP50Ms"]: round(pick(frames, 0.5)),
  [prefix + "FrameP95Ms"]: round(pick(frames, 0.95)),
  [prefix + "FrameMaxMs"]: frames.length > 0 ? round(Math.max(...frames)) : null,
});
const runOf = (prefix, run) =>
  run === null
    ? {}
    : {
        ...framesOf(prefix, run.frames),
        [prefix + "LongTasks"]: observer ? run.tasks.length : null,
        [prefix + "LongTaskMaxMs"]: observer && run.tasks.length > 0 ? round(Math.max(...run.tasks)) : null,
        ...(run.drawn ? { [prefix + "Commits"]: run.drawn.commits, [prefix + "ComponentsDrawn"]: run.drawn.components } : {}),
        ...(prefix === "shown" || prefix === "project" ? { [prefix === "shown" ? "streamedChars" : "projectStreamedChars"]: run.chars } : {}),
      };
return {
  firstOpenMs: round(opens[0]),
  openMedianMs: round(pick(opens, 0.5)),
  openP95Ms: round(pick(opens, 0.95)),
  openMaxMs: round(Math.max(...opens)),
  ...framesOf("idle", idle),
  idleLongTasks: observer ? idleLongTasks : null,
  ...runOf("shown", shownRun),
  ...runOf("hidden", hiddenRun),
  ...runOf("project", projectRun),
};
