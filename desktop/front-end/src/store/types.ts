// Small record types the store's modules share. Pure types; no React, no DOM.
import type { Question } from "../protocol/sessionRecords";

export interface PendingQuestion {
  requestId: string;
  questions: Question[];
}

export type NoticeKind = "done" | "approval" | "error";

export interface SessionNotice {
  sessionId: string;
  kind: NoticeKind;
  name: string;
  at: number;
}

export interface NotifyPolicy {
  approval: boolean;
  error: boolean;
  done: boolean;
  allDone: boolean;
  whenFocused: boolean;
  sound: boolean;
}

export const defaultNotifyPolicy: NotifyPolicy = {
  approval: true, error: true, done: true, allDone: true, whenFocused: false, sound: true,
};

/** A stored policy read key by key: booleans taken, everything else at its default. */
export function readNotifyPolicy(value: unknown): NotifyPolicy {
  const policy: NotifyPolicy = { ...defaultNotifyPolicy };
  if (value === null || typeof value !== "object" || Array.isArray(value)) return policy;
  const record = value as Record<string, unknown>;
  for (const key of Object.keys(policy) as (keyof NotifyPolicy)[]) {
    if (typeof record[key] === "boolean") policy[key] = record[key];
  }
  return policy;
}
