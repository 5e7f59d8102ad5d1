// Test support for the front end behind the real keeper: runs the built keeper program (with its
// waits shortened) on a data folder of its own, with the stand-in host as its host build, and talks
// to it on keeper.sock. The page reaches the host through the keeper's front door.
import { spawn, type ChildProcess } from "node:child_process";
import { cpSync, existsSync, mkdirSync, openSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { hostNode, until } from "./standin";

const repo = fileURLToPath(new URL("../../../..", import.meta.url));
const binaries = process.env.NV_BINARY_DIR ?? join(repo, "build/debug");
/** The keeper program of the tests: the product's service with its waits read from the environment. */
export const keeperProgram = join(binaries, "keeper/keeper-for-test");
export const keeperBuilt = existsSync(keeperProgram);

const SHORT_WAITS =
  "swap_start_check_ms=20000,swap_ready_wait_ms=20000,swap_drain_extra_ms=300," +
  "swap_after_stop_ms=500,swap_stop_grace_ms=300,host_stop_grace_ms=300,host_backoff_base_ms=20";

/** A host folder of its own commit: a copy of the built stand-in. */
export function hostBuild(built: string, dir: string, commit: string): string {
  mkdirSync(dir, { recursive: true });
  cpSync(join(built, "main.mjs"), join(dir, "main.mjs"));
  writeFileSync(join(dir, "bundle-info.json"), JSON.stringify({ commit, builtAt: "1700000000", protocolVersion: 1 }));
  return dir;
}

export interface KeeperView {
  status: { state: string; port?: number; token?: string };
  hostPid?: number;
  keeper?: { pid?: number };
  source?: { commit?: string; hostDir?: string };
}

/** One request on keeper.sock: a JSON line out, the first JSON line back. */
export function keeperRequest(sock: string, req: object, ms = 10_000): Promise<Record<string, unknown>> {
  return new Promise((resolve, reject) => {
    const c = connect(sock);
    let text = "";
    const timer = setTimeout(() => {
      c.destroy();
      reject(new Error(`no answer to ${JSON.stringify(req)}`));
    }, ms);
    c.on("connect", () => c.write(JSON.stringify(req) + "\n"));
    c.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      c.destroy();
      try {
        resolve(JSON.parse(text.slice(0, nl)));
      } catch (e) {
        reject(e as Error);
      }
    });
    c.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

/** A keeper world: one data folder and home; keepers started, handed over, killed and started again on it. */
export function keeperWorld(root: string, hostDir: string) {
  const data = join(root, "data");
  const home = join(root, "home");
  mkdirSync(join(home, ".local/bin"), { recursive: true });
  if (!existsSync(join(home, ".local/bin/node"))) symlinkSync(hostNode, join(home, ".local/bin/node"));
  const sock = join(data, "keeper.sock");
  const started: ChildProcess[] = [];
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (v === undefined || /^(QV_|STANDIN_|NV_TEST_|HOME=|SHELL=)/.test(k + "=")) continue;
    env[k] = v;
  }
  Object.assign(env, { HOME: home, NV_TEST_KEEPER_TIMING: SHORT_WAITS, STANDIN_CONTROL: "1", STANDIN_TURN_STEP_MS: "0" });
  const log = () => (existsSync(join(root, "keeper.log")) ? readFileSync(join(root, "keeper.log"), "utf8") : "");

  const world = {
    sock,
    log,
    request: (req: object) => keeperRequest(sock, req),
    async view(): Promise<KeeperView | null> {
      try {
        return ((await keeperRequest(sock, { op: "status" }, 3_000)).view as KeeperView) ?? null;
      } catch {
        return null;
      }
    },
    /** Waits for a ready host behind the door, with a process; `pick` may ask more of the view. */
    async ready(pick: (v: KeeperView) => boolean = () => true, what = "a ready host"): Promise<KeeperView> {
      for (const end = Date.now() + 60_000; ; ) {
        const last = await world.view();
        if (last?.status.state === "ready" && typeof last.hostPid === "number" && pick(last)) return last;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last view ${JSON.stringify(last)}\n${log()}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    /** Starts a keeper on the world's folders (after a kill, it finds what the last one left). */
    start(): ChildProcess {
      const out = join(root, "keeper.log");
      const fd = openAppend(out);
      const child = spawn(keeperProgram, ["--data-dir", data, "--host-source", hostDir], { env, stdio: ["ignore", fd, fd], detached: true });
      started.push(child);
      return child;
    },
    /** A window attached on keeper.sock, as the real window keeps one; ends with the keeper or on close. */
    attach(): Promise<Socket> {
      return new Promise((resolve, reject) => {
        const c = connect(sock);
        c.on("connect", () => c.write(JSON.stringify({ op: "attach", protocol: 1 }) + "\n"));
        c.once("data", () => resolve(c));
        c.on("error", (e) => reject(e));
      });
    },
    /** The keeper's pid as keeper.json names it. */
    keeperPid(): number | null {
      try {
        const j = JSON.parse(readFileSync(join(data, "keeper.json"), "utf8"));
        return typeof j.pid === "number" ? j.pid : null;
      } catch {
        return null;
      }
    },
    /** Ends every keeper and host of the world (SIGKILL to their process groups). */
    stopAll() {
      const pids = new Set<number>();
      for (const c of started) if (c.pid) pids.add(c.pid);
      const pid = world.keeperPid();
      if (pid) pids.add(pid);
      try {
        const j = JSON.parse(readFileSync(join(data, "keeper.json"), "utf8"));
        if (typeof j?.host?.pid === "number") pids.add(j.host.pid);
      } catch {
        // no state file
      }
      for (const p of pids) {
        for (const target of [-p, p]) {
          try {
            process.kill(target, "SIGKILL");
          } catch {
            // gone already
          }
        }
      }
    },
  };
  return world;
}

function openAppend(path: string): number {
  return openSync(path, "a");
}

export { until };
