// A stand-in host with a scripted world for the view tests: projects in fresh folders and sessions
// whose records are patched as the host would report them, the control channel, a plain client,
// the browser harness, and the list of methods the page called.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { startHarness, type Harness } from "./harness";

export const TOKEN = "integration-token";

export interface World {
  h: Harness;
  host: RunningHost;
  control: Awaited<ReturnType<typeof openControl>>;
  client: Awaited<ReturnType<typeof openClient>>["client"];
  /** Ids and folders by the names the test gave. */
  ids: Record<string, string>;
  dirs: Record<string, string>;
  project(name: string, fields?: Record<string, unknown>): Promise<string>;
  session(projectId: string, name: string, fields?: Record<string, unknown>): Promise<string>;
  methodsSent(): Promise<string[]>;
  close(): Promise<void>;
}

export async function startWorld(): Promise<World> {
  const host = await startHost(buildHost());
  const control = await openControl(host.port);
  const client = (await openClient(host.port)).client;
  const h = await startHarness();
  const ids: Record<string, string> = {};
  const dirs: Record<string, string> = {};
  return {
    h, host, control, client, ids, dirs,
    async project(name, fields = {}) {
      const dir = mkdtempSync(join(tmpdir(), "nv-world-" + name + "-"));
      const p = (await client.call("projects.add", { path: dir })) as { id: string };
      await control.call("standin.patch", { kind: "project", id: p.id, fields: { name, ...fields } });
      dirs[name] = dir;
      return (ids[name] = p.id);
    },
    async session(projectId, name, fields = {}) {
      const s = (await client.call("agents.createSession", { projectId, cwd: dirs[name] ?? "/", tool: "standin" })) as { id: string };
      await control.call("standin.patch", { kind: "session", id: s.id, fields: { name, autoNamed: false, ...fields } });
      return (ids[name] = s.id);
    },
    async methodsSent() {
      return ((await control.call("standin.received")) as { method?: string }[]).flatMap((e) => (e.method ? [e.method] : []));
    },
    async close() {
      control.close();
      client.close();
      await host.stop();
      await h.close();
    },
  };
}
