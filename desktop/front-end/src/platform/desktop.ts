// What the views reach of the window program beyond the agent host: the shortcut names, the file
// manager's name, the build mode, the opener and the native file operations. Read once at start-up
// through the desktop bridge; runs on the page's loop.
import { invoke } from "../desktop/bridge";

export interface ShortcutKeys {
  mod: string;
  alt: string;
  join: string;
}

export interface DesktopInfo {
  shortcutKeys: ShortcutKeys;
  fileManagerName: string;
  mode: "direct" | "keeper";
  /** Room the window's own controls take at the header's left. */
  windowControlsInset: number;
}

const macKeys: ShortcutKeys = { mod: "⌘", alt: "⌥", join: "" };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function keysOf(value: unknown): ShortcutKeys {
  if (!isObject(value)) return macKeys;
  const { mod, alt, join } = value;
  if (typeof mod !== "string" || typeof alt !== "string" || typeof join !== "string") return macKeys;
  return { mod, alt, join };
}

export async function readDesktopInfo(): Promise<DesktopInfo> {
  const [inset, keys, manager, build] = await Promise.all([
    invoke("window_controls_inset").catch(() => 0),
    invoke("shortcut_keys").catch(() => null),
    invoke("file_manager_name").catch(() => null),
    invoke("host_build").catch(() => null),
  ]);
  return {
    shortcutKeys: keysOf(keys),
    fileManagerName: typeof manager === "string" && manager !== "" ? manager : "file manager",
    mode: isObject(build) && build.mode === "keeper" ? "keeper" : "direct",
    windowControlsInset: typeof inset === "number" && Number.isFinite(inset) && inset > 0 ? inset : 0,
  };
}

/** A shortcut label from parts: "mod" and "alt" become the platform's names. */
export function shortcutLabel(keys: ShortcutKeys, ...parts: string[]): string {
  return parts.map((p) => (p === "mod" ? keys.mod : p === "alt" ? keys.alt : p)).join(keys.join);
}

export function backLabel(keys: ShortcutKeys): string {
  return keys.join === "" ? shortcutLabel(keys, "mod", "[") : shortcutLabel(keys, "alt", "←");
}

export function forwardLabel(keys: ShortcutKeys): string {
  return keys.join === "" ? shortcutLabel(keys, "mod", "]") : shortcutLabel(keys, "alt", "→");
}

const openable = new Set(["http:", "https:", "mailto:", "tel:"]);

/** The scheme check the opener applies; the page never opens anything else. */
export function isOpenableUrl(url: string): boolean {
  try {
    return openable.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

/** Opens a web or mail address outside the window; anything else is refused here already. */
export function openUrl(url: string): Promise<void> {
  if (!isOpenableUrl(url)) return Promise.reject(new Error("Not a link Norvanta opens: " + url));
  return invoke<void>("plugin:opener|open_url", { url });
}
