// The page of the evidence benchmark: a diff view and a project's Terminal tab attached to the
// stand-in host named in the query (?port=&token=&path=), with the measurements as window
// functions the runner calls through Chromium. Page's loop.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { defaultViewTimings, PlatformProvider, type Platform } from "../src/platform/context";
import { createHostPlatform } from "../src/host/platform";
import type { Project } from "../src/protocol/projectRecords";
import { createAppStore } from "../src/store/appStore";
import { DiffView } from "../src/views/evidence/DiffView";
import { TerminalTab } from "../src/views/terminals";
import { GitTab } from "../src/views/evidence/GitTab";
import { FileTree } from "../src/views/evidence/FileTree";
import { Terminal as Xterm } from "@xterm/xterm";
import { claimGraphicsProcessor, shownRows, watchTerminals } from "../tests/browser/harness/xtermProbe";

const query = new URLSearchParams(location.search);
// The terminals the page opens, read from their buffers whichever renderer draws them.
const terminals = watchTerminals();
// The sizes of the writes into xterm.js during a run: how far the page joins what arrives.
let writeSizes: number[] = [];
const write = Xterm.prototype.write;
Xterm.prototype.write = function (this: Xterm, data: string | Uint8Array, callback?: () => void) {
  if (data.length > 0) writeSizes.push(data.length);
  write.call(this, data, callback);
};
// ?gpu=1: the terminal draws with xterm.js's WebGL renderer on the engine's software WebGL (to compare
// it with the DOM renderer the view keeps there).
if (query.get("gpu") === "1") claimGraphicsProcessor();
const host = createHostPlatform({ hostUrl: "ws://127.0.0.1:" + query.get("port"), token: query.get("token") ?? "" });
const { store } = createAppStore();
globalThis.__nvBridge = { invoke: async () => null as never, listen: async () => () => {} };
const platform: Platform = {
  host,
  store,
  desktop: { shortcutKeys: { mod: "Ctrl", alt: "Alt", join: "+" }, fileManagerName: "Files", mode: "direct" },
  timings: defaultViewTimings,
};
const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));

/** A diff of one file with `changed` lines, half removed and half added, in hunks of 100. */
function bigDiff(changed: number): string {
  const out = ["diff --git a/big.ts b/big.ts", "index 1111111..2222222 100644", "--- a/big.ts", "+++ b/big.ts"];
  for (let h = 0; h < changed / 100; h++) {
    out.push(`@@ -${h * 60 + 1},53 +${h * 60 + 1},53 @@ function block${h}() {`);
    for (let i = 0; i < 50; i++) out.push(`-  const value${i} = compute(${h}, ${i}); // old`);
    for (let i = 0; i < 50; i++) out.push(`+  const value${i} = computeFaster(${h}, ${i}, options); // new`);
    out.push("   return total;", "   }", " ");
  }
  return out.join("\n") + "\n";
}

const w = window as unknown as Record<string, unknown>;
w.benchDiff = async (changed: number) => {
  const el = document.getElementById("diff")!;
  const diff = bigDiff(changed);
  const project = { id: "bench" } as Project;
  const root = createRoot(el);
  const t0 = performance.now();
  flushSync(() =>
    root.render(
      <PlatformProvider platform={platform}>
        <div style={{ height: "600px", display: "flex", flexDirection: "column" }}>
          <DiffView project={project} diff={diff} truncated={false} binary={false} />
        </div>
      </PlatformProvider>,
    ),
  );
  while (el.querySelectorAll("[data-row]").length === 0) await frame();
  const rendered = performance.now() - t0;
  await frame();
  const painted = performance.now() - t0;
  const rows = el.querySelectorAll("[data-row]").length;
  root.unmount();
  return { rendered, painted, rows };
};

w.benchOpenTerminal = async () => {
  await store.getState().attach(host);
  const project = await host.client.call("projects.add", { path: query.get("path") ?? "" });
  createRoot(document.getElementById("term")!).render(
    <div style={{ height: "600px", width: "900px", display: "flex", flexDirection: "column" }}>
      <TerminalTab store={store} projectId={project.id} />
    </div>,
  );
  for (;;) {
    const list = await host.terminal.list(project.id);
    if (list.length > 0 && screen().includes("$")) return list[0]!.terminalId;
    await new Promise((r) => setTimeout(r, 20));
  }
};

/** The rows the first terminal shows. */
const screen = () => shownRows(terminals[0]);

/** Sends a command whose output is `bytes` long and ends in a marker; the time until the marker shows. */
let runs = 0;
w.benchThroughput = async (terminalId: string, bytes: number) => {
  const lines = Math.floor(bytes / 100);
  // A marker of its own per run (the shell computes it, so the echoed command never matches).
  runs += 1;
  const marker = `END-${1000 + runs}-MARK`;
  // When the marker reached the page as a frame: the rest of the time is the terminal's own work.
  let tail = "";
  let arrived = 0;
  const frameSizes: number[] = [];
  const stop = host.terminal.onOutput((o) => {
    if (o.terminalId === terminalId) frameSizes.push(o.data.length);
    if (o.terminalId !== terminalId || arrived) return;
    tail = (tail + o.data).slice(-marker.length * 2);
    if (tail.includes(marker)) arrived = performance.now();
  });
  // Tasks of the page's main thread over 50 ms while the flood runs: what a call's answer can wait behind.
  const longTasks: number[] = [];
  const watcher = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push(e.duration);
  });
  watcher.observe({ type: "longtask" });
  writeSizes = [];
  let frames = 0;
  const t0 = performance.now();
  await host.terminal.input(terminalId, `head -c ${lines * 99} /dev/zero | tr '\\0' x | fold -w 99; echo END-$((1000+${runs}))-MARK\r`);
  // Round trips to the host while the flood runs: what a click or a typed key waits for. Those
  // begun while output still arrives are kept apart from those begun after its last byte came, when
  // the page only draws what it holds and the socket is quiet.
  const trips: number[] = [];
  const tripsAfter: number[] = [];
  let flooding = true;
  const tripping = (async () => {
    while (flooding) {
      const c0 = performance.now();
      const into = arrived ? tripsAfter : trips;
      // A small answer, so the figure is the wait behind the flood and not the answer's own size.
      await host.client.call("prefs.get", {});
      into.push(performance.now() - c0);
    }
  })();
  while (!screen().includes(marker)) {
    await frame();
    frames += 1;
  }
  const ms = performance.now() - t0;
  flooding = false;
  await tripping;
  stop();
  watcher.disconnect();
  return { ms, arrivedMs: arrived - t0, bytes: lines * 100, trips, tripsAfter, longTasks, writes: writeSizes, frames, frameSizes };
};

/** Arms a watch on the terminal's rows: `benchEchoed` gives the time from arming to the next change. */
let armed: Promise<number> | null = null;
w.benchArm = () => {
  const term = terminals[0]!;
  const before = screen();
  const t0 = performance.now();
  armed = new Promise<number>((resolve) => {
    // Each time the renderer drew rows (either renderer), whether the screen now differs.
    const seen = term.onRender(() => {
      if (screen() === before) return;
      seen.dispose();
      resolve(performance.now() - t0);
    });
  });
  return true;
};
w.benchEchoed = () => armed;

/**
 * Watches frames from now until `done()` holds and three more frames have passed: the longest gap
 * between two frames (the worst frame the user saw) and the time until `done()`.
 */
async function worstFrame(done: () => boolean): Promise<{ worst: number; ms: number }> {
  const t0 = performance.now();
  let last = t0;
  let worst = 0;
  let ms = 0;
  let after = 0;
  while (after < 3) {
    await frame();
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
    if (ms === 0 && done()) ms = now - t0;
    if (ms > 0) after += 1;
  }
  return { worst, ms };
}

let bigProject: Project | null = null;
const big = () => document.getElementById("big")!;

/** Opens the Git tab of the project at `path`: the worst frame until `rows` changes are listed. */
w.benchGitOpen = async (path: string, rows: number) => {
  await store.getState().attach(host);
  bigProject = (await host.client.call("projects.add", { path })) as Project;
  const project = bigProject;
  const root = createRoot(big());
  const shown = () => big().querySelector(".nv-ev-subhead span")?.textContent === rows + " changes" && big().querySelector(".nv-ev-change") !== null;
  const c0 = performance.now();
  await host.git.status(project.id);
  const statusMs = performance.now() - c0;
  const measure = worstFrame(shown);
  root.render(
    <PlatformProvider platform={platform}>
      <div style={{ height: "700px", width: "360px", display: "flex", flexDirection: "column" }}>
        <GitTab project={project} />
      </div>
    </PlatformProvider>,
  );
  const result = await measure;
  return { ...result, statusMs, drawn: big().querySelectorAll(".nv-ev-change").length };
};

/** Arms the commit box: `benchKeyDone` gives the time from the next key's press until it is drawn. */
let key: Promise<number> | null = null;
w.benchKeyArm = () => {
  const box = big().querySelector("textarea")!;
  key = new Promise<number>((resolve) => {
    let t0 = 0;
    const down = () => (t0 = performance.now());
    const input = () => {
      box.removeEventListener("beforeinput", down, true);
      box.removeEventListener("input", input);
      // React has drawn the letter when the input's task ends (a typed key is a discrete event).
      setTimeout(() => resolve(performance.now() - t0), 0);
    };
    // From the text's change (the driver's key press comes as several messages; their gaps are its own).
    box.addEventListener("beforeinput", down, true);
    box.addEventListener("input", input);
  });
  return true;
};
w.benchKeyDone = () => key;

/** Opens the Files tab and then `folder` in it: the worst frame until its last entry is listed. */
w.benchFolderOpen = async (folder: string, last: string) => {
  const project = bigProject!;
  const el = document.getElementById("tree")!;
  const root = createRoot(el);
  root.render(
    <PlatformProvider platform={platform}>
      <div style={{ height: "700px", width: "360px", display: "flex", flexDirection: "column" }}>
        <FileTree project={project} />
      </div>
    </PlatformProvider>,
  );
  while (!el.querySelector(`[data-path="${folder}"]`)) await frame();
  const list = () => el.querySelector(".nv-ev-tree") as HTMLElement | null;
  const measure = worstFrame(() => {
    // The list scrolled to its end draws the folder's last entry once the listing is in.
    const l = list();
    if (!l) return false;
    l.scrollTop = l.scrollHeight;
    return el.querySelector(`[data-path="${folder}/${last}"]`) !== null;
  });
  store.getState().toggleDir(project.id, folder);
  const result = await measure;
  const drawn = el.querySelectorAll(".nv-ev-file").length;
  root.unmount();
  return { ...result, drawn };
};
