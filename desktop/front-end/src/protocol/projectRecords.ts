// Records of projects, the grid, terminals, project commands and git, as the agent host sends them.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import { PanelAppId, ProjectAccess, ProjectId, SessionId, ToolName, reachableMachineTag } from "./ids";

export const ProjectCommand = z.object({ command: z.string(), label: z.string().optional() });

export const WorktreeSetup = z.object({ command: z.string(), copyFiles: z.array(z.string()) });

export const Project = z.object({
  id: z.string(),
  path: z.string(),
  name: z.string(),
  defaultTool: ToolName.nullable().default(null),
  defaultModels: z
    .record(
      ToolName,
      z.object({ model: z.string().nullable().default(null), effort: z.string().nullable().default(null) }),
    )
    .default({}),
  commands: z.array(ProjectCommand).default([]),
  worktreeSetup: WorktreeSetup.nullable().default(null),
  worktreeManager: z.object({ sessionId: z.string(), baseBranch: z.string() }).nullable().default(null),
  trusted: z.boolean().default(false),
  git: z
    .object({ branch: z.string(), changedFiles: z.number(), isRepo: z.boolean(), denied: z.boolean().optional() })
    .nullable()
    .default(null),
  ...reachableMachineTag,
});

export const ProjectConsent = z.object({
  fromProjectId: z.string(),
  fromName: z.string(),
  toProjectId: z.string(),
  toName: z.string(),
  kind: ProjectAccess,
  decidedAt: z.number(),
  machine: z.string().nullable().optional(),
});

export const PanelSpan = z.object({ cols: z.number().int().min(1).max(4), rows: z.number().int().min(1).max(4) });

export const GridPanel = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("session"), sessionId: SessionId }),
  z.object({ kind: z.literal("app"), projectId: ProjectId.nullable(), appId: PanelAppId, span: PanelSpan.optional() }),
]);

/** Grid answers: panels, or in the host's older form bare session ids. */
export const GridAnswer = z.array(z.union([GridPanel, z.string()]));

export const Terminal = z.object({
  terminalId: z.string(),
  cwd: z.string(),
  title: z.string(),
  history: z.string(),
  alive: z.boolean(),
});

export const CommandRun = z.object({
  command: z.string(),
  runId: z.string(),
  running: z.boolean(),
  exitCode: z.number().nullable(),
  startedAt: z.number(),
});

export const GitFileStatus = z.object({
  path: z.string(),
  staged: z.boolean(),
  status: z.enum(["M", "A", "D", "R", "U", "?"]),
});

export const GitCommit = z.object({
  sha: z.string(),
  shortSha: z.string(),
  subject: z.string(),
  author: z.string(),
  when: z.number(),
  parents: z.array(z.string()),
  sessionName: z.string().optional(),
});

export const GitBranch = z.object({
  name: z.string(),
  current: z.boolean(),
  remote: z.boolean(),
  upstream: z.string().optional(),
});

export const FileDiff = z.object({ diff: z.string(), truncated: z.boolean(), binary: z.boolean() });

export type Project = z.infer<typeof Project>;
export type ProjectCommand = z.infer<typeof ProjectCommand>;
export type GridPanel = z.infer<typeof GridPanel>;
export type PanelSpan = z.infer<typeof PanelSpan>;
export type Terminal = z.infer<typeof Terminal>;
export type CommandRun = z.infer<typeof CommandRun>;
