// The `apps` and `consents` method groups of the platform, and the conversion of an app tool's answer
// into the result an app view's bridge expects. Runs on the page's loop.
import type { MethodParams, MethodResult } from "../protocol/methods";
import type { ProjectAccess } from "../protocol/ids";
import { given, nothing, type Caller } from "./callHelpers";

export interface ToolResult {
  content: unknown[];
  isError?: boolean;
  [key: string]: unknown;
}

/** An "apps.invoke" answer as a tool result: its `result` when that has a content list, else an error. */
export function toolResultOf(answer: MethodResult<"apps.invoke">): ToolResult {
  const result = answer.result;
  if (result !== null && typeof result === "object" && Array.isArray((result as { content?: unknown }).content)) {
    return result as ToolResult;
  }
  return { content: [{ type: "text", text: answer.text }], isError: true };
}

type ProjectRef = string | null;

export function appsGroup(host: Caller) {
  const of = (appId: string, projectId: ProjectRef) => ({ appId, projectId });
  return {
    list: () => host.call("apps.list", {}),
    viewFrame: (appId: string, instanceId: string, options: { projectId?: ProjectRef; hostOrigin: string }) =>
      host.call("apps.viewFrame", { appId, instanceId, projectId: options.projectId ?? null, hostOrigin: options.hostOrigin }),
    openView: (appId: string, projectId: ProjectRef) => host.call("apps.openView", of(appId, projectId)),
    closeView: (instanceId: string) => nothing(host.call("apps.closeView", { instanceId })),
    reopenInlineView: async (sessionId: string, callId: string) => {
      const answer = await host.call("apps.inlineReopen", { sessionId, callId });
      if (answer.toolResult === undefined) delete (answer as { toolResult?: unknown }).toolResult;
      return answer;
    },
    inlineViews: (sessionId: string) => host.call("apps.inlineViews", { sessionId }),
    sendViewMessage: (sessionId: string, instanceId: string, text: string) =>
      nothing(host.call("apps.viewMessage", { sessionId, instanceId, text })),
    readResource: (appId: string, uri: string, options: { projectId?: ProjectRef; instanceId?: string } = {}) =>
      host.call("apps.readResource", given({ appId, uri, projectId: options.projectId ?? null, instanceId: options.instanceId })),
    callTool: async (
      appId: string,
      name: string,
      args: Record<string, unknown>,
      options: { projectId?: ProjectRef; instanceId?: string } = {},
    ): Promise<ToolResult> =>
      toolResultOf(
        await host.call(
          "apps.invoke",
          given({ appId, name, args, projectId: options.projectId ?? null, instanceId: options.instanceId }),
        ),
      ),
    runs: (appId: string, projectId: ProjectRef, limit = 100) => host.call("apps.runs", { ...of(appId, projectId), limit }),
    restart: (appId: string, projectId: ProjectRef) => nothing(host.call("apps.restart", of(appId, projectId))),
    remove: (appId: string, projectId: ProjectRef) => nothing(host.call("apps.remove", of(appId, projectId))),
    create: (fields: MethodParams<"apps.create">) => host.call("apps.create", fields),
    builder: (appId: string, projectId: ProjectRef) => host.call("apps.builder", of(appId, projectId)),
    createBuilder: (appId: string, projectId: ProjectRef, tool?: string) =>
      host.call("apps.createBuilder", given({ ...of(appId, projectId), tool })),
    askBuilder: (fields: MethodParams<"apps.askBuilder">) => host.call("apps.askBuilder", fields),
    errors: (appId: string, projectId: ProjectRef) => host.call("apps.errors", of(appId, projectId)),
    reach: (sessionId: string, appId: string, projectId: ProjectRef) =>
      host.call("apps.reach", { sessionId, ...of(appId, projectId) }),
    sendError: (appId: string, projectId: ProjectRef, at: number) =>
      host.call("apps.sendError", { ...of(appId, projectId), at }),
    questions: () => host.call("apps.questions", {}),
    answerQuestion: (questionId: string, decision: "allow" | "deny") =>
      nothing(host.call("apps.answerQuestion", { questionId, decision })),
    permissions: (appId: string, projectId: ProjectRef) => host.call("apps.permissions", of(appId, projectId)),
    forgetPermission: (appId: string, projectId: ProjectRef, capability: string) =>
      nothing(host.call("apps.forgetPermission", { ...of(appId, projectId), capability })),
    usage: (appId: string, projectId: ProjectRef) => host.call("apps.usage", of(appId, projectId)),
    setShared: (appId: string, projectId: string, shared: boolean) =>
      nothing(host.call("apps.setShared", { appId, projectId, shared })),
    setSecret: (appId: string, projectId: ProjectRef, name: string, value: string | null) =>
      nothing(host.call("apps.setSecret", { ...of(appId, projectId), name, value })),
    importPrepare: (source: string) => host.call("apps.importPrepare", { source }),
    importCommit: (token: string, options: { enable?: boolean; reviewKey?: string } = {}) =>
      host.call("apps.importCommit", given({ token, enable: options.enable ?? false, reviewKey: options.reviewKey })),
    importCancel: (token: string) => nothing(host.call("apps.importCancel", { token })),
    review: (appId: string, projectId: ProjectRef) => host.call("apps.review", of(appId, projectId)),
    enable: (appId: string, projectId: ProjectRef, reviewKey: string) =>
      host.call("apps.enable", { ...of(appId, projectId), reviewKey }),
    versions: (appId: string, projectId: ProjectRef) => host.call("apps.versions", of(appId, projectId)),
    restoreVersion: (appId: string, projectId: ProjectRef, id: string) =>
      host.call("apps.restoreVersion", { ...of(appId, projectId), id }),
  };
}

export function consentsGroup(host: Caller) {
  return {
    list: () => host.call("projectConsents.list", {}),
    revoke: (fromProjectId: string, toProjectId: string, kind: ProjectAccess) =>
      nothing(host.call("projectConsents.revoke", { fromProjectId, toProjectId, kind })),
  };
}
