// The global shortcut: CommandOrControl+Shift+A, from anywhere on the desktop, brings the window up
// and jumps to the next waiting session. Registered once after the first render; a failure is only
// logged. Runs on the page's loop.
import { invoke, listen } from "../desktop/bridge";

export const GLOBAL_SHORTCUT = "CommandOrControl+Shift+A";

export async function registerGlobalShortcut(target: Window = window): Promise<void> {
  try {
    if ((await invoke("plugin:global-shortcut|is_registered", { shortcut: GLOBAL_SHORTCUT })) === true) return;
    await listen("global-shortcut", (e) => {
      const p = e.payload as { shortcut?: unknown; state?: unknown } | null;
      if (!p || p.state !== "Pressed" || p.shortcut !== GLOBAL_SHORTCUT) return;
      invoke("focus_window")
        .catch(() => {})
        .finally(() => target.dispatchEvent(new Event("qv:next-waiting")));
    });
    await invoke("plugin:global-shortcut|register", { shortcut: GLOBAL_SHORTCUT });
  } catch (e) {
    console.warn("Could not register the global shortcut", e);
  }
}
