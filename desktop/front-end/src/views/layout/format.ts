// Shared texts of the layout: state marks and labels, elapsed times and the waiting counter. Pure.
import type { SessionState } from "../../protocol/ids";

export const stateMarks: Record<SessionState, { mark: string; label: string }> = {
  waiting_approval: { mark: "●", label: "Awaiting approval" },
  error: { mark: "✕", label: "Error" },
  waiting_input: { mark: "○", label: "Waiting for input" },
  working: { mark: "◆", label: "Working" },
  limited: { mark: "▬", label: "Limit reached" },
  idle: { mark: "·", label: "Idle" },
};

export function elapsed(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + "s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + "m";
  return Math.floor(m / 60) + "h " + (m % 60) + "m";
}

export function waitTone(ms: number): "signal" | "text" | "faint" {
  if (ms > 600_000) return "signal";
  if (ms > 180_000) return "text";
  return "faint";
}

export function counterText(n: number): string {
  return String(n).padStart(2, "0");
}
