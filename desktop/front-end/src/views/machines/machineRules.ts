// The texts of the machines page: what a machine's state and error mean and how to fix it, the
// detail line, the running operation, the activity warning before an update, the version mismatch,
// and the VS Code link to a remote project. Pure functions; runs on the page's loop.
import type { ActivityCounts, Machine } from "../../protocol/machineRecords";

export const SHELL_LABELS: Record<string, string> = { posix: "Linux or macOS", powershell: "Windows", wsl: "WSL on Windows" };

export const STATUS_LABELS: Record<string, string> = {
  connected: "connected", connecting: "connecting", unreachable: "away", not_running: "not running",
  versions_differ: "version mismatch", refused: "refused", starting: "starting", updating: "updating",
};

const STEP_TEXTS: Record<string, string> = {
  preflight: "checking the machine", registry: "checking the packages", node: "installing Node", norvanta: "installing Norvanta",
  stop: "stopping Norvanta there", switch: "switching versions", start: "starting Norvanta there", check: "waiting for it to answer",
  prune: "removing old versions", roll_back: "did not answer; putting the old version back", autostart: "removing its start at boot",
  remove: "removing it",
};

export interface Problem {
  title: string;
  /** Text between backquotes is shown as code. */
  fix: string | null;
}

type MachineLike = Pick<Machine, "name" | "sshTarget" | "status" | "error"> & Partial<Pick<Machine, "install" | "command" | "versions">>;

/**
 * Whether anything says Norvanta is on the machine: a version this computer installed there, a
 * version the machine reported, or a command of the user's own in its place. A machine that is
 * reachable but not serving without any of these is not said to have it installed; it is the one
 * the install is offered for.
 */
function knownInstalled(m: MachineLike): boolean {
  return !!(m.install?.current || m.versions?.remote || m.command);
}

/** The host part of an ssh target: "user@host" gives "host". */
function hostOf(target: string): string {
  const at = target.lastIndexOf("@");
  return at >= 0 ? target.slice(at + 1) : target;
}

/** Why a machine is not connected and what to do, first matching row; null when there is nothing to say. */
export function diagnose(m: MachineLike): Problem | null {
  const error = m.error ?? "";
  const has = (...words: string[]) => words.some((w) => error.toLowerCase().includes(w.toLowerCase()));
  const name = m.name;
  const target = m.sshTarget;
  if (m.status === "connected" || ((m.status === "connecting" || m.status === "starting") && !m.error)) return null;
  if (m.status === "versions_differ") return { title: m.error || `${name} runs another version of Norvanta`, fix: null };
  if (m.status === "not_running" && !m.error && !knownInstalled(m)) {
    return { title: `Norvanta is not installed on ${name}`, fix: "Install it there with `npm i -g norvanta`, then run `norvanta serve` once" };
  }
  if (m.status === "not_running") {
    return {
      title: m.error || `Norvanta is installed on ${name}, but it is not serving`,
      fix: `Run \`norvanta serve --detach\` on ${name} (it keeps running after you log out), then reconnect`,
    };
  }
  if (has("not installed on")) return { title: `Norvanta is not installed on ${name}`, fix: "Install it there with `npm i -g norvanta`, then run `norvanta serve` once" };
  if (has("Permission denied")) {
    return { title: `${name} did not accept your ssh key`, fix: "Your key is probably not loaded: run `ssh-add` in a terminal (or add the key to ~/.ssh/config), then reconnect" };
  }
  if (has("REMOTE HOST IDENTIFICATION HAS CHANGED")) {
    return {
      title: `${name}'s host key changed since you last connected`,
      fix: `If you expected that, remove the old key with \`ssh-keygen -R ${hostOf(target)}\`, then run \`ssh ${target}\` once in a terminal`,
    };
  }
  if (has("Host key verification failed") || /host key for .* is not known/i.test(error) || /No .* host key is known/i.test(error)) {
    return { title: `This computer does not know ${name}'s host key yet`, fix: `Run \`ssh ${target}\` once in a terminal and answer yes, then reconnect` };
  }
  if (has("Could not resolve hostname", "Name or service not known", "nodename nor servname")) {
    return { title: `The name ${target} does not resolve to a machine`, fix: "Check the ssh target: a host alias from ~/.ssh/config, or user@host" };
  }
  if (has("Connection refused")) {
    return { title: `${name} refused the ssh connection`, fix: "Its ssh server may be off: turn on Remote Login (macOS) or the OpenSSH server there" };
  }
  if (has("timed out", "No route to host", "Network is unreachable", "Host is down")) {
    return { title: `${name} does not answer`, fix: "It may be asleep, off or on another network. Norvanta keeps trying" };
  }
  if (m.status === "refused") return { title: m.error || `${name} refused the link`, fix: "Restart `norvanta serve` there, then reconnect" };
  if (m.error) return { title: m.error, fix: null };
  return { title: `${name} is away`, fix: "Norvanta keeps trying" };
}

/** A fix text split into plain and code parts at its backquotes. */
export function codeParts(text: string): { text: string; code: boolean }[] {
  return text.split("`").map((part, i) => ({ text: part, code: i % 2 === 1 })).filter((p) => p.text !== "");
}

export function detailLine(m: Pick<Machine, "sshTarget" | "shell" | "wslDistro" | "command">): string {
  return [m.sshTarget, SHELL_LABELS[m.shell] ?? m.shell, m.wslDistro, m.command ? "runs " + m.command : null].filter((x) => x).join(" · ");
}

export function operationText(op: NonNullable<Machine["operation"]>): string {
  const what =
    op.kind === "install" ? "Installing Norvanta" + (op.target ? " " + op.target : "")
    : op.kind === "update" ? "Updating to " + (op.target ?? "this computer’s version")
    : op.kind === "rollback" ? "Rolling back to " + (op.target ?? "the earlier version")
    : "Removing Norvanta";
  return what + ": " + (STEP_TEXTS[op.step] ?? op.step) + "…";
}

function counted(n: number, one: string, many: string): string {
  return n + " " + (n === 1 ? one : many);
}

/** Names joined with ", " and a final " and ". */
export function joinAnd(items: string[]): string {
  return items.length <= 1 ? (items[0] ?? "") : items.slice(0, -1).join(", ") + " and " + items[items.length - 1];
}

/** What confirming an update (or a rollback) stops on the machine. */
export function activityText(name: string, activity: ActivityCounts | null, rollback = false): string {
  const verb = rollback ? "Roll back" : "Updating";
  if (!activity) {
    return `${verb} stops Norvanta on ${name} while it switches: any agent working there stops, and so do its terminals and running commands. Sessions resume on the new version; a turn in progress is lost.`;
  }
  const list: string[] = [];
  if (activity.working) list.push(counted(activity.working, "working session", "working sessions"));
  if (activity.approvals) list.push(counted(activity.approvals, "session waiting on an approval", "sessions waiting on an approval"));
  if (activity.questions) list.push(counted(activity.questions, "session asking a question", "sessions asking a question"));
  if (activity.background) list.push(counted(activity.background, "session running background work", "sessions running background work"));
  if (activity.terminals) list.push(counted(activity.terminals, "terminal", "terminals"));
  if (activity.commandRuns) list.push(counted(activity.commandRuns, "running command", "running commands"));
  if (list.length === 0) return `Nothing is running on ${name}. ${verb} stops Norvanta there and starts the new version.`;
  return `${verb} stops Norvanta on ${name} while it switches, and with it ${joinAnd(list)}. Sessions resume on the new version; a turn in progress is lost.`;
}

export interface Mismatch {
  text: string;
  /** "Connect anyway" is offered. */
  connectAnyway: boolean;
  /** This computer is the older one: offer updating it. */
  updateHub: boolean;
  /** The remote is older and can be updated from here. */
  updateRemote: boolean;
  /** The remote is older and must be updated there with this command. */
  manualCommand: string | null;
}

/** What a version mismatch says and offers; null without known versions. */
export function versionMismatch(m: Pick<Machine, "name" | "status" | "versions" | "command">): Mismatch | null {
  const v = m.versions;
  if (m.status !== "versions_differ" || !v) return null;
  const name = m.name;
  const hub = v.hub.version;
  const remote = v.remote.version;
  const canUpdateRemote = v.older === "remote" && !v.hub.dev && !m.command;
  let text: string;
  if (v.compatible) {
    if (v.older === "hub") text = `${name} runs Norvanta ${remote}, newer than this computer's ${hub}. Update this computer, or connect anyway.`;
    else if (v.older === "remote") text = `${name} runs Norvanta ${remote}, older than this computer's ${hub}. Update it${canUpdateRemote ? "" : " there"}, or connect anyway.`;
    else text = `${name} runs Norvanta ${remote} and this computer runs ${hub}${v.sameChannel ? "" : ", from another release channel"}. Align them, or connect anyway.`;
  } else {
    const side = v.older === "hub" ? "this computer" : v.older === "remote" ? name : "one side";
    text = `${name} runs Norvanta ${remote} (protocol ${v.remote.protocolVersion}) and this computer runs ${hub} (protocol ${v.hub.protocolVersion}). They cannot talk to each other until ${side} is updated.`;
  }
  return {
    text,
    connectAnyway: v.compatible,
    updateHub: v.older === "hub",
    updateRemote: canUpdateRemote,
    manualCommand: v.older === "remote" && !canUpdateRemote ? "npm i -g norvanta@" + hub : null,
  };
}

/** Whether the machine offers installing the host there. */
export function offersInstall(m: Pick<Machine, "install" | "command" | "status" | "error" | "versions">, hubDev: boolean): boolean {
  if (hubDev || m.install?.current || m.command) return false;
  return m.status === "not_running" || (m.error ?? "").toLowerCase().includes("not installed on");
}

export type EditorLink = { ok: true; url: string } | { ok: false; reason: string };

/**
 * The VS Code Remote-SSH link to a file (or folder) of a remote project. The target must be one host
 * name or alias, so nothing of it reaches ssh as an option; each path part is URI-encoded.
 */
export function remoteEditorLink(
  m: Pick<Machine, "name" | "sshTarget" | "shell">,
  projectPath: string,
  file: string | null,
  line?: number | null,
): EditorLink {
  if (m.shell === "wsl") return { ok: false, reason: `VS Code's Remote-SSH reaches Windows on ${m.name}, not the WSL distro the project is in` };
  const target = m.sshTarget;
  if (target === "" || /[\s/\\?#]/.test(target) || target.startsWith("-")) {
    return { ok: false, reason: `VS Code's Remote-SSH needs a host name or a ~/.ssh/config alias, not ${target}` };
  }
  let parts: string[];
  // A Windows path starts with its drive, written as VS Code expects it ("/C:"), never encoded.
  let drive = "";
  if (m.shell === "powershell") {
    const found = /^([A-Za-z]):(?:[\\/]|$)/.exec(projectPath);
    if (!found) return { ok: false, reason: `VS Code's Remote-SSH opens a folder on a drive; ${projectPath} is not one` };
    drive = "/" + found[1].toUpperCase() + ":";
    parts = projectPath.slice(2).split(/[\\/]/);
  } else {
    if (!projectPath.startsWith("/")) return { ok: false, reason: `${projectPath} is not an absolute path on ${m.name}` };
    parts = projectPath.split("/");
  }
  parts = parts.filter((p) => p !== "" && p !== ".");
  if (file !== null && file !== "") {
    const rel = file.split(/[\\/]/).filter((p) => p !== "" && p !== ".");
    if (rel.includes("..")) return { ok: false, reason: `${file} leaves the project` };
    parts.push(...rel);
  }
  const path = drive + (parts.length === 0 ? (drive ? "" : "/") : parts.map((p) => "/" + encodeURIComponent(p)).join(""));
  const suffix = line !== undefined && line !== null ? ":" + Math.max(1, Math.floor(line)) : "";
  return { ok: true, url: "vscode://vscode-remote/ssh-remote+" + encodeURIComponent(target).replace(/%40/g, "@") + path + suffix };
}
