// Records of apps (programs the host runs that offer tools and may show a view), their runs, questions,
// permissions, errors and versions. Plain data schemas: no React, no DOM.
import { z } from "zod";
import { AppStatus } from "./ids";
import { PanelSpan, GitCommit } from "./projectRecords";

const appRef = z.object({ appId: z.string(), projectId: z.string().nullable(), name: z.string() });

export const ExternalApp = z.object({
  appId: z.string(),
  projectId: z.string().nullable(),
  dir: z.string(),
  name: z.string().nullable(),
  version: z.string().nullable(),
  description: z.string().nullable(),
  home: z.string().nullable(),
  trusted: z.boolean(),
  status: AppStatus,
  error: z.string().nullable(),
  warnings: z.array(z.string()),
  codeStamp: z.string().optional(),
  lastErrorAt: z.number().optional(),
  secrets: z.array(z.object({ name: z.string(), set: z.boolean() })).optional(),
  machine: z.string().nullable().optional(),
  imported: z.object({ source: z.string(), at: z.number(), confirmedAt: z.number().nullable() }).optional(),
  span: PanelSpan.optional(),
  shared: z.boolean().optional(),
});

export const AppUses = z.object({
  agent: z.union([z.boolean(), z.array(z.string())]).optional(),
  apps: z.array(z.string()).optional(),
  host: z.array(z.string()).optional(),
});

const serverCommand = z.object({ command: z.string(), args: z.array(z.string()) });

export const AppReview = z.object({
  appId: z.string(),
  name: z.string(),
  version: z.string(),
  description: z.string(),
  server: serverCommand,
  uses: AppUses,
  secrets: z.array(z.string()),
  home: z.string().nullable(),
  viewOrigin: z.enum(["opaque", "app"]),
  files: z.array(z.object({ path: z.string(), bytes: z.number() })),
  totalBytes: z.number(),
  skipped: z.array(z.object({ path: z.string(), why: z.string() })),
  warnings: z.array(z.string()),
  reviewKey: z.string(),
  source: z.string(),
  changed: z
    .object({ server: z.boolean(), uses: z.boolean(), was: z.object({ server: serverCommand, uses: AppUses }) })
    .nullable(),
});

export const AppRun = z.object({
  id: z.string(),
  projectId: z.string().nullable(),
  appId: z.string(),
  kind: z.enum(["tool", "broker"]),
  tool: z.string(),
  callerKind: z.enum(["view", "session", "app"]),
  callerSessionId: z.string().nullable(),
  parentRunId: z.string().nullable(),
  status: z.enum(["running", "ok", "error", "cancelled", "rejected"]),
  durationMs: z.number().nullable(),
  argsDigest: z.string(),
  argsSummary: z.string(),
  error: z.string().nullable(),
  createdAt: z.number(),
  sessionId: z.string().nullable(),
  tokens: z.object({ input: z.number(), output: z.number() }).nullable(),
  failure: z.object({ args: z.string(), result: z.string().nullable() }).nullable(),
});

export const AppQuestion = z.object({
  id: z.string(),
  app: appRef,
  capability: z.string(),
  text: z.string(),
  origin: z.object({ appId: z.string(), projectId: z.string().nullable() }),
  askedAt: z.number(),
  expiresAt: z.number(),
});

export const AppPermission = z.object({
  capability: z.string(),
  text: z.string(),
  decision: z.enum(["allow", "deny"]),
  decidedAt: z.number(),
  current: z.boolean(),
});

const usagePeriod = z.object({
  runs: z.number(),
  durationMs: z.number(),
  tokens: z.object({ input: z.number(), output: z.number() }).nullable(),
});
export const AppUsage = z.object({ day: usagePeriod, month: usagePeriod });

export const AppError = z.object({
  kind: z.enum(["start", "crash", "tool"]),
  at: z.number(),
  message: z.string(),
  stderr: z.array(z.string()),
  tool: z.string().nullable(),
  args: z.string().nullable(),
  runId: z.string().nullable(),
  denied: z
    .object({
      appId: z.string(),
      projectId: z.string().nullable(),
      name: z.string(),
      capability: z.string(),
      text: z.string(),
    })
    .nullable()
    .default(null),
  text: z.string(),
  sentAt: z.number().nullable().default(null),
});

export const AppVersions = z.discriminatedUnion("kind", [
  z.object({
    kind: z.literal("snapshots"),
    snapshots: z.array(
      z.object({
        id: z.string(),
        at: z.number(),
        files: z.number(),
        bytes: z.number(),
        reason: z.string(),
        current: z.boolean(),
      }),
    ),
  }),
  z.object({ kind: z.literal("git"), repo: z.boolean(), commits: z.array(GitCommit) }),
]);

export const ReachResult = z.discriminatedUnion("reachable", [
  z.object({ reachable: z.literal(true) }),
  z.object({
    reachable: z.literal(false),
    reason: z.enum(["other-project", "untrusted", "app-unusable", "restart", "bridge-failed", "unavailable"]),
    status: z.string().optional(),
  }),
]);

export const AppChangeCause = z.looseObject({ kind: z.string(), instanceId: z.string().optional() });

/** The result an app tool gives: an open object with a list of content items. */
export const ToolResultContent = z.looseObject({ content: z.array(z.unknown()) });

export type ExternalApp = z.infer<typeof ExternalApp>;
export type AppQuestion = z.infer<typeof AppQuestion>;
export type AppRun = z.infer<typeof AppRun>;
