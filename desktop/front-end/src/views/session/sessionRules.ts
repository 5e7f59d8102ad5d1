// The session view's decisions: header badges (limit, goal, background tasks, agent version), the
// settings button's label, the context gauge, app reach notices, and the composer's autocomplete
// (where it triggers and how commands are scored). Pure.
import type { BackgroundTask, Goal } from "../../protocol/sessionRecords";
import type { PermissionPreset } from "../../protocol/ids";
import { keptSession, sameBut, STREAMING_FIELDS } from "../../store/keptSelectors";

export function twoDigitTime(iso: string): string | null {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return null;
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

export function limitBadge(limit: { usedPercent?: number; resumeAt?: string }): string {
  const head = limit.usedPercent !== undefined && limit.usedPercent < 100 ? "Limit " + Math.round(limit.usedPercent) + "%" : "Limit reached";
  const at = limit.resumeAt ? twoDigitTime(limit.resumeAt) : null;
  return at ? head + " · resets " + at : head;
}

export function goalBadge(goal: Goal): { text: string; tooltip: string } {
  let text = "GOAL";
  if (goal.iterations !== undefined) text += " · " + goal.iterations;
  if (goal.status !== "active") text += " · " + goal.status;
  return { text, tooltip: [goal.objective, goal.reason].filter(Boolean).join("\n") };
}

function tasksCount(n: number): string {
  return n + (n === 1 ? " background task" : " background tasks");
}

export function backgroundBadge(tasks: BackgroundTask[]): { text: string; tooltip: string } | null {
  if (tasks.length === 0) return null;
  const running = tasks.filter((t) => t.status === "running").length;
  if (running > 0) return { text: running + " background", tooltip: tasksCount(running) + " running — open the list" };
  const failed = tasks.filter((t) => t.status === "failed").length;
  const stopped = tasks.filter((t) => t.status === "stopped").length;
  const parts = [failed > 0 ? failed + " failed" : "", stopped > 0 ? stopped + " stopped" : ""].filter(Boolean);
  return { text: "background · " + (parts.length > 0 ? parts.join(" · ") : "done"), tooltip: "Background tasks that ended — open the list" };
}

export const taskKindLabels: Record<BackgroundTask["kind"], string> = { agent: "agent", shell: "shell", mcp: "mcp", other: "task" };
export const taskStatusLabels: Record<BackgroundTask["status"], string> = { running: "running", completed: "done", failed: "failed", stopped: "stopped" };

export const presets: { id: PermissionPreset; label: string; hint: string }[] = [
  { id: "safe", label: "Safe", hint: "Asks for everything" },
  { id: "normal", label: "Normal", hint: "Asks when risky" },
  { id: "auto", label: "Auto", hint: "Never asks" },
];

export interface ModelChoice {
  id: string;
  label: string;
  efforts: string[];
  tiers: { id: string; name: string; description: string }[];
}

export function settingsLabel(
  s: { model: string | null; effort: string | null; verbosity: string | null; serviceTier: string | null; permissionPreset: PermissionPreset },
  models: ModelChoice[],
): string {
  const model = s.model === null ? null : models.find((m) => m.id === s.model);
  const tier = s.serviceTier === null ? null : (model?.tiers.find((t) => t.id === s.serviceTier)?.name ?? s.serviceTier);
  return [
    s.model === null ? "Default" : (model?.label ?? s.model),
    s.effort,
    s.verbosity === null ? null : s.verbosity + " verbosity",
    tier,
    presets.find((p) => p.id === s.permissionPreset)?.label ?? s.permissionPreset,
  ].filter((x): x is string => x !== null && x !== "").join(" · ");
}

export function contextGauge(context: { used: number; window: number } | null): { text: string; tooltip: string; high: boolean } {
  if (!context || context.window <= 0) return { text: "Context —", tooltip: "Context unknown — this session has never reported one", high: false };
  const pct = Math.round((context.used / context.window) * 100);
  return {
    text: "Context " + pct + "%",
    tooltip: "Context " + context.used.toLocaleString() + " / " + context.window.toLocaleString() + " tokens",
    high: pct >= 80,
  };
}

export interface ReachFacts {
  reason: "other-project" | "untrusted" | "app-unusable" | "restart" | "bridge-failed" | "unavailable";
  status?: string;
  appName: string;
  /** The project the app belongs to, or null for one of the user's own apps. */
  appProject: string | null;
  /** The untrusted project's name, when known. */
  untrustedProject?: string | null;
}

export function reachNotice(f: ReachFacts): string {
  const head = "This session can't use " + f.appName + "'s tools";
  switch (f.reason) {
    case "other-project":
      return f.appProject === null
        ? head + ": it is one of your apps, which only the orchestrator can use."
        : head + ": the app belongs to " + f.appProject + ". Ask in a session of " + f.appProject + " to use them.";
    case "untrusted":
      return head + ": " + (f.untrustedProject ?? "its project") + " is not trusted. Trust the project to attach its apps.";
    case "app-unusable":
      if (f.status === "failed") return head + ": the app stopped after repeated failures. Restart it from its view.";
      if (f.status === "unconfirmed") return head + ": the app is not turned on yet. Review it and turn it on first.";
      return head + ": the app's manifest is not valid. Once it is fixed, the app attaches again.";
    case "restart":
      return head + " yet: its Codex thread started before the app was attached. Restart the session to attach it.";
    case "bridge-failed":
      return head + ": the app's bridge did not start in this session. Restart the session to try again.";
    default:
      return head + ": the app is not available.";
  }
}

export type Trigger = { kind: "command" | "mention"; query: string; from: number } | null;

/** What the text up to the caret asks to complete: a command at the start, or an "@" reference. */
export function completionTrigger(text: string, caret: number): Trigger {
  const before = text.slice(0, caret);
  const command = /^\/([A-Za-z0-9_:-]*)$/.exec(before);
  if (command) return { kind: "command", query: command[1]!, from: 0 };
  const mention = /(^|\s)@([^\s@]*)$/.exec(before);
  if (mention) return { kind: "mention", query: mention[2]!, from: before.length - mention[2]!.length - 1 };
  return null;
}

/** A command's score against the query, or null when it does not match. */
export function commandScore(rawName: string, rawQuery: string): number | null {
  const name = rawName.replace(/^\//, "").toLowerCase();
  const q = rawQuery.toLowerCase();
  const len = name.length;
  if (q === "") return 100 - Math.min(len, 40);
  if (name === q) return 1000;
  if (name.startsWith(q)) return 800 - Math.min(len - q.length, 60);
  if (name.split(/[-:_/]/).slice(1).some((part) => part.startsWith(q))) return 500 - Math.min(len, 60);
  if (q.length <= 2) return null;
  if (name.includes(q)) return 200 - Math.min(len, 60);
  return null;
}

export function rankCommands<T extends { name: string }>(items: T[], query: string): T[] {
  return items
    .map((item) => ({ item, score: commandScore(item.name, query) }))
    .filter((x): x is { item: T; score: number } => x.score !== null)
    .sort((a, b) => b.score - a.score || a.item.name.replace(/^\//, "").length - b.item.name.replace(/^\//, "").length)
    .map((x) => x.item);
}

/** Whether version `a` is newer than `b` (dotted numbers; other text compares as text). */
export function newerVersion(a: string, b: string): boolean {
  const pa = a.split(/[.+-]/).map((x) => (/^\d+$/.test(x) ? Number(x) : x));
  const pb = b.split(/[.+-]/).map((x) => (/^\d+$/.test(x) ? Number(x) : x));
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i];
    const y = pb[i];
    if (x === undefined) return false;
    if (y === undefined) return true;
    if (x === y) continue;
    if (typeof x === "number" && typeof y === "number") return x > y;
    return String(x) > String(y);
  }
  return false;
}

/** The session for the composer's footer, which of the streaming fields draws only the context. */
export function footerSession(sessionId: string) {
  return keptSession(sessionId, sameBut(STREAMING_FIELDS.filter((k) => k !== "context")));
}
