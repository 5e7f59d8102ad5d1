// Method table entries of the agents, sessions, messages, attachments, orchestrator and grid families.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import { ApprovalDecision, Ok, ProjectId, RuleScope, SessionId, SettingsApplied, ToolName, machineScope } from "./ids";
import {
  Attachment, CreateSessionParams, MessageImageResult, QuestionAnswer, Session, SessionSettingsParams,
  StoredMessage,
} from "./sessionRecords";
import { AgentTool, AgentVersions, ExternalSession, ModelInfo, SlashCommand, ToolCapabilities, ToolUsage } from "./toolRecords";
import { GridAnswer, GridPanel } from "./projectRecords";
import { method, methodWith } from "./methodEntry";

const sessionId = { sessionId: SessionId };
const restartResult = z.object({ session: Session, resumed: z.boolean(), reason: z.string().optional() });
const supported = { supported: z.boolean(), reason: z.string().optional() };
const textAndPath = z.object({ text: z.string(), path: z.string() });

export const agentMethods = {
  "agents.createSession": methodWith(CreateSessionParams, Session),
  "agents.send": method({ ...sessionId, text: z.string(), attachments: z.array(Attachment).optional() }, Ok),
  "agents.respondApproval": method(
    {
      ...sessionId,
      requestId: z.string(),
      decision: ApprovalDecision,
      scope: RuleScope.optional(),
      matcher: z.string().optional(),
    },
    Ok,
  ),
  "agents.answerQuestion": method({ ...sessionId, requestId: z.string(), answers: z.array(QuestionAnswer) }, Ok),
  "agents.interrupt": method(sessionId, Ok),
  "agents.stopBackgroundTask": method({ ...sessionId, taskId: z.string() }, Ok),
  "agents.clearBackgroundTasks": method(sessionId, Ok),
  "agents.deleteSession": method(
    { ...sessionId, deleteWorktree: z.boolean().default(false), deleteExternal: z.boolean().default(false) },
    Ok,
  ),
  "agents.mcpProposals": method(
    {},
    z.object({
      proposals: z.array(
        z.object({ name: z.string(), command: z.string(), args: z.array(z.string()), why: z.string().optional() }),
      ),
    }),
  ),
  "agents.resolveMcpProposal": method({ name: z.string(), approve: z.boolean() }, Ok),
  "agents.skillProposals": method(
    {},
    z.object({ proposals: z.array(z.object({ name: z.string(), content: z.string(), why: z.string().optional() })) }),
  ),
  "agents.resolveSkillProposal": method({ name: z.string(), approve: z.boolean() }, Ok),
  "agents.orchestratorSkills": method({}, z.object({ skills: z.array(z.object({ name: z.string(), content: z.string() })) })),
  "agents.deleteOrchestratorSkill": method({ name: z.string() }, Ok),
  "agents.exportHandoffRecord": method({ ...sessionId, toTool: ToolName.optional() }, textAndPath),
  "agents.exportHandoffNote": method({ ...sessionId, afterSeq: z.number().int().min(0) }, textAndPath.nullable()),
  "agents.worktreeStatus": method(
    sessionId,
    z.object({ path: z.string(), branch: z.string(), dirty: z.boolean(), changedFiles: z.number() }).nullable(),
  ),
  "agents.restartSession": method(sessionId, restartResult),
  "agents.resumeSession": method(sessionId, restartResult.extend({ lockedElsewhere: z.boolean().optional() })),
  "agents.forkConversation": method(sessionId, restartResult),
  "agents.switchTool": method({ ...sessionId, tool: ToolName }, Session),
  "agents.updateSettings": methodWith(SessionSettingsParams, Session.extend({ applied: SettingsApplied.optional() })),
  "agents.listExternalSessions": method(
    { projectId: ProjectId, tool: ToolName, limit: z.number().default(30) },
    z.object({ ...supported, sessions: z.array(ExternalSession) }),
  ),
  "agents.capabilities": method({ tool: ToolName, ...machineScope }, ToolCapabilities),
  "agents.detect": method(machineScope, z.array(AgentTool)),
  "agents.versions": method({ force: z.boolean().default(false), ...machineScope }, AgentVersions),
  "agents.setAutoApplyVersions": method({ enabled: z.boolean(), ...machineScope }, AgentVersions),
  "agents.applyVersions": method(
    machineScope,
    z.object({ restarted: z.array(z.string()).default([]), busy: z.array(z.string()).default([]) }),
  ),
  "agents.commands": method(sessionId, z.object({ ready: z.boolean(), commands: z.array(SlashCommand) })),
  "agents.models": method({ tool: ToolName, ...machineScope }, z.object({ ...supported, models: z.array(ModelInfo) })),
  "agents.usage": method({ tool: ToolName, ...machineScope }, z.object({ ...supported, usage: ToolUsage.nullable() })),

  "sessions.list": method({}, z.array(Session)),
  "sessions.rename": method({ ...sessionId, name: z.string() }, Ok),
  "sessions.markRead": method({ ...sessionId, seq: z.number() }, Ok),
  "sessions.reorder": method({ projectId: ProjectId, orderedIds: z.array(z.string()) }, z.array(Session)),

  "messages.load": method(
    { ...sessionId, limit: z.number().default(200), beforeSeq: z.number().optional() },
    z.array(StoredMessage),
  ),
  "messages.subagent": method(
    { ...sessionId, parentCallId: z.string(), afterSeq: z.number().optional(), limit: z.number().default(500) },
    z.array(StoredMessage),
  ),
  "messages.image": method({ ...sessionId, path: z.string().min(1).max(4096) }, MessageImageResult),
  "messages.search": method(
    { query: z.string(), limit: z.number().optional() },
    z.array(z.object({ sessionId: z.string(), seq: z.number(), snippet: z.string() })),
  ),

  "attachments.save": method(
    {
      ...sessionId,
      name: z.string(),
      mime: z.string(),
      dataBase64: z.string().max(44_739_244, "This attachment is too large"),
    },
    Attachment,
  ),

  "orchestrator.get": method({}, Session),
  "orchestrator.peek": method({}, Session.nullable()),
  "orchestrator.configure": method({ tool: ToolName }, Ok),
  "orchestrator.tools": method(
    { sessionId: SessionId.optional() },
    z.array(z.object({ name: z.string(), description: z.string(), inputSchema: z.unknown() })),
  ),
  "orchestrator.tool": method(
    { ...sessionId, name: z.string(), args: z.record(z.string(), z.unknown()) },
    z.object({ text: z.string(), isError: z.boolean().optional() }),
  ),

  "grid.get": method({ tagged: z.literal(true).optional() }, GridAnswer),
  "grid.set": methodWith(
    z
      .object({ panels: z.array(GridPanel).max(256).optional(), sessionIds: z.array(z.string()).max(256).optional() })
      .refine((p) => p.panels !== undefined || p.sessionIds !== undefined, {
        message: "panels or sessionIds is required",
      }),
    GridAnswer,
  ),
};
