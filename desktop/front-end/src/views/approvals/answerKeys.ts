// Whether a key press answers the shown approval card, and with what. A key answers only the card of
// the focused session, so one press never answers several cards shown side by side. Pure; page's loop.
import { isEditable, keyLetter } from "../layout/keys";

export type AnswerKey = { decision: "allow" | "deny" } | { decision: "always"; scope: "session" | "project" };

export interface KeyGate {
  /** A dialog, the waiting list, usage drop-down, settings, palette or an overlay is open. */
  layerOpen: boolean;
  /** The card's session is the focused one. */
  focused: boolean;
  capability: boolean;
}

export function answerKey(
  e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "repeat" | "target" | "isComposing" | "defaultPrevented">,
  gate: KeyGate,
): AnswerKey | null {
  if (e.ctrlKey || e.metaKey || e.shiftKey || e.repeat || e.isComposing || e.defaultPrevented) return null;
  if (isEditable(e.target) || gate.layerOpen || !gate.focused) return null;
  const letter = keyLetter(e);
  if (letter === "y") return { decision: "allow" };
  if (letter === "n") return { decision: "deny" };
  if (letter === "a" && !gate.capability) return { decision: "always", scope: e.altKey ? "project" : "session" };
  return null;
}
