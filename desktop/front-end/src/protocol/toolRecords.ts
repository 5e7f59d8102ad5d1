// Records about the agent tools the host runs for sessions: detection, capabilities, models, usage, versions.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import { ToolName } from "./ids";

export const AgentTool = z.object({
  name: ToolName,
  label: z.string(),
  mark: z.string(),
  install: z.string(),
  login: z.string(),
  installed: z.boolean(),
  loggedIn: z.boolean(),
  detail: z.string(),
});

export const ToolCapabilities = z.object({
  approvals: z.boolean(),
  contextUsage: z.enum(["exact", "estimate", "none"]),
  resume: z.boolean(),
  autoTitle: z.boolean(),
  attachments: z.array(z.enum(["image", "file"])).default([]),
  verbosities: z.array(z.string()).default([]),
  exclusiveWriter: z.boolean().default(false),
  backgroundTasks: z.boolean().default(false),
});

export const ModelInfo = z.object({
  id: z.string(),
  label: z.string(),
  description: z.string().optional(),
  efforts: z.array(z.string()),
  defaultEffort: z.string().nullable(),
  tiers: z.array(z.object({ id: z.string(), name: z.string(), description: z.string() })).default([]),
});

export const UsageWindow = z.object({
  id: z.string(),
  label: z.string(),
  percent: z.number(),
  resetsAt: z.string().nullable().default(null),
  scope: z.string().nullable().default(null),
});

export const ToolUsage = z.object({
  plan: z.string().nullable().default(null),
  windows: z.array(UsageWindow).default([]),
  daily: z.array(z.object({ date: z.string(), tokens: z.number() })).default([]),
});

export const AgentVersions = z.object({
  installed: z.record(z.string(), z.string().nullable()).default({}),
  autoApply: z.boolean().default(true),
  checkedAt: z.number().nullable().default(null),
});

export const ExternalSession = z.object({
  externalId: z.string(),
  tool: ToolName,
  title: z.string(),
  updatedAt: z.number(),
  createdAt: z.number().nullable().default(null),
  branch: z.string().nullable().default(null),
  imported: z.boolean().default(false),
  importedAs: z.string().nullable().default(null),
});

export const SlashCommand = z.object({
  name: z.string(),
  description: z.string().default(""),
  argumentHint: z.string().default(""),
});

export type AgentTool = z.infer<typeof AgentTool>;
export type ToolCapabilities = z.infer<typeof ToolCapabilities>;
export type AgentVersions = z.infer<typeof AgentVersions>;
