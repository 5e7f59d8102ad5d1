// The rules of app frames as plain functions: which frame addresses are accepted, the sandbox they
// get, sizes, links, messages, link drags and change notices, and how an app's status reads.
// Pure code; runs on the page's loop.
import type { ExternalApp } from "../../protocol/appRecords";
import { keptSessions, sameOn } from "../../store/keptSelectors";

export const FRAME_HEIGHT_MIN = 24;
export const FRAME_HEIGHT_MAX = 2_000;
export const INLINE_HEIGHT_START = 160;
export const PROGRESS_EVERY_MS = 20_000;
export const TEARDOWN_MS = 1_000;
export const LINK_DRAG_MS = 120_000;

const SANDBOX_OPAQUE = "allow-scripts allow-forms";
const SANDBOX_OWN_ORIGIN = "allow-scripts allow-same-origin allow-forms";

/**
 * The frame address as accepted, or an error text. Only loopback http addresses, and never the
 * page's own origin or the host's call origin: a frame there would share the page's rights.
 */
export function checkFrameUrl(url: string, refused: string[]): { url: URL } | { error: string } {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { error: "the app's address is not a web address" };
  }
  if (parsed.protocol !== "http:" || parsed.hostname !== "127.0.0.1") return { error: "the app's address is not on this computer" };
  if (parsed.username !== "" || parsed.password !== "") return { error: "the app's address carries a login" };
  if (refused.includes(parsed.origin)) return { error: "the app's address is Norvanta's own" };
  return { url: parsed };
}

/**
 * The sandbox of a frame. Scripts in a frame with the same origin as another app's frame could
 * reach into it, so same-origin rights go only to a frame whose origin no other app uses.
 */
export function sandboxFor(origin: string, otherAppOrigins: string[]): string {
  return otherAppOrigins.includes(origin) ? SANDBOX_OPAQUE : SANDBOX_OWN_ORIGIN;
}

/** The origin the frame's messages carry under that sandbox. */
export function messageOrigin(sandbox: string, origin: string): string {
  return sandbox.includes("allow-same-origin") ? origin : "null";
}

/** The frame's address with the theme in its fragment. */
export function frameAddress(url: URL, theme: "dark" | "light"): string {
  const copy = new URL(url.href);
  copy.hash = "color-scheme=" + theme;
  return copy.href;
}

/** The height a size change gives: rounded up and kept in bounds; null for no number. */
export function frameHeight(reported: number | undefined): number | null {
  if (reported === undefined || !Number.isFinite(reported)) return null;
  return Math.min(FRAME_HEIGHT_MAX, Math.max(FRAME_HEIGHT_MIN, Math.ceil(reported)));
}

/** Whether a link may be offered to the user at all. */
export function linkAllowed(url: string): boolean {
  try {
    return ["http:", "https:", "mailto:"].includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

/** The text parts of an app's message, and how many other parts were dropped. */
export function messageText(content: unknown[]): { text: string; dropped: number } {
  const texts: string[] = [];
  let dropped = 0;
  for (const part of content) {
    const p = part as { type?: unknown; text?: unknown } | null;
    if (p && p.type === "text" && typeof p.text === "string") texts.push(p.text);
    else dropped += 1;
  }
  return { text: texts.join("\n\n"), dropped };
}

export function droppedLine(dropped: number): string {
  return dropped + " non-text part" + (dropped > 1 ? "s" : "") + " will not be sent.";
}

/**
 * Whether the app's code change is told to the frame: not when the counter moved exactly one step
 * since the frame was last told (or opened) and this very frame made it.
 */
export function shouldNotifyChange(acknowledged: number, now: number, changedBy: string | null, instanceId: string | null): boolean {
  if (now <= acknowledged) return false;
  return !(now - acknowledged === 1 && changedBy !== null && changedBy === instanceId);
}

/** A drag's end point in page coordinates, or null when it ended inside the frame. */
export function dragEndPoint(
  note: { x: number; y: number; width: number; height: number },
  box: { left: number; top: number; width: number; height: number; borderLeft: number; borderTop: number },
  inPage: boolean,
): { x: number; y: number } | null {
  if (inPage) {
    const inside = note.x >= box.left && note.x < box.left + box.width && note.y >= box.top && note.y < box.top + box.height;
    return inside ? null : { x: note.x, y: note.y };
  }
  if (note.width <= 0 || note.height <= 0) return null;
  const innerW = box.width - 2 * box.borderLeft;
  const innerH = box.height - 2 * box.borderTop;
  if (note.x >= 0 && note.y >= 0 && note.x < note.width && note.y < note.height) return null;
  return { x: box.left + box.borderLeft + (note.x / note.width) * innerW, y: box.top + box.borderTop + (note.y / note.height) * innerH };
}

export interface StatusLook {
  label: string;
  reason: string | null;
  runnable: boolean;
  tone: "ok" | "busy" | "alert" | "muted";
}

export function appStatus(app: Pick<ExternalApp, "status" | "error" | "machine" | "imported">): StatusLook {
  if (app.machine) {
    return {
      label: "Later version", runnable: false, tone: "muted",
      reason: "Apps on another machine open here in a later version of Norvanta. Their tools already work for the sessions on that machine.",
    };
  }
  switch (app.status) {
    case "running": return { label: "Running", reason: null, runnable: true, tone: "ok" };
    case "stopped": return { label: "Stopped", reason: null, runnable: true, tone: "muted" };
    case "starting": return { label: "Starting", reason: null, runnable: true, tone: "busy" };
    case "crashed": return { label: "Crashed", reason: app.error, runnable: true, tone: "alert" };
    case "failed": return { label: "Failed", reason: app.error ?? "It failed to start several times in a row.", runnable: false, tone: "alert" };
    case "untrusted": return { label: "Not trusted", reason: "This project isn't trusted, so its apps don't run.", runnable: false, tone: "muted" };
    case "unconfirmed":
      return {
        label: app.imported?.confirmedAt ? "Needs review" : "Not enabled",
        reason: app.error ?? "This app was imported and is not enabled yet.", runnable: false, tone: "alert",
      };
    default:
      return { label: "Invalid", reason: app.error ?? "The app manifest could not be read.", runnable: false, tone: "alert" };
  }
}

export function appTitle(app: Pick<ExternalApp, "name" | "appId"> | undefined, appId: string): string {
  return app?.name ?? app?.appId ?? appId;
}

/** Apps by title, then id. */
export function sortApps<T extends Pick<ExternalApp, "name" | "appId">>(apps: T[]): T[] {
  return [...apps].sort((a, b) => {
    const t = appTitle(a, a.appId).localeCompare(appTitle(b, b.appId));
    return t !== 0 ? t : a.appId < b.appId ? -1 : a.appId > b.appId ? 1 : 0;
  });
}

/** The sessions an app's message may go to, kept while each is listed alike. One per mounted list. */
export function sendToSessions() {
  return keptSessions(sameOn(["tool", "kind", "name", "projectId"]));
}
