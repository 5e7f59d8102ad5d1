// The relaunch interface of a keeper-mode window: readiness from the window program, the relaunch
// itself, and the host's busy flag from the build snapshot. Runs on the page's loop.
import { invoke, listen } from "../desktop/bridge";
import { errorMessage } from "../host/hostCallError";
import type { Relaunch } from "../platform/context";



const busyOf = (snapshot: unknown): boolean | null => {
  const busy = typeof snapshot === "object" && snapshot !== null ? (snapshot as { busy?: unknown }).busy : undefined;
  return typeof busy === "boolean" ? busy : null;
};

export function createRelaunch(): Relaunch {
  return {
    async check() {
      try {
        const r = (await invoke("relaunch_info")) as Record<string, unknown>;
        return {
          ready: r?.ready === true,
          reason: typeof r?.reason === "string" ? r.reason : "",
          version: typeof r?.version === "string" ? r.version : undefined,
          bundlePath: typeof r?.bundlePath === "string" ? r.bundlePath : undefined,
        };
      } catch (e) {
        return { ready: false, reason: errorMessage(e) };
      }
    },
    async relaunch() {
      try {
        await invoke("apply_update_relaunch");
      } catch (e) {
        throw new Error(errorMessage(e), { cause: e });
      }
    },
    watchBusy(callback) {
      let live = true;
      let stop: (() => void) | undefined;
      invoke("host_build").then(
        (s) => live && callback(busyOf(s)),
        () => live && callback(null),
      );
      listen("host-build", (e) => live && callback(busyOf(e.payload))).then(
        (u) => (live ? (stop = u) : u()),
        () => {},
      );
      return () => {
        live = false;
        stop?.();
      };
    },
  };
}
