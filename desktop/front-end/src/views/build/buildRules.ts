// What the build bar decides from the window program's build snapshot: version order, which build
// is newer, the texts for builds and swap phases, what a switch costs, the bar's state, the one
// automatic switch, and the update kind and lines. Pure; the bar and header call it on the page's
// loop.
import { APP_VERSION } from "../../desktop/version";
import type { Readiness } from "../../platform/context";
import type { UpdateStatus } from "../../protocol/settingsRecords";

export interface BuildSource {
  commit?: string;
  version?: string;
  builtAt?: string | number;
  bundlePath?: string;
}

export interface SwapRecord {
  phase?: string;
  target?: BuildSource;
  message?: string;
  keeperMessage?: string;
  rolledBack?: boolean;
  startedAt?: string | number;
}

export interface BuildSnapshot {
  mode?: string;
  app?: BuildSource;
  host?: BuildSource;
  keeper?: BuildSource;
  sameBuild?: boolean;
  keeperSameBuild?: boolean;
  swap?: SwapRecord;
  keepsAgents?: boolean;
  busy?: boolean;
  relaunched?: boolean;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function sourceOf(v: unknown): BuildSource | undefined {
  if (!isObject(v)) return undefined;
  const out: BuildSource = {};
  if (typeof v.commit === "string") out.commit = v.commit;
  if (typeof v.version === "string") out.version = v.version;
  if (typeof v.builtAt === "string" || typeof v.builtAt === "number") out.builtAt = v.builtAt;
  if (typeof v.bundlePath === "string") out.bundlePath = v.bundlePath;
  return out;
}

const bool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
const str = (v: unknown) => (typeof v === "string" ? v : undefined);

/** The snapshot's fields of the right kinds; anything else reads as absent. */
export function readSnapshot(v: unknown): BuildSnapshot | null {
  if (!isObject(v)) return null;
  const swap = isObject(v.swap)
    ? {
        phase: str(v.swap.phase),
        target: sourceOf(v.swap.target),
        message: str(v.swap.message),
        keeperMessage: str(v.swap.keeperMessage),
        rolledBack: bool(v.swap.rolledBack),
        startedAt: typeof v.swap.startedAt === "string" || typeof v.swap.startedAt === "number" ? v.swap.startedAt : undefined,
      }
    : undefined;
  return {
    mode: str(v.mode),
    app: sourceOf(v.app),
    host: sourceOf(v.host),
    keeper: sourceOf(v.keeper),
    sameBuild: bool(v.sameBuild),
    keeperSameBuild: bool(v.keeperSameBuild),
    swap,
    keepsAgents: bool(v.keepsAgents),
    busy: bool(v.busy),
    relaunched: bool(v.relaunched),
  };
}

// ---- version order (Semantic Versioning 2.0.0 precedence) ----

function parts(version: string) {
  let v = version.trim().replace(/^[vV]/, "");
  const plus = v.indexOf("+");
  if (plus >= 0) v = v.slice(0, plus);
  const dash = v.indexOf("-");
  const core = dash >= 0 ? v.slice(0, dash) : v;
  const pre = dash >= 0 ? v.slice(dash + 1).split(".") : [];
  const nums = core.split(".").map((n) => Number(n) || 0);
  return { nums: [nums[0] ?? 0, nums[1] ?? 0, nums[2] ?? 0], pre };
}

function comparePre(a: string, b: string): number {
  const an = /^\d+$/.test(a);
  const bn = /^\d+$/.test(b);
  if (an && bn) return Math.sign(Number(a) - Number(b));
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export function compareVersions(a: string, b: string): number {
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < 3; i++) if (pa.nums[i] !== pb.nums[i]) return Math.sign(pa.nums[i] - pb.nums[i]);
  if (pa.pre.length === 0 || pb.pre.length === 0) return pa.pre.length === pb.pre.length ? 0 : pa.pre.length === 0 ? 1 : -1;
  for (let i = 0; i < Math.min(pa.pre.length, pb.pre.length); i++) {
    const c = comparePre(pa.pre[i], pb.pre[i]);
    if (c !== 0) return c;
  }
  return Math.sign(pa.pre.length - pb.pre.length);
}

const strictVersion = /^\d+\.\d+\.\d+(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z.-]+)?$/;

function timeOf(builtAt: string | number | undefined): number | null {
  if (builtAt === undefined) return null;
  const text = String(builtAt).trim();
  const t = /^\d+$/.test(text) ? Number(text) * 1000 : Date.parse(text);
  return Number.isFinite(t) ? t : null;
}

/** Whether build a is newer than build b; a development build is never newer nor older. */
export function isNewerBuild(a: BuildSource | undefined, b: BuildSource | undefined): boolean {
  if (!a || !b || a.commit === "dev" || b.commit === "dev") return false;
  const va = (a.version ?? "").trim().replace(/^v/, "");
  const vb = (b.version ?? "").trim().replace(/^v/, "");
  if (!strictVersion.test(va) || !strictVersion.test(vb)) return false;
  const c = compareVersions(va, vb);
  if (c !== 0) return c > 0;
  const ta = timeOf(a.builtAt);
  const tb = timeOf(b.builtAt);
  return ta !== null && tb !== null && ta > tb;
}

export function sameBuild(a: BuildSource | undefined, b: BuildSource | undefined): boolean {
  if (!a || !b) return false;
  return (a.commit ?? "").trim() === (b.commit ?? "").trim() && String(a.builtAt ?? "") === String(b.builtAt ?? "");
}

// ---- texts ----

export function shortBuild(b: BuildSource | undefined): string {
  if (!b) return "unknown";
  return b.version ? b.version + ", " + (b.commit ?? "") : "build " + (b.commit ?? "");
}

export function longBuild(b: BuildSource | undefined): string {
  if (!b) return "an unknown build";
  let text = "build " + (b.commit ?? "");
  if (b.version) text += " (" + b.version + ")";
  if (b.bundlePath) text += " from " + b.bundlePath;
  return text;
}

export const DRAIN_LIMIT = "10 seconds";

function firstLine(message: string | undefined): string {
  return (message ?? "").split("\n")[0].replace(/[.\s]+$/, "");
}

export function phaseText(swap: SwapRecord): string {
  switch (swap.phase) {
    case "handing_over":
      return "Moving the background keeper to the new build…";
    case "starting":
      return "Starting the new build next to the running one…";
    case "standby":
      return "The new build is ready to take over…";
    case "draining":
      return "Letting running calls finish (up to " + DRAIN_LIMIT + ")…";
    case "activating":
      return "Handing over to the new build. Reconnecting…";
    case "done":
      return swap.keeperMessage ? "Switched builds, but the background keeper stays on the previous build: " + firstLine(swap.keeperMessage) + "." : "";
    case "failed":
      return (
        "Could not switch builds: " +
        (firstLine(swap.message) || "no reason given") +
        "." +
        (swap.rolledBack ? " The previous build was started again." : " The running build was not touched and is still serving.")
      );
    default:
      return "";
  }
}

export interface Consequences {
  loses: string;
  confirm: boolean;
}

export function switchConsequences(s: BuildSnapshot): Consequences {
  if (s.sameBuild === true && s.keeperSameBuild === false) {
    return { loses: "Nothing stops: agents, terminals and this window carry on.", confirm: false };
  }
  const loses = s.keepsAgents
    ? "Agents keep running and this window reconnects in a moment. A tool call Norvanta serves itself (an orchestrator or app tool) that is still running after " +
      DRAIN_LIMIT +
      " is stopped, and the agent is told to try it again."
    : "This build cannot hand running agents over yet, so running turns stop and agent processes, terminals and commands restart on the new build. Conversations are saved and resume there; waiting approvals have to be asked again. Tool calls Norvanta serves itself get up to " +
      DRAIN_LIMIT +
      " to finish first.";
  return { loses, confirm: s.busy !== false };
}

export const restartConsequence =
  "Also stops agents, terminals and running commands." + " Conversations are saved and resume on this build in a moment; waiting approvals have to be asked again.";

const finished = (swap: SwapRecord | undefined) => swap !== undefined && (swap.phase === "done" || swap.phase === "failed");

export function keeperLater(s: BuildSnapshot): boolean {
  return (
    s.sameBuild === true &&
    s.keeperSameBuild === false &&
    finished(s.swap) &&
    !!s.swap!.keeperMessage &&
    (!s.app || (s.swap!.target !== undefined && sameBuild(s.swap!.target, s.app)))
  );
}

export interface BarMemory {
  dismissed: boolean;
  dismissedSwap: string | number | null;
  restarting: boolean;
}

export type BarState =
  | { kind: "none" }
  | { kind: "switching"; text: string; tip: string }
  | { kind: "keeper_later"; text: string; tip: string }
  | { kind: "failed" | "notice"; text: string; tip: string; retry: boolean }
  | { kind: "other"; who: "host" | "keeper"; older: boolean };

export function barState(s: BuildSnapshot | null, m: BarMemory): BarState {
  if (!s || s.mode !== "keeper") return { kind: "none" };
  const swap = s.swap;
  if (swap && !finished(swap)) return { kind: "switching", text: phaseText(swap), tip: swap.keeperMessage ?? swap.message ?? "" };
  if (keeperLater(s)) {
    if (m.dismissed) return { kind: "none" };
    return {
      kind: "keeper_later",
      text: m.restarting ? "Restarting the background keeper on this build…" : "Running this build. The background keeper moves to it the next time it restarts.",
      tip: swap!.keeperMessage ?? "",
    };
  }
  const differs = s.sameBuild === false || s.keeperSameBuild === false;
  if (swap && (swap.phase === "failed" || (swap.phase === "done" && swap.keeperMessage)) && swap.startedAt !== m.dismissedSwap) {
    return {
      kind: swap.phase === "failed" ? "failed" : "notice",
      text: phaseText(swap),
      tip: swap.keeperMessage ?? swap.message ?? "",
      retry: differs && !m.dismissed,
    };
  }
  if (differs && !m.dismissed) {
    const who = s.sameBuild === false ? "host" : "keeper";
    const running = who === "host" ? s.host : s.keeper;
    return { kind: "other", who, older: isNewerBuild(running, s.app) };
  }
  return { kind: "none" };
}

/** The bar's line for the states "other" (the others carry their text). */
export function otherText(s: BuildSnapshot, who: "host" | "keeper", older: boolean): { text: string; tip: string } {
  const running = who === "host" ? s.host : s.keeper;
  if (older) {
    return {
      text: "This window is an older build (" + shortBuild(s.app) + ") than the one running (" + shortBuild(running) + ").",
      tip: "Running: " + longBuild(running) + ". This window: " + longBuild(s.app) + ".",
    };
  }
  const first = who === "host" ? "The agent host is running " + longBuild(s.host) + "." : "The background keeper is running " + longBuild(s.keeper) + ".";
  return { text: first + " This window is " + longBuild(s.app) + ".", tip: "" };
}

export function switchButtonText(state: BarState): string | null {
  if (state.kind === "other") return state.older ? "Switch back to this build" : "Switch to this build";
  if ((state.kind === "failed" || state.kind === "notice") && state.retry) return state.kind === "failed" ? "Try again" : "Switch to this build";
  return null;
}

// ---- the automatic switch ----

export type AutoSwitch = "none" | "wait" | "dialog" | "switch";

export function autoSwitchDecision(s: BuildSnapshot | null, m: BarMemory, decided: boolean, autoApply: boolean): AutoSwitch {
  if (!s || s.mode !== "keeper" || decided || m.dismissed) return "none";
  if (s.sameBuild !== false && s.keeperSameBuild !== false) return "none";
  if (s.swap && !finished(s.swap)) return "none";
  if (keeperLater(s)) return "none";
  if (s.relaunched !== true && !autoApply) return "none";
  const differing: (BuildSource | undefined)[] = [];
  if (s.sameBuild === false) differing.push(s.host);
  if (s.keeperSameBuild === false) differing.push(s.keeper);
  if (!differing.every((b) => isNewerBuild(s.app, b))) return "none";
  if (switchConsequences(s).confirm) return autoApply ? "wait" : "dialog";
  return "switch";
}

// ---- updates ----

export type UpdateKind = { kind: "current" } | { kind: "apply" } | { kind: "restart"; reason: string };

export function updateKind(u: UpdateStatus, readiness: Readiness | null): UpdateKind {
  if (u.latest !== null && compareVersions(u.latest, APP_VERSION) <= 0) return { kind: "current" };
  if (readiness?.ready) return { kind: "apply" };
  return { kind: "restart", reason: readiness?.reason ?? "" };
}

export function statusLine(u: UpdateStatus | null, kind: UpdateKind | null): string {
  if (!u) return "Not checked yet";
  const version = u.latest ?? "the new version";
  switch (u.phase) {
    case "checking":
      return "Checking…";
    case "updating":
      return "Installing " + version + "…";
    case "restart_required":
      if (kind?.kind === "current") return "This window runs " + version + ". The agent host switches to it from the bar above.";
      if (kind?.kind === "apply") return "Installed " + version + ". Apply it to relaunch into it.";
      return "Installed " + version + ". Restart Norvanta to use it.";
    case "failed":
      return "Update failed: " + (u.error || "unknown reason");
  }
  if (u.newer && u.latest) return u.latest + " is available";
  if (u.error) return u.error;
  if (u.latest) return "Up to date";
  return "Not checked yet";
}

export const TYPING_QUIET_MS = 20_000;

/** Why the automatic apply waits, or null when it may apply now. */
export function applyWaitReason(busy: boolean | null, lastTypedAt: number | null, now: number): string | null {
  if (busy !== false) return "something is running";
  if (lastTypedAt !== null && now - lastTypedAt < TYPING_QUIET_MS) return "you are typing";
  return null;
}
