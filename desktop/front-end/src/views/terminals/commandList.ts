// Edits of a project's saved commands (the command text is also its key). Pure; each edit gives the
// whole new list, which the store saves as one.
import type { ProjectCommand } from "../../protocol/projectRecords";
import { terminalTexts } from "./terminalTexts";

export type CommandEdit = { list: ProjectCommand[] } | { error: string } | null;

function entry(command: string, label: string): ProjectCommand {
  const trimmed = label.trim();
  return trimmed === "" ? { command } : { command, label: trimmed };
}

/** Appends a command; a blank one changes nothing and an already saved one is refused. */
export function addCommand(list: readonly ProjectCommand[], command: string, label: string): CommandEdit {
  if (command.trim() === "") return null;
  if (list.some((c) => c.command === command)) return { error: terminalTexts.duplicateCommand(command) };
  return { list: [...list, entry(command, label)] };
}

/** Sets the label; a blank label removes it. No change gives null. */
export function relabelCommand(list: readonly ProjectCommand[], command: string, label: string): CommandEdit {
  const at = list.findIndex((c) => c.command === command);
  if (at < 0) return null;
  const next = entry(command, label);
  if ((list[at].label ?? "") === (next.label ?? "")) return null;
  return { list: list.map((c, i) => (i === at ? next : c)) };
}

export function removeCommand(list: readonly ProjectCommand[], command: string): CommandEdit {
  if (!list.some((c) => c.command === command)) return null;
  return { list: list.filter((c) => c.command !== command) };
}
