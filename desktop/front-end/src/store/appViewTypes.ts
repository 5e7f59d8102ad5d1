// Records of app views shown inline in a conversation or pinned on an app screen. Pure types.
import type { PanelSpan } from "../protocol/projectRecords";

export interface InlineView {
  callId: string;
  appId: string;
  projectId: string | null;
  tool: string;
  state: "live" | "closing" | "parked";
  instanceId: string | null;
  toolInput: Record<string, unknown>;
  toolResult?: Record<string, unknown>;
  kept: boolean;
  liveAt: number;
  cancelled?: string;
  rejected?: string;
  reason?: string;
  codeStamp: string | null;
  stale?: boolean;
  updatedAt?: number;
}

export interface PinnedView {
  key: string;
  projectId: string | null;
  appId: string;
  phase: "idle" | "opening" | "open" | "restarting" | "failed";
  instanceId: string | null;
  toolInput: Record<string, unknown> | null;
  toolResult: Record<string, unknown> | null;
  error: string | null;
  codeStamp: string | null;
  stale: boolean;
  updatedAt: number | null;
  span?: PanelSpan;
}

/** The app key: the project id (or "_user") and the app id. */
export function appKey(projectId: string | null, appId: string): string {
  return (projectId ?? "_user") + "/" + appId;
}
