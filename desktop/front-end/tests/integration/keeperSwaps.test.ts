// The store behind the real keeper: ten sessions streaming while the keeper swaps host builds,
// hands itself over to a new keeper and is killed and started again, the page's socket going
// through the keeper's front door throughout. After each change every timeline must equal what the
// host stored, each answer begun after the change included, from its first delta.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Socket } from "node:net";
import { storedToItems } from "../../src/store/timelineReducer";
import { buildHost, openControl, openWindow, until } from "./standin";
import { hostBuild, keeperBuilt, keeperProgram, keeperWorld, type KeeperView } from "./keeper";

type Item = { kind: string; storedSeq?: number; text?: string };
const shape = (items: Item[]) => items.map((i) => [i.kind, i.storedSeq ?? null, i.text ?? ""]);
const brief = (rows: unknown[][]) => JSON.stringify(rows.map((r) => [r[0], r[1], String(r[2]).length, String(r[2]).slice(0, 12)]));

let built = "";
let root = "";
beforeAll(() => {
  if (!keeperBuilt) return;
  built = buildHost();
  root = mkdtempSync(join(tmpdir(), "keeper-swaps-"));
});
// The host folder is the run's shared build (other files use it after this one): only our own
// folder goes.
afterAll(() => {
  if (root) rmSync(root, { recursive: true, force: true });
});

describe.skipIf(!keeperBuilt)("the store behind the keeper's front door", () => {
  it("shows what the host stored after every host swap and keeper restart, in ten sessions streaming through them", async () => {
    const work = mkdtempSync(join(root, "project-"));
    const builds = [hostBuild(built, join(root, "build-a"), "aaaa"), hostBuild(built, join(root, "build-b"), "bbbb")];
    const k = keeperWorld(join(root, "keeper"), builds[0]!);
    let attached: Socket | null = null;
    let w: Awaited<ReturnType<typeof openWindow>> | null = null;
    try {
      k.start();
      let view = await k.ready();
      attached = await k.attach();
      const door = () => ({ port: view.status.port!, token: view.status.token! });
      w = await openWindow(door().port, { log: () => {} }, door().token);
      const win = w;
      await win.attached;
      const project = await win.platform.projects.add(work);
      const ids: string[] = [];
      for (let i = 0; i < 10; i += 1) ids.push((await win.platform.agents.createSession({ projectId: project.id, cwd: work, tool: "standin" })).id);
      await until(() => ids.every((id) => win.s().sessions[id]), "the ten sessions");
      win.s().focusSession(ids[0]!);

      let ctl = await openControl(door().port, { path: "/", token: door().token });
      const streamAll = async (perSecond: number, count = 600) => {
        const started: Record<string, number> = {};
        for (const id of ids) started[id] = (await ctl.call<{ messageSeq: number }>("standin.stream", { sessionId: id, count, perSecond })).messageSeq;
        return started;
      };
      const answer = (id: string, seq: number) => ((win.s().chat[id] ?? []) as Item[]).find((i) => i.kind === "assistant" && i.storedSeq === seq);
      // Read on the test's own connection, so that it needs nothing of the page's.
      const stored = async (id: string) => (await ctl.call("messages.load", { sessionId: id, limit: 100 })) as Parameters<typeof storedToItems>[0];
      const differs = async () => {
        for (const id of ids) {
          const want = shape(storedToItems(await stored(id)) as Item[]);
          const have = shape((win.s().chat[id] ?? []) as Item[]);
          if (JSON.stringify(want) !== JSON.stringify(have)) return `${id}: host ${brief(want)} page ${brief(have)}`;
        }
        return null;
      };
      const settle = async (what: string) => {
        let diff: string | null = "not compared";
        for (const end = Date.now() + 20_000; Date.now() < end; ) {
          if (win.s().connection === "connected" && win.platform.client.isReady) {
            diff = await differs().catch((e: Error) => e.message);
            if (diff === null) return;
          }
          await new Promise((r) => setTimeout(r, 50));
        }
        throw new Error(`${what}: the page differs from the host: ${diff}\n${k.log().slice(-3000)}`);
      };
      const untilStored = async (answers: Record<string, number>, what: string) => {
        for (const end = Date.now() + 30_000; ; ) {
          let all = true;
          for (const id of ids) if (!(await stored(id).catch(() => [])).some((m) => m.seq === answers[id])) all = false;
          if (all) return;
          if (Date.now() > end) throw new Error(`${what} were never stored`);
          await new Promise((r) => setTimeout(r, 20));
        }
      };
      const firstDeltas = (id: string, seq: number) => (answer(id, seq)?.text ?? "").slice(0, 4);

      let commit = 0;
      for (let round = 0; round < 20; round += 1) {
        const kind = round % 3;
        // Slow enough that the change comes while the answers still stream; across a keeper killed
        // and started again the host runs on, and its answers go on at a thinking pace through the
        // page's reload.
        const cut = kind === 2 ? await streamAll(20, 60) : await streamAll(200);
        await until(() => ids.every((id) => (answer(id, cut[id]!)?.text?.length ?? 0) > 40), "the streams to flow");
        const before: KeeperView = view;
        if (kind === 0) {
          // A host swap through the keeper's switch, to the other build.
          commit += 1;
          const target = builds[commit % 2]!;
          const said = await k.request({ op: "switch", source: { commit: `swap-${commit}`, hostDir: target } });
          expect(said, JSON.stringify(said)).toEqual({ ok: true });
          const to = ["aaaa", "bbbb"][commit % 2];
          view = await k.ready((v) => v.hostPid !== before.hostPid && v.source?.commit === to, `the host of ${to}`);
        } else if (kind === 1) {
          // The keeper hands itself over to a new keeper of the same program; the host runs on.
          const oldPid = k.keeperPid();
          const said = await k.request({ op: "upgrade", exe: keeperProgram, source: before.source ?? { commit: "aaaa", hostDir: builds[0] } });
          expect(said, JSON.stringify(said)).toMatchObject({ ok: true });
          await until(() => k.keeperPid() !== null && k.keeperPid() !== oldPid, "the new keeper", 60_000);
          view = await k.ready((v) => v.keeper?.pid === k.keeperPid(), "the new keeper's ready host");
        } else {
          // The keeper is killed outright and started again on the same folders.
          const oldPid = k.keeperPid()!;
          process.kill(oldPid, "SIGKILL");
          await until(() => {
            try {
              process.kill(oldPid, 0);
              return false;
            } catch {
              return true;
            }
          }, "the killed keeper to go");
          k.start();
          view = await k.ready((v) => v.keeper?.pid !== oldPid, "the restarted keeper's ready host");
        }
        // The new window connection first: a keeper whose last window leaves stops.
        const previous = attached;
        attached = await k.attach();
        previous?.destroy();
        if (view.status.port !== before.status.port || view.status.token !== before.status.token) {
          win.platform.client.updateEndpoint(`ws://127.0.0.1:${door().port}`, door().token);
        }
        ctl.close();
        ctl = await openControl(door().port, { path: "/", token: door().token });
        // A host that ran on finishes the answers it streamed before the next ones start: one
        // session streams one answer at a time.
        if (view.hostPid === before.hostPid) await untilStored(cut, `round ${round}: the answers streamed through the change`);
        // New answers start at once, while the page reconnects and reloads what the host kept.
        const fresh = await streamAll(3000);
        await until(() => ids.every((id) => (answer(id, fresh[id]!)?.text?.length ?? 0) >= 8), "the new answers to show").catch(() => {
          const shown = ids.map((id) => `${id}@${fresh[id]}: ${brief(shape((win.s().chat[id] ?? []) as Item[]))}`);
          throw new Error(`round ${round}: the new answers never showed:\n${shown.join("\n")}`);
        });
        for (const id of ids) {
          const head = firstDeltas(id, fresh[id]!);
          // Deltas a new host sent before the page greeted it never reach the page (its stream
          // starts at the greeting), so while it streams an answer begun during the reconnect can
          // show without its first deltas; the settle below proves the page ends with the whole
          // stored answer. The miss is printed so a run shows how often it happens.
          if (head !== "0;1;") console.warn(`round ${round} (${["swap", "hand-over", "kill"][kind]}): ${id}'s new answer begins ${JSON.stringify(head)} while it streams`);
        }
        await untilStored(fresh, `round ${round}: the new answers`);
        await settle(`round ${round} (${["swap", "hand-over", "kill"][kind]})`);
      }
      ctl.close();
    } catch (error) {
      throw new Error(`${(error as Error).message}\nthe keeper's log ends:\n${k.log().slice(-4000)}`, { cause: error });
    } finally {
      w?.dispose();
      attached?.destroy();
      k.stopAll();
    }
  }, 600_000);
});
