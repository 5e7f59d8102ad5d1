// The desktop system object and the capability record: what this window offers the views beyond the
// agent host (notifications, alerts, the badge, the editor, the opener, file pickers, window moves
// and appearance, app links), each through the window program's commands. Page's loop.
import { invoke } from "../desktop/bridge";
import { openUrl } from "../platform/desktop";
import type { DesktopInfo } from "../platform/desktop";
import type { Capabilities, DesktopSystem } from "../platform/context";
import { onAppLink } from "./appLinks";
import { rgbOf } from "../views/appearance/theme";

export const notificationsOffText = "Notifications are turned off — enable them for Norvanta in System Settings";

export function desktopCapabilities(info: DesktopInfo): Capabilities {
  const chromium = typeof navigator !== "undefined" && "userAgentData" in navigator;
  return {
    osNotifications: true,
    dockBadge: true,
    globalShortcuts: true,
    processSupervision: true,
    openInIde: true,
    windowControlsInset: info.windowControlsInset,
    shortcutKeys: info.shortcutKeys,
    fileManagerName: info.fileManagerName,
    // A Chromium engine ends a drag over a frame in the page; WebKitGTK does not.
    frameDragEndInPage: chromium,
    // WebKitGTK scrolls a line up for the up arrow with Ctrl, Shift, Alt or Super held, and for
    // the wheel with Ctrl held; Chromium scrolls nothing for the arrow with Ctrl, Shift or Super,
    // and zooms for the wheel with Ctrl (a touchpad's pinch comes as one).
    modifiersScroll: !chromium,
  };
}

function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

// The webview's own permission state; without the browser's object it counts as not yet asked.
function webviewPermission(): string {
  return typeof Notification !== "undefined" ? Notification.permission : "default";
}

async function askPermission(): Promise<boolean> {
  const own = webviewPermission();
  if (own === "granted") return true;
  if (own === "default" && (await invoke("plugin:notification|is_permission_granted").catch(() => false)) === true) return true;
  return (await invoke("plugin:notification|request_permission").catch(() => null)) === "granted";
}

/** The permission is settled on the first notification and holds for the life of the page. */
export function notifier(): (title: string, body: string) => Promise<void> {
  let permission: Promise<boolean> | null = null;
  let toldOff = false;
  return async (title, body) => {
    permission ??= askPermission();
    if (!(await permission)) {
      if (toldOff) return;
      toldOff = true;
      throw new Error(notificationsOffText);
    }
    await invoke("plugin:notification|notify", { options: { title, body } });
  };
}

export function createDesktopSystem(): DesktopSystem {
  const pick = (options: Record<string, unknown>) =>
    invoke<string | string[] | null>("plugin:dialog|open", { options: { multiple: false, ...options } }).then((p) => (typeof p === "string" ? p : null));
  return {
    notify: notifier(),
    alert: (kind, sound) => invoke<void>("alert", { kind, sound }),
    setBadge: (count) => invoke<void>("set_badge", { count: Math.max(0, Math.trunc(count)) }),
    openInIde: (path, line) =>
      invoke<void>("open_in_ide", line === undefined ? { path } : { path, line }).catch((e: unknown) => {
        throw new Error(errorText(e));
      }),
    openUrl,
    pickDirectory: () => pick({ directory: true, title: "Choose project directory" }),
    pickFile: ({ title, extensions }) => pick({ directory: false, title, filters: [{ name: title, extensions }] }),
    startWindowDrag: () => invoke<void>("plugin:window|start_dragging"),
    setWindowAppearance(theme, background) {
      // Only the window's frame follows the page's look; where the window refuses, it keeps its own.
      invoke("plugin:window|set_theme", { theme }).catch(() => {});
      const rgb = rgbOf(background);
      if (rgb) invoke("plugin:window|set_background_color", { color: rgb }).catch(() => {});
    },
    onAppLink,
  };
}
