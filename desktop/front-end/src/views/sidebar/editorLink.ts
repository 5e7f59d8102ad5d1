// The editor's remote link for a project folder on another machine ("vscode://vscode-remote/ssh-
// remote+<target>/<path>"), or why there is none. Pure.
import type { Machine } from "../../protocol/machineRecords";

export function remoteFolderLink(machine: Pick<Machine, "name" | "sshTarget" | "shell">, path: string): { url: string } | { error: string } {
  if (machine.shell === "wsl") return { error: "VS Code's Remote-SSH reaches Windows on " + machine.name + ", not the WSL distro the project is in" };
  const target = machine.sshTarget;
  if (target === "" || /[\s/\\?#]/.test(target) || target.startsWith("-")) {
    return { error: "VS Code's Remote-SSH needs a host name or a ~/.ssh/config alias, not " + target };
  }
  let parts: string[];
  if (machine.shell === "powershell") {
    const m = /^([A-Za-z]):[\\/]?(.*)$/.exec(path);
    if (!m) return { error: "VS Code's Remote-SSH opens a folder on a drive; " + path + " is not one" };
    parts = [m[1]!.toUpperCase() + ":", ...m[2]!.split(/[\\/]+/)];
  } else {
    if (!path.startsWith("/")) return { error: path + " is not an absolute path on " + machine.name };
    parts = path.split("/");
  }
  parts = parts.filter((p) => p !== "" && p !== ".");
  if (parts.includes("..")) return { error: path + " leaves the project" };
  const encoded = parts.map((p, i) => (machine.shell === "powershell" && i === 0 ? p : encodeURIComponent(p)));
  const tail = encoded.length > 0 ? encoded.map((p) => "/" + p).join("") : "/";
  return { url: "vscode://vscode-remote/ssh-remote+" + encodeURIComponent(target).replace(/%40/g, "@") + tail };
}
