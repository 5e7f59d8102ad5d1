// The front end's store attached to the real stand-in host through the real platform and client:
// what one window does shows in another, history loaded while a turn streams merges into one
// timeline, and an approval answered in one window ends the wait in both.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openWindow, startHost, until, type RunningHost } from "./standin";

let hostDir = "";
let work = "";
let running: RunningHost | null = null;
const disposers: (() => void)[] = [];

beforeAll(() => {
  hostDir = buildHost();
  work = mkdtempSync(join(tmpdir(), "standin-store-"));
});
afterEach(async () => {
  for (const d of disposers.splice(0)) d();
  await running?.stop();
  running = null;
});
afterAll(() => {
  rmSync(work, { recursive: true, force: true });
});

// A window: a store attached through a platform on a real socket.
async function window(port: number) {
  const w = await openWindow(port);
  disposers.push(w.dispose);
  await w.attached;
  return w;
}

async function sessionIn(w: Awaited<ReturnType<typeof window>>) {
  const project = await w.platform.projects.add(work);
  return w.platform.agents.createSession({ projectId: project.id, cwd: work, tool: "standin" });
}

describe("the store on the stand-in host", () => {
  it("shows a session made in another window", async () => {
    running = await startHost(hostDir);
    const a = await window(running.port);
    const b = await window(running.port);
    const session = await sessionIn(a);
    await until(() => b.s().sessions[session.id], "the session in the other window");
    expect(b.s().sessions[session.id]).toMatchObject({ id: session.id, state: "idle" });
  });

  it("merges history loaded during a streamed turn into one timeline with the whole reply", async () => {
    running = await startHost(hostDir, { env: { STANDIN_TURN_STEP_MS: "3" } });
    const w = await window(running.port);
    const session = await sessionIn(w);
    const text = "stream a long answer ".repeat(6);
    await w.platform.agents.send(session.id, text);
    await until(() => (w.s().chat[session.id] ?? []).some((i) => i.kind === "assistant"), "the reply to start");
    await w.s().loadHistory(session.id);
    await until(() => w.s().sessions[session.id]?.state === "idle" && (w.s().chat[session.id] ?? []).some((i) => i.kind === "assistant" && i.text.endsWith(text)), "the end of the turn");
    const chat = w.s().chat[session.id]!;
    expect(chat.filter((i) => i.kind === "assistant").map((i) => (i.kind === "assistant" ? i.text : ""))).toEqual([`Stand-in reply to: ${text}`]);
    expect(chat.filter((i) => i.kind === "user")).toHaveLength(1);
    const stored = chat.flatMap((i) => (i.storedSeq !== undefined ? [i.storedSeq] : []));
    expect(new Set(stored).size).toBe(stored.length);
    expect(new Set(chat.map((i) => i.seq)).size).toBe(chat.length);
  });

  it("ends an approval's wait in both windows when one answers", async () => {
    running = await startHost(hostDir);
    const a = await window(running.port);
    const b = await window(running.port);
    const session = await sessionIn(a);
    await a.platform.agents.send(session.id, "needs approval");
    await until(() => a.s().sessions[session.id]?.pendingApproval && b.s().sessions[session.id]?.pendingApproval, "the request in both");
    const requestId = b.s().sessions[session.id]!.pendingApproval!.requestId;
    await b.s().respondApproval(session.id, requestId, "allow");
    for (const w of [a, b]) {
      await until(() => w.s().sessions[session.id]?.pendingApproval === null && w.s().sessions[session.id]?.state === "idle", "the wait to end");
    }
  });
});
