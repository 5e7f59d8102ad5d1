// Method table entries of the apps and projectConsents families. Plain data schemas: no React, no DOM.
import { z } from "zod";
import { AppId, Ok, ProjectAccess, ProjectId, SessionId, ToolName } from "./ids";
import { Attachment, Session } from "./sessionRecords";
import { ProjectConsent } from "./projectRecords";
import {
  AppError, AppPermission, AppQuestion, AppReview, AppRun, AppUsage, AppVersions, ExternalApp, ReachResult,
  ToolResultContent,
} from "./appRecords";
import { method } from "./methodEntry";

const anyMap = z.record(z.string(), z.unknown());
const stringList = z.array(z.string());
/** An app of a project, or of the user when the project is null. */
const appOf = { appId: AppId, projectId: ProjectId.nullable() };
const sessionIdOut = z.object({ sessionId: z.string() });

export const appMethods = {
  "apps.list": method({}, z.array(ExternalApp)),
  "apps.viewFrame": method(
    { appId: AppId, projectId: ProjectId.nullable().default(null), instanceId: z.string(), hostOrigin: z.string() },
    z.object({
      url: z.string(),
      allow: z.string(),
      sandbox: z.object({
        csp: z.object({
          connectDomains: stringList,
          resourceDomains: stringList,
          frameDomains: stringList,
          baseUriDomains: stringList,
        }),
        permissions: z.record(z.string(), z.object({})),
      }),
    }),
  ),
  "apps.openView": method(
    appOf,
    z.object({
      instanceId: z.string(),
      tool: z.string(),
      resourceUri: z.string(),
      toolInput: anyMap,
      toolResult: z.looseObject({ content: z.array(anyMap) }),
      runId: z.string(),
    }),
  ),
  "apps.closeView": method({ instanceId: z.string() }, Ok),
  "apps.inlineReopen": method(
    { sessionId: SessionId, callId: z.string() },
    z.object({
      instanceId: z.string(),
      appId: z.string(),
      projectId: z.string().nullable(),
      tool: z.string(),
      toolInput: anyMap,
      toolResult: ToolResultContent.optional(),
      cancelled: z.string().optional(),
    }),
  ),
  "apps.inlineViews": method(
    { sessionId: SessionId },
    z.array(
      z.object({
        callId: z.string(),
        appId: z.string(),
        projectId: z.string().nullable(),
        tool: z.string(),
        kept: z.boolean(),
        instanceId: z.string().nullable(),
      }),
    ),
  ),
  "apps.viewMessage": method({ sessionId: SessionId, instanceId: z.string(), text: z.string().min(1).max(64_000) }, Ok),
  "apps.readResource": method(
    { appId: AppId, projectId: ProjectId.nullable().default(null), uri: z.string(), instanceId: z.string().optional() },
    z.looseObject({ contents: z.array(z.looseObject({ uri: z.string() })) }),
  ),
  "apps.invoke": method(
    {
      appId: AppId,
      name: z.string(),
      args: anyMap,
      projectId: ProjectId.nullable().optional(),
      instanceId: z.string().optional(),
    },
    z.object({
      text: z.string(),
      isError: z.boolean().optional(),
      status: z.enum(["ok", "error", "cancelled", "rejected"]).optional(),
      runId: z.string().optional(),
      result: z.unknown().optional(),
    }),
  ),
  "apps.runs": method({ ...appOf, limit: z.number().int().min(1).max(500).default(100) }, z.array(AppRun)),
  "apps.restart": method(appOf, Ok),
  "apps.remove": method(appOf, Ok),
  "apps.create": method(
    {
      projectId: ProjectId.nullable(),
      id: z.string(),
      name: z.string(),
      description: z.string().optional(),
      tool: ToolName.optional(),
    },
    z.object({ app: ExternalApp, builder: Session.nullable(), builderError: z.string().optional() }),
  ),
  "apps.builder": method(appOf, Session.nullable()),
  "apps.createBuilder": method({ ...appOf, tool: ToolName.optional() }, Session),
  "apps.askBuilder": method(
    {
      ...appOf,
      text: z.string().max(64_000),
      attachments: z.array(Attachment).optional(),
      instanceId: z.string().optional(),
    },
    sessionIdOut,
  ),
  "apps.errors": method(appOf, z.object({ latest: AppError.nullable(), recent: z.array(AppError) })),
  "apps.reach": method({ sessionId: SessionId, ...appOf }, ReachResult),
  "apps.sendError": method({ ...appOf, at: z.number() }, sessionIdOut),
  "apps.questions": method({}, z.array(AppQuestion)),
  "apps.answerQuestion": method({ questionId: z.string(), decision: z.enum(["allow", "deny"]) }, Ok),
  "apps.permissions": method(appOf, z.array(AppPermission)),
  "apps.forgetPermission": method({ ...appOf, capability: z.string() }, Ok),
  "apps.usage": method(appOf, AppUsage),
  "apps.setShared": method({ appId: AppId, projectId: ProjectId, shared: z.boolean() }, Ok),
  "apps.setSecret": method({ ...appOf, name: z.string(), value: z.string().max(16_384).nullable() }, Ok),
  "apps.importPrepare": method({ source: z.string().max(4096) }, z.object({ token: z.string(), review: AppReview })),
  "apps.importCommit": method(
    { token: z.string(), enable: z.boolean().default(false), reviewKey: z.string().optional() },
    ExternalApp,
  ),
  "apps.importCancel": method({ token: z.string() }, Ok),
  "apps.review": method(appOf, AppReview),
  "apps.enable": method({ ...appOf, reviewKey: z.string() }, ExternalApp),
  "apps.versions": method(appOf, AppVersions),
  "apps.restoreVersion": method({ ...appOf, id: z.string() }, ExternalApp),
  "apps.check": method(
    appOf,
    z.object({
      ok: z.boolean(),
      text: z.string(),
      findings: z.array(z.object({ level: z.enum(["problem", "warning"]), where: z.string(), message: z.string() })),
    }),
  ),
  "apps.sessionTools": method({ sessionId: SessionId, server: z.string() }, z.object({ tools: z.array(anyMap) })),
  "apps.sessionCall": method(
    {
      sessionId: SessionId,
      server: z.string(),
      name: z.string(),
      args: anyMap,
      waitMs: z.number().int().min(1000).max(3_600_000).optional(),
    },
    z.object({ content: z.array(z.unknown()), isError: z.boolean().optional(), structuredContent: anyMap.optional() }),
  ),
  "projectConsents.list": method({}, z.array(ProjectConsent)),
  "projectConsents.revoke": method(
    { fromProjectId: z.string(), toProjectId: z.string(), kind: ProjectAccess },
    Ok,
  ),
};
