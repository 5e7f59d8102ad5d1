// The build snapshot the window program sends in keeper mode ("host-build", and the `host_build`
// answer), reduced to the line the start-up page shows. Anything that is not a keeper snapshot
// shows nothing.
import { invoke, listen, type Unlisten } from "../desktop/bridge";

export interface HostBuildView {
  text: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function commitOf(source: unknown): string | null {
  return isObject(source) && typeof source.commit === "string" ? source.commit : null;
}

export function describeHostBuild(snapshot: unknown): HostBuildView | null {
  if (!isObject(snapshot) || snapshot.mode !== "keeper") return null;
  const parts = ["Agents run in the background keeper"];
  const host = commitOf(snapshot.host);
  if (host !== null) parts.push(`host build ${host}`);
  if (snapshot.sameBuild === false) parts.push("not this window's build");
  if (typeof snapshot.background === "boolean") {
    parts.push(`background mode ${snapshot.background ? "on" : "off"}`);
  }
  return { text: parts.join(" · ") };
}

// Asks for the snapshot once and follows every later one; `show` gets each view (null for a
// snapshot that is not a keeper's).
export function followHostBuild(show: (view: HostBuildView | null) => void): Promise<Unlisten> {
  let live = false;
  const unlisten = listen("host-build", (e) => {
    live = true;
    show(describeHostBuild(e.payload));
  });
  invoke("host_build").then(
    (snapshot) => {
      if (!live) show(describeHostBuild(snapshot));
    },
    () => {},
  );
  return unlisten;
}
