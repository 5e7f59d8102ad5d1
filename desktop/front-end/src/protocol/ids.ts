// Identifiers and enumerations shared by every record, call and event of the agent host's protocol.
// Plain data schemas: no React, no DOM; imported by the front end and by the stand-in host alike.
import { z } from "zod";

const idPattern = /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$/;

export const SessionId = z.string().regex(idPattern, "Not a session id");
export const ProjectId = z.string().regex(idPattern, "Not a project id");
export const MachineId = z.string().regex(/^[a-z][a-z0-9-]{0,31}$/, "Not a machine id");
export const ToolName = z.string().min(1);
export const AppId = z.string();
export const PanelAppId = z.string().min(1).max(128);
export const ThemeId = z.string().regex(/^[a-z0-9][a-z0-9-]{0,59}$/);

export const SessionState = z.enum(["idle", "working", "waiting_approval", "waiting_input", "limited", "error"]);
export const Activity = z.enum(["compacting", "reviewing", "retrying"]);
export const SessionKind = z.enum(["worker", "orchestrator", "coordinator"]);
export const PermissionPreset = z.enum(["safe", "normal", "auto"]);
export const ApprovalDecision = z.enum(["allow", "deny", "always"]);
export const RuleScope = z.enum(["session", "project"]);
export const ProjectAccess = z.enum(["delegate", "apps"]);
export const SettingsApplied = z.enum(["restarted", "after_turn", "saved"]);
export const AppStatus = z.enum([
  "invalid", "untrusted", "unconfirmed", "stopped", "starting", "running", "crashed", "failed",
]);
export const MachineStatus = z.enum([
  "connecting", "connected", "unreachable", "not_running", "versions_differ", "refused", "starting", "updating",
]);
export const MachineShell = z.enum(["posix", "powershell", "wsl"]);
export const ThemeMode = z.enum(["dark", "light", "system"]);
export const LineHeight = z.enum(["compact", "normal", "relaxed"]);

/** Optional machine a call acts on; absent means this computer. */
export const machineScope = { machine: MachineId.optional() };

/** Where a record that can live on another computer says so. */
export const machineTag = { machine: z.string().nullable().optional() };
export const reachableMachineTag = { ...machineTag, unreachable: z.boolean().optional() };

/** The `{ok: true}` answer of methods that answer nothing else. */
export const Ok = z.object({ ok: z.literal(true) });

export type SessionId = z.infer<typeof SessionId>;
export type ProjectId = z.infer<typeof ProjectId>;
export type MachineId = z.infer<typeof MachineId>;
export type SessionState = z.infer<typeof SessionState>;
export type Activity = z.infer<typeof Activity>;
export type ApprovalDecision = z.infer<typeof ApprovalDecision>;
export type PermissionPreset = z.infer<typeof PermissionPreset>;
export type ProjectAccess = z.infer<typeof ProjectAccess>;
export type RuleScope = z.infer<typeof RuleScope>;
