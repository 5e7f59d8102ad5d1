// The composer's decisions: the placeholder by question mode, built-in commands, and the input
// history of a session's sent messages. Pure.
import type { PendingQuestion } from "../../store/types";
import type { TimelineItem } from "../../store/timelineItems";
import { dropText } from "./linkText";

export const builtinCommands = {
  usage: "Plan limits & rate windows",
  model: "Model, effort, permissions — this session",
  settings: "App settings",
} as const;

export type BuiltinCommand = keyof typeof builtinCommands;

export function placeholder(questions: PendingQuestion[], attachments: number): string {
  if (questions.length === 0) return "Type a message";
  if (questions.length === 1 && questions[0].questions.length === 1 && attachments === 0) return "Type your answer to the question";
  return "Sending starts a new turn and drops the question card — answer on the card instead";
}

/**
 * The built-in command a text runs, or null when the text is to be sent. Only a text that is the
 * command exactly runs it: "/usage " with a trailing blank is sent as a message.
 */
export function builtinOf(text: string, attachments: number): BuiltinCommand | null {
  if (attachments > 0) return null;
  const m = /^\/([a-z]+)$/.exec(text.replace(/^\s+/, ""));
  // Own keys only: "/constructor" names something every object inherits, not a command.
  return m && Object.hasOwn(builtinCommands, m[1]) ? (m[1] as BuiltinCommand) : null;
}

/** The user's sent texts, oldest first, with consecutive duplicates counted once. */
export function sentHistory(items: TimelineItem[]): string[] {
  const out: string[] = [];
  for (const i of items) {
    if (i.kind === "user" && !i.from && !i.fromApp && i.text !== "" && out[out.length - 1] !== i.text) out.push(i.text);
  }
  return out;
}

/** What a drop brings to the composer. */
export type DropContent = { kind: "path"; path: string } | { kind: "files"; files: File[] } | { kind: "text"; text: string };

/**
 * A drop's content: a path from the file tree, external files, or, from a drag that did not start
 * in the page, a link or text. Null for anything else (a session, panel or app dragged by mistake).
 */
export function readDrop(dt: Pick<DataTransfer, "types" | "files" | "getData">): DropContent | null {
  const types = [...dt.types];
  const path = dt.getData("application/x-qv-path");
  if (path) return { kind: "path", path };
  if (types.some((t) => t.startsWith("application/x-qv-"))) return null;
  if (types.includes("Files")) return dt.files.length > 0 ? { kind: "files", files: [...dt.files] } : null;
  if (!types.includes("text/uri-list") && !types.includes("text/plain")) return null;
  const text = dropText(dt.getData("text/uri-list"), dt.getData("text/plain"));
  return text === "" ? null : { kind: "text", text };
}
