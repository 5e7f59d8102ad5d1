// The signatures of every action of the application store, grouped as the modules that implement them.
// Pure types; runs on the page's loop.
import type { HostPlatform } from "../host/platform";
import type { HostEvent } from "../protocol/events";
import type { ApprovalDecision, PermissionPreset, RuleScope } from "../protocol/ids";
import type { MethodParams } from "../protocol/methods";
import type { GridPanel, PanelSpan, Project, ProjectCommand } from "../protocol/projectRecords";
import type { Machine } from "../protocol/machineRecords";
import type { QuestionAnswer, Session } from "../protocol/sessionRecords";
import type { PrefsPatch } from "../protocol/settingsRecords";
import type { ExternalApp } from "../protocol/appRecords";
import type { Draft, DraftAttachment, PanelsInView, View } from "./storeState";
import type { NotifyPolicy } from "./types";

export interface CoreActions {
  attach(platform: HostPlatform): Promise<void>;
  connectionChanged(change: "connecting" | "connected" | "disconnected" | "resync_required"): void;
  recoverAfterReconnect(reloadHistories?: boolean): Promise<void>;
  recoverMachine(machineId: string): Promise<void>;
  setAppFocused(focused: boolean): void;
  saveWorkspace(): void;
  dispatchEvent(event: HostEvent): void;
  applyBufferedEvents(): void;
  forgetSessions(ids: string[]): void;
  wake(sessionId: string): Promise<void>;
}

export interface FileToAttach {
  name: string;
  size: number;
  type: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface TimelineActions {
  focusSession(sessionId: string | null, options?: { preferGrid?: boolean; reveal?: boolean }): void;
  /**
   * Loads the session's newest history page. While its first page is on its way, a second ask joins
   * that load, unless it is `fresh`: then it needs a page asked for now, one that holds what the host
   * stored since the first was asked (an answer that just ended, a history the host says changed).
   */
  loadHistory(sessionId: string, options?: { fresh?: boolean }): Promise<void>;
  loadOlder(sessionId: string): Promise<void>;
  send(sessionId: string, text: string, attachments?: DraftAttachment[]): Promise<void>;
  recheckPendingSends(): Promise<void>;
  attachFile(sessionId: string, file: FileToAttach): Promise<DraftAttachment | null>;
  setDraft(sessionId: string, draft: Draft): void;
  setStickToBottom(sessionId: string, stick: boolean): void;
  setScrollAnchor(sessionId: string, anchor: { seq: number; offset: number } | null): void;
  toggleSubagentSteps(sessionId: string, parentCallId: string): void;
  loadMoreSubagentSteps(sessionId: string, parentCallId: string): Promise<void>;
}

export interface CreateSessionOptions {
  tool?: string;
  model?: string;
  effort?: string;
  verbosity?: string;
  serviceTier?: string;
  permissionPreset?: PermissionPreset;
  initialPrompt?: string;
  handoff?: { from: string; note: string; fromSessionId?: string };
  resumeExternalId?: string;
  importHistory?: boolean;
  worktree?: boolean;
  worktreeBranch?: string;
  worktreeBase?: string;
}

export interface SessionActions {
  createSession(projectId: string, options?: CreateSessionOptions): Promise<Session>;
  resumeSession(sessionId: string): Promise<boolean>;
  forkConversation(sessionId: string): Promise<void>;
  restartSession(sessionId: string): Promise<boolean>;
  rename(sessionId: string, name: string): Promise<void>;
  markRead(sessionId: string): Promise<void>;
  respondApproval(sessionId: string, requestId: string, decision: ApprovalDecision, scope?: RuleScope): Promise<void>;
  answerQuestion(sessionId: string, requestId: string, answers: QuestionAnswer[]): Promise<boolean>;
  interrupt(sessionId: string): Promise<void>;
  stopBackgroundTask(sessionId: string, taskId: string): Promise<void>;
  clearBackgroundTasks(sessionId: string): Promise<void>;
  deleteSession(sessionId: string, deleteWorktree?: boolean, deleteConversation?: boolean): Promise<void>;
  restoreFromTrash(sessionId: string): Promise<string | null>;
  switchTool(sessionId: string, tool: string): Promise<void>;
  updateSessionSettings(sessionId: string, settings: Omit<MethodParams<"agents.updateSettings">, "sessionId">): Promise<void>;
  reorderSessions(projectId: string, orderedIds: string[]): Promise<void>;
  openOrchestrator(): Promise<void>;
  askOrchestrator(text: string): Promise<boolean>;
  completeIntro(tool: string): Promise<void>;
  setGridPanels(panels: GridPanel[]): Promise<void>;
  handoffSession(sessionId: string, options?: { tool?: string; mode?: "agent" | "record"; deleteOld?: boolean }): Promise<void>;
}

export interface ProjectActions {
  addProject(path: string, machine?: string): Promise<Project>;
  answerTrustAsk(yes: boolean): Promise<void>;
  setProjectTrusted(projectId: string, trusted: boolean): Promise<void>;
  deleteProject(projectId: string, trashFiles?: boolean): Promise<void>;
  createWorktreeManager(projectId: string, baseBranch: string): Promise<void>;
  saveWorktreeSetup(projectId: string, setup: { command: string; copyFiles: string[] }): Promise<void>;
  setProjectCommands(projectId: string, commands: ProjectCommand[]): Promise<void>;
  reorderProjects(orderedIds: string[]): Promise<void>;
  refreshProjectGit(projectId: string): void;
  gitStage(projectId: string, paths: string[], unstage?: boolean): Promise<void>;
  gitCommit(projectId: string, message: string): Promise<{ ok: boolean; message?: string }>;
  gitCheckout(projectId: string, branch: string): Promise<{ ok: boolean; conflicts: string[]; message?: string }>;
  loadCommandRuns(projectId: string): Promise<void>;
  runCommand(projectId: string, command: string): Promise<void>;
  stopCommand(projectId: string, command: string): Promise<void>;
}

export interface DataActions {
  refreshExternalApps(): Promise<void>;
  refreshAppQuestions(): Promise<void>;
  answerAppQuestion(questionId: string, decision: "allow" | "deny"): Promise<void>;
  setAppShared(projectId: string, appId: string, shared: boolean): Promise<void>;
  removeUserApp(appId: string): Promise<boolean>;
  refreshMcpProposals(): Promise<void>;
  refreshSkillProposals(): Promise<void>;
  resolveMcpProposal(name: string, approve: boolean): Promise<void>;
  resolveSkillProposal(name: string, approve: boolean): Promise<void>;
  refreshMachines(): Promise<void>;
  addMachine(fields: MethodParams<"machines.add">): Promise<Machine>;
  removeMachine(machineId: string): Promise<void>;
  reconnectMachine(machineId: string): Promise<void>;
  acceptMachineVersions(machineId: string): Promise<void>;
  changeMachineInstall(machineId: string, operation: "install" | "update" | "rollback" | "uninstall"): Promise<boolean>;
  setMachineAutostart(machineId: string, on: boolean): Promise<boolean>;
  machineActivity(machineId: string): Promise<unknown>;
  checkAgentVersions(force?: boolean): Promise<void>;
  checkMachineAgentVersions(machineId: string, force?: boolean): Promise<void>;
  setAgentAutoApply(enabled: boolean): Promise<void>;
  applyAgentVersions(machine?: string): Promise<void>;
  refreshThemes(): Promise<void>;
  setPrefs(patch: PrefsPatch): Promise<void>;
  checkUpdate(force?: boolean): Promise<void>;
  setUpdateAuto(enabled: boolean): Promise<void>;
  setUpdateAutoApply(enabled: boolean): Promise<void>;
  applyUpdate(): Promise<void>;
  applyUpdateNow(): Promise<void>;
  setNotifyPolicy(policy: NotifyPolicy): void;
  dismissNotices(sessionIds: string[]): void;
}

export interface LayoutActions {
  focusProject(projectId: string): void;
  setView(view: View): void;
  togglePanel(open?: boolean): void;
  setPanelTab(tab: string): void;
  setPanelLayout(layout: unknown): void;
  setPanelWidth(width: number): void;
  setSidebarWidth(width: number): void;
  setPanelSplit(fraction: number): void;
  openFile(path: string, projectId: string, line?: number): void;
  revealFile(path: string, projectId?: string): Promise<void>;
  openGit(path?: string, staged?: boolean): void;
  openCommit(sha: string): void;
  openBranches(): void;
  closeOverlay(): void;
  toggleInbox(open?: boolean): void;
  togglePalette(open?: boolean): void;
  toggleUsage(open?: boolean): void;
  toggleSettings(open?: boolean): void;
  openSettingsAt(category: string): void;
  openImport(source?: string, fromLink?: boolean): void;
  closeImport(): void;
  requestSettingsMenu(sessionId: string): void;
  toggleDir(projectId: string, path: string): void;
  setShowIgnored(flag: boolean): void;
  setFoldComposer(flag: boolean): void;
  setSpinGrid(flag: boolean): void;
  setSpinSessionIcon(flag: boolean): void;
  toggleProjectFold(projectId: string): void;
  foldOtherProjects(projectId: string): void;
  arrangeProject(projectId: string, arrangement: { order: string[]; hidden: string[] }): void;
  setPanelsInView(view: PanelsInView | null): void;
  setToast(text: string | null): void;
  openNewSession(projectId: string | null, options?: { worktree?: boolean }): void;
}

/** A shown app frame; tearing it down tells the app and the bridge that the view ends. */
export interface FrameHandle {
  teardown(): Promise<void> | void;
}

export interface AppViewActions {
  closeInlineView(sessionId: string, callId: string, reason: string): Promise<void>;
  reopenInlineView(sessionId: string, callId: string): Promise<void>;
  openApp(projectId: string | null, appId: string, options?: { builder?: boolean }): void;
  ensurePinnedView(projectId: string | null, appId: string): void;
  ensureGridAppView(projectId: string | null, appId: string): void;
  startPinnedView(key: string): Promise<void>;
  releasePinnedView(key: string): Promise<void>;
  closeApp(key: string): Promise<void>;
  restartApp(key: string): Promise<void>;
  sendViewMessage(sessionId: string, instanceId: string, text: string): Promise<boolean>;
  createApp(fields: MethodParams<"apps.create">): Promise<{ app: ExternalApp }>;
  setAppSpan(projectId: string | null, appId: string, span: PanelSpan | null): void;
  reloadInlineView(sessionId: string, callId: string): Promise<void>;
  dismissPinnedView(key: string): Promise<void>;
  leavePinnedView(key: string): boolean;
  reloadPinnedView(key: string): Promise<void>;
  setGridPanelSpan(panelKey: string, span: PanelSpan | null): Promise<void>;
  registerInlineFrame(sessionId: string, callId: string, handle: FrameHandle): () => void;
  hasInlineFrame(sessionId: string, callId: string): boolean;
  registerPinnedFrame(key: string, handle: FrameHandle): () => void;
  takeBuilderPaneFor(key: string): void;
  setBuilderPane(sessionId: string | null): void;
}

export type AppActions = CoreActions & TimelineActions & SessionActions & ProjectActions & DataActions & LayoutActions & AppViewActions;
