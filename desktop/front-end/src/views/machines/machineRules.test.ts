import { describe, expect, it } from "vitest";
import type { Machine } from "../../protocol/machineRecords";
import { activityText, codeParts, detailLine, diagnose, offersInstall, operationText, remoteEditorLink, versionMismatch } from "./machineRules";

const box = { name: "Box", sshTarget: "me@box", status: "unreachable" as Machine["status"], error: null as string | null };

describe("diagnosing a machine", () => {
  it.each([
    ["connected", "connected", "Permission denied", null],
    ["connecting without an error", "connecting", null, null],
    ["version mismatch", "versions_differ", null, "Box runs another version of Norvanta"],
    ["not serving, nothing known to be there", "not_running", null, "Norvanta is not installed on Box"],
    ["not installed", "unreachable", "norvanta is NOT INSTALLED ON box", "Norvanta is not installed on Box"],
    ["ssh key", "refused", "me@box: Permission denied (publickey)", "Box did not accept your ssh key"],
    ["host key changed", "unreachable", "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!", "Box's host key changed since you last connected"],
    ["host key unknown", "unreachable", "No ED25519 host key is known for box", "This computer does not know Box's host key yet"],
    ["host key unknown (other words)", "unreachable", "Host key for box is not known", "This computer does not know Box's host key yet"],
    ["no such name", "unreachable", "ssh: Could not resolve hostname box: Name or service not known", "The name me@box does not resolve to a machine"],
    ["ssh off", "unreachable", "connect to host box port 22: Connection refused", "Box refused the ssh connection"],
    ["asleep", "unreachable", "Connection timed out", "Box does not answer"],
    ["refused link", "refused", null, "Box refused the link"],
    ["refused link with its error", "refused", "protocol says no", "protocol says no"],
    ["any other error", "unreachable", "something odd", "something odd"],
    ["away", "unreachable", null, "Box is away"],
  ])("%s", (_n, status, error, title) => {
    expect(diagnose({ ...box, status: status as Machine["status"], error })?.title ?? null).toBe(title);
  });

  it.each([
    ["installed from here", { install: { managed: true, current: { version: "1.2.0", node: "22" }, previous: null } }],
    ["reported its version", { versions: { hub: { version: "1.2.0", protocolVersion: 3, dev: false }, remote: { version: "1.2.0", protocolVersion: 3 }, older: null, compatible: true, sameChannel: true, accepted: true } }],
    ["runs a command of its own", { command: "~/bin/norvanta" }],
  ])("not serving and %s: installed, but not serving", (_n, fields) => {
    const m = { ...box, status: "not_running" as Machine["status"], ...(fields as Partial<Machine>) };
    expect(diagnose(m)?.title).toBe("Norvanta is installed on Box, but it is not serving");
  });

  it("gives the fixes with the target and host in code", () => {
    const changed = diagnose({ ...box, error: "REMOTE HOST IDENTIFICATION HAS CHANGED" })!;
    expect(changed.fix).toBe("If you expected that, remove the old key with `ssh-keygen -R box`, then run `ssh me@box` once in a terminal");
    expect(codeParts(changed.fix!)).toEqual([
      { text: "If you expected that, remove the old key with ", code: false },
      { text: "ssh-keygen -R box", code: true },
      { text: ", then run ", code: false },
      { text: "ssh me@box", code: true },
      { text: " once in a terminal", code: false },
    ]);
    expect(diagnose({ ...box, status: "unreachable" })!.fix).toBe("Norvanta keeps trying");
  });
});

describe("the VS Code link to a remote project", () => {
  const posix = { name: "Box", sshTarget: "me@host", shell: "posix" as const };
  it.each([
    ["a posix file with a line", posix, "/home/me/p", "src/a.ts", 12, "vscode://vscode-remote/ssh-remote+me@host/home/me/p/src/a.ts:12"],
    ["the folder itself", posix, "/home/me/p", null, undefined, "vscode://vscode-remote/ssh-remote+me@host/home/me/p"],
    ["the root", posix, "/", null, undefined, "vscode://vscode-remote/ssh-remote+me@host/"],
    ["a line below 1", posix, "/p", "./a b.ts", 0, "vscode://vscode-remote/ssh-remote+me@host/p/a%20b.ts:1"],
    ["a PowerShell drive", { ...posix, shell: "powershell" as const }, "c:\\w\\p", "src\\x.ts", undefined, "vscode://vscode-remote/ssh-remote+me@host/C:/w/p/src/x.ts"],
  ])("%s", (_n, m, path, file, line, url) => {
    expect(remoteEditorLink(m, path, file, line)).toEqual({ ok: true, url });
  });

  it.each([
    ["WSL", { ...posix, shell: "wsl" as const }, "/p", null, "VS Code's Remote-SSH reaches Windows on Box, not the WSL distro the project is in"],
    ["an option as target", { ...posix, sshTarget: "-oProxyCommand=x" }, "/p", null, "VS Code's Remote-SSH needs a host name or a ~/.ssh/config alias, not -oProxyCommand=x"],
    ["a target with a blank", { ...posix, sshTarget: "a b" }, "/p", null, "VS Code's Remote-SSH needs a host name or a ~/.ssh/config alias, not a b"],
    ["a target with a slash", { ...posix, sshTarget: "a/b" }, "/p", null, "VS Code's Remote-SSH needs a host name or a ~/.ssh/config alias, not a/b"],
    ["a PowerShell path without drive", { ...posix, shell: "powershell" as const }, "\\\\srv\\p", null, "VS Code's Remote-SSH opens a folder on a drive; \\\\srv\\p is not one"],
    ["a relative project path", posix, "p", null, "p is not an absolute path on Box"],
    ["a file leaving the project", posix, "/p", "../x", "../x leaves the project"],
  ])("refuses %s", (_n, m, path, file, reason) => {
    expect(remoteEditorLink(m, path, file)).toEqual({ ok: false, reason });
  });
});

describe("texts of a machine row", () => {
  it("joins what is running before an update", () => {
    const a = { working: 2, approvals: 0, questions: 0, background: 0, terminals: 1, commandRuns: 3 };
    expect(activityText("Box", a)).toBe(
      "Updating stops Norvanta on Box while it switches, and with it 2 working sessions, 1 terminal and 3 running commands. Sessions resume on the new version; a turn in progress is lost.",
    );
    expect(activityText("Box", { ...a, working: 0, terminals: 0, commandRuns: 0 }, true)).toBe(
      "Nothing is running on Box. Roll back stops Norvanta there and starts the new version.",
    );
    expect(activityText("Box", null)).toMatch(/^Updating stops Norvanta on Box while it switches: any agent/);
  });

  it("describes the detail line and a running operation", () => {
    expect(detailLine({ sshTarget: "me@win", shell: "wsl", wslDistro: "Ubuntu-24.04", command: "~/bin/norvanta" })).toBe(
      "me@win · WSL on Windows · Ubuntu-24.04 · runs ~/bin/norvanta",
    );
    expect(operationText({ kind: "install", step: "node", target: "1.2.0", at: 1 })).toBe("Installing Norvanta 1.2.0: installing Node…");
    expect(operationText({ kind: "update", step: "odd", target: null, at: 1 })).toBe("Updating to this computer’s version: odd…");
    expect(operationText({ kind: "rollback", step: "switch", target: null, at: 1 })).toBe("Rolling back to the earlier version: switching versions…");
  });

  it("offers install only for a plain machine that does not serve", () => {
    const m = { install: null, command: null, status: "not_running" as const, error: null, versions: null };
    expect(offersInstall(m, false)).toBe(true);
    expect(offersInstall(m, true)).toBe(false);
    expect(offersInstall({ ...m, command: "x" }, false)).toBe(false);
    expect(offersInstall({ ...m, status: "unreachable", error: "norvanta not installed on box" }, false)).toBe(true);
  });
});

describe("a version mismatch", () => {
  const versions = (over: Partial<NonNullable<Machine["versions"]>>): NonNullable<Machine["versions"]> => ({
    hub: { version: "1.2.0", protocolVersion: 3, dev: false }, remote: { version: "1.3.0", protocolVersion: 3, dev: false },
    older: "hub", compatible: true, sameChannel: true, accepted: false, ...over,
  });
  const machine = (v: NonNullable<Machine["versions"]>, command: string | null = null) => ({ name: "Box", status: "versions_differ" as const, versions: v, command });

  it("a newer compatible remote offers updating this computer and connecting anyway, not a remote update", () => {
    expect(versionMismatch(machine(versions({})))).toEqual({
      text: "Box runs Norvanta 1.3.0, newer than this computer's 1.2.0. Update this computer, or connect anyway.",
      connectAnyway: true, updateHub: true, updateRemote: false, manualCommand: null,
    });
  });

  it("an older remote is updated from here, or by hand when it runs its own command", () => {
    const older = versions({ older: "remote", remote: { version: "1.1.0", protocolVersion: 3, dev: false } });
    expect(versionMismatch(machine(older))).toMatchObject({ text: "Box runs Norvanta 1.1.0, older than this computer's 1.2.0. Update it, or connect anyway.", updateRemote: true });
    expect(versionMismatch(machine(older, "~/n"))).toMatchObject({
      text: "Box runs Norvanta 1.1.0, older than this computer's 1.2.0. Update it there, or connect anyway.",
      updateRemote: false, manualCommand: "npm i -g norvanta@1.2.0",
    });
  });

  it("incompatible protocols cannot connect anyway", () => {
    const v = versions({ compatible: false, older: null, sameChannel: false, remote: { version: "2.0.0", protocolVersion: 4, dev: false } });
    expect(versionMismatch(machine(v))).toMatchObject({
      text: "Box runs Norvanta 2.0.0 (protocol 4) and this computer runs 1.2.0 (protocol 3). They cannot talk to each other until one side is updated.",
      connectAnyway: false,
    });
    expect(versionMismatch(machine(versions({ older: null, sameChannel: false })))!.text).toBe(
      "Box runs Norvanta 1.3.0 and this computer runs 1.2.0, from another release channel. Align them, or connect anyway.",
    );
  });
});
