// The composer's decisions: the placeholder by question mode, built-in commands, and the input
// history of a session's sent messages. Pure.
import type { PendingQuestion } from "../../store/types";
import type { TimelineItem } from "../../store/timelineItems";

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
  return m && m[1] in builtinCommands ? (m[1] as BuiltinCommand) : null;
}

/** The user's sent texts, oldest first, with consecutive duplicates counted once. */
export function sentHistory(items: TimelineItem[]): string[] {
  const out: string[] = [];
  for (const i of items) {
    if (i.kind === "user" && !i.from && !i.fromApp && i.text !== "" && out[out.length - 1] !== i.text) out.push(i.text);
  }
  return out;
}
