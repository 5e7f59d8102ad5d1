// The `agents` and `search` method groups of the platform: sessions, messages, attachments, the
// orchestrator and the grid, each operation one host call. Runs on the page's loop.
import type { MethodParams, MethodResult } from "../protocol/methods";
import type { Attachment, CreateSessionParams, QuestionAnswer } from "../protocol/sessionRecords";
import type { GridPanel } from "../protocol/projectRecords";
import type { ApprovalDecision } from "../protocol/ids";
import { given, nothing, type Caller } from "./callHelpers";

/** Grid answers may list bare session ids (the host's older form); each becomes a session panel. */
export function gridFromAnswer(answer: unknown): GridPanel[] {
  if (!Array.isArray(answer)) return [];
  return answer.map((entry) =>
    typeof entry === "string" ? { kind: "session" as const, sessionId: entry } : (entry as GridPanel),
  );
}

type Settings = Omit<MethodParams<"agents.updateSettings">, "sessionId">;

export function agentsGroup(host: Caller) {
  return {
    createSession: (params: CreateSessionParams) => host.call("agents.createSession", params),
    send: (sessionId: string, text: string, attachments?: Attachment[]) =>
      nothing(host.call("agents.send", given({ sessionId, text, attachments }))),
    respondApproval: (sessionId: string, requestId: string, decision: ApprovalDecision, scope?: "session" | "project", matcher?: string) =>
      nothing(host.call("agents.respondApproval", given({ sessionId, requestId, decision, scope, matcher }))),
    answerQuestion: (sessionId: string, requestId: string, answers: QuestionAnswer[]) =>
      nothing(host.call("agents.answerQuestion", { sessionId, requestId, answers })),
    interrupt: (sessionId: string) => nothing(host.call("agents.interrupt", { sessionId })),
    stopBackgroundTask: (sessionId: string, taskId: string) =>
      nothing(host.call("agents.stopBackgroundTask", { sessionId, taskId })),
    clearBackgroundTasks: (sessionId: string) => nothing(host.call("agents.clearBackgroundTasks", { sessionId })),
    deleteSession: (sessionId: string, deleteWorktree = false, deleteExternal = false) =>
      nothing(host.call("agents.deleteSession", { sessionId, deleteWorktree, deleteExternal })),
    mcpProposals: () => host.call("agents.mcpProposals", {}),
    resolveMcpProposal: (name: string, approve: boolean) =>
      nothing(host.call("agents.resolveMcpProposal", { name, approve })),
    skillProposals: () => host.call("agents.skillProposals", {}),
    resolveSkillProposal: (name: string, approve: boolean) =>
      nothing(host.call("agents.resolveSkillProposal", { name, approve })),
    orchestratorSkills: () => host.call("agents.orchestratorSkills", {}),
    deleteOrchestratorSkill: (name: string) => nothing(host.call("agents.deleteOrchestratorSkill", { name })),
    exportHandoffRecord: (sessionId: string, toTool?: string) =>
      host.call("agents.exportHandoffRecord", given({ sessionId, toTool })),
    exportHandoffNote: (sessionId: string, afterSeq: number) =>
      host.call("agents.exportHandoffNote", { sessionId, afterSeq }),
    worktreeStatus: (sessionId: string) => host.call("agents.worktreeStatus", { sessionId }),
    restartSession: (sessionId: string) => host.call("agents.restartSession", { sessionId }),
    resumeSession: (sessionId: string) => host.call("agents.resumeSession", { sessionId }),
    forkConversation: (sessionId: string) => host.call("agents.forkConversation", { sessionId }),
    switchTool: (sessionId: string, tool: string) => host.call("agents.switchTool", { sessionId, tool }),
    updateSettings: (sessionId: string, settings: Settings) =>
      host.call("agents.updateSettings", { ...settings, sessionId }),
    listExternalSessions: (projectId: string, tool: string, limit = 30) =>
      host.call("agents.listExternalSessions", { projectId, tool, limit }),
    capabilities: (tool: string, machine?: string) => host.call("agents.capabilities", given({ tool, machine })),
    detect: (machine?: string) => host.call("agents.detect", given({ machine })),
    versions: (force = false, machine?: string) => host.call("agents.versions", given({ force, machine })),
    setAutoApplyVersions: (enabled: boolean, machine?: string) =>
      host.call("agents.setAutoApplyVersions", given({ enabled, machine })),
    applyVersions: (machine?: string) => host.call("agents.applyVersions", given({ machine })),
    commands: (sessionId: string) => host.call("agents.commands", { sessionId }),
    models: (tool: string, machine?: string) => host.call("agents.models", given({ tool, machine })),
    usage: (tool: string, machine?: string) => host.call("agents.usage", given({ tool, machine })),

    listSessions: () => host.call("sessions.list", {}),
    rename: (sessionId: string, name: string) => nothing(host.call("sessions.rename", { sessionId, name })),
    markRead: (sessionId: string, seq: number) => nothing(host.call("sessions.markRead", { sessionId, seq })),
    reorderSessions: (projectId: string, orderedIds: string[]) =>
      host.call("sessions.reorder", { projectId, orderedIds }),
    loadMessages: (sessionId: string, limit = 200, beforeSeq?: number) =>
      host.call("messages.load", given({ sessionId, limit, beforeSeq })),
    loadSubagentMessages: (sessionId: string, parentCallId: string, afterSeq?: number, limit = 500) =>
      host.call("messages.subagent", given({ sessionId, parentCallId, afterSeq, limit })),
    messageImage: (sessionId: string, path: string) => host.call("messages.image", { sessionId, path }),
    saveAttachment: (sessionId: string, name: string, mime: string, dataBase64: string) =>
      host.call("attachments.save", { sessionId, name, mime, dataBase64 }),
    orchestrator: () => host.call("orchestrator.get", {}),
    orchestratorPeek: () => host.call("orchestrator.peek", {}),
    configureOrchestrator: (tool: string) => nothing(host.call("orchestrator.configure", { tool })),
    grid: async (): Promise<GridPanel[]> => gridFromAnswer(await host.call("grid.get", { tagged: true })),
    setGridView: async (panels: GridPanel[]): Promise<GridPanel[]> => {
      const sessionIds = panels.flatMap((panel) => (panel.kind === "session" ? [panel.sessionId] : []));
      return gridFromAnswer(await host.call("grid.set", { panels, sessionIds }));
    },
  };
}

export function searchGroup(host: Caller) {
  return {
    messages: (query: string, limit?: number): Promise<MethodResult<"messages.search">> =>
      host.call("messages.search", given({ query, limit })),
  };
}
