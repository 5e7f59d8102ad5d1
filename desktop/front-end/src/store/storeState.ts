// The application store's state, branch by branch, and its initial values. Pure types and data;
// runs on the page's loop.
import type { HostPlatform } from "../host/platform";
import type { AgentTool, AgentVersions } from "../protocol/toolRecords";
import type { AppQuestion, ExternalApp } from "../protocol/appRecords";
import type { CommandRun, GridPanel, PanelSpan, Project } from "../protocol/projectRecords";
import type { Machine } from "../protocol/machineRecords";
import type { Attachment, StoredMessage } from "../protocol/sessionRecords";
import { PREFS_DEFAULTS, type Prefs, type ThemeFile, type UpdateStatus } from "../protocol/settingsRecords";
import type { SessionSummary } from "./sessionSummary";
import type { TimelineItem } from "./timelineItems";
import { defaultNotifyPolicy, type NotifyPolicy, type SessionNotice } from "./types";
import type { InlineView, PinnedView } from "./appViewTypes";

export type Connection = "connecting" | "connected" | "disconnected";
export type View = "focus" | "grid" | "orchestrator" | "app";

export interface HistoryEntry {
  oldestSeq: number;
  more: boolean;
  loading: boolean;
}

export interface SubagentSteps {
  open: boolean;
  rows: StoredMessage[];
  more: boolean;
  loading: boolean;
  error: string | null;
}

export interface Draft {
  text: string;
  attachments: DraftAttachment[];
}

/** An attachment as saved by the host, with the image data kept for the preview only. */
export type DraftAttachment = Attachment & { data?: string };

export interface ProjectPanels {
  order: string[];
  hidden: string[];
}

export interface McpProposal {
  name: string;
  command: string;
  args: string[];
  why?: string;
}
export interface SkillProposal {
  name: string;
  content: string;
  why?: string;
}

export type Overlay =
  | { kind: "viewer"; line?: number }
  | { kind: "git"; sub: "changes" | "history" | "branches"; path?: string; staged?: boolean; sha?: string; pick: number }
  | null;

export interface PanelsInView {
  screen: string;
  sessionIds: readonly string[];
}

export interface AppState {
  platform: HostPlatform | null;
  connection: Connection;
  hostResyncs: number;
  /** True from `attach` until the start-up load has succeeded (it is tried again until it does). */
  initialLoading: boolean;

  projects: Record<string, Project>;
  sessions: Record<string, SessionSummary>;
  tools: AgentTool[];
  externalApps: ExternalApp[];
  themeFiles: ThemeFile[];
  lastGoodThemes: Record<string, ThemeFile>;
  machines: Record<string, Machine>;
  prefs: Prefs;
  update: UpdateStatus | null;
  agentVersions: AgentVersions | null;
  machineAgentVersions: Record<string, AgentVersions>;
  appQuestions: AppQuestion[];
  appQuestionsVersion: number;
  projectConsentsVersion: number;
  mcpProposals: McpProposal[];
  skillProposals: SkillProposal[];
  gitEpoch: Record<string, number>;
  commandRuns: Record<string, Record<string, CommandRun>>;

  chat: Record<string, TimelineItem[]>;
  history: Record<string, HistoryEntry>;
  subagentSteps: Record<string, Record<string, SubagentSteps>>;
  drafts: Record<string, Draft>;
  uploading: Record<string, number>;
  stickToBottom: Record<string, boolean>;
  scrollAnchor: Record<string, { seq: number; offset: number }>;

  resuming: Record<string, true>;
  wakeError: Record<string, string>;
  wakeLocked: Record<string, true>;
  approvalsInFlight: Record<string, true>;
  workingSince: Record<string, number>;
  notices: SessionNotice[];
  completion: { sessionId: string; at: number } | null;
  toast: string | null;

  inlineViews: Record<string, Record<string, InlineView>>;
  inlineFramesVersion: number;
  pinnedViews: PinnedView[];
  externalAppChanges: Record<string, number>;
  externalAppRunChanges: Record<string, number>;
  externalAppChangedBy: Record<string, string | null>;
  builderPaneSessionId: string | null;
  builderPaneFor: string | null;
  appSpans: Record<string, PanelSpan>;

  view: View;
  focusedSessionId: string | null;
  focusedProjectId: string | null;
  focusedApp: { projectId: string | null; appId: string } | null;
  gridPanels: GridPanel[];
  orchestratorId: string | null;
  orchestratorWaking: boolean;
  nav: unknown[];

  panelOpen: boolean;
  panelLayout: unknown;
  panelSplit: number;
  panelWidth: number;
  sidebarWidth: number;
  foldedProjects: string[];
  projectPanels: Record<string, ProjectPanels>;
  /**
   * The sessions whose panels a screen that scrolls (the grid, "grid", or a project's, "project:" and
   * its id) has in its view; null while the screen shows all its panels, or none is open.
   */
  panelsInView: PanelsInView | null;
  expandedDirs: Record<string, string[]>;
  showIgnored: boolean;
  foldComposer: boolean;
  spinGrid: boolean;
  spinSessionIcon: boolean;

  overlay: Overlay;
  inboxOpen: boolean;
  paletteOpen: boolean;
  usageOpen: boolean;
  settingsOpen: boolean;
  settingsRequest: { category: string; at: number } | null;
  settingsMenuRequest: { sessionId: string; at: number } | null;
  importDialog: { source: string; fromLink: boolean; at: number } | null;
  introSeen: boolean;
  addProjectHint: boolean;
  trustAsk: string | null;
  newSessionFor: string | null;
  newSessionWorktree: boolean;
  newSessionBranch: string;
  worktreeProposals: { projectId: string; branch: string }[];
  viewerPath: string | null;
  viewerProjectId: string | null;
  openLayers: number;
  appFocused: boolean;
  notifyPolicy: NotifyPolicy;
}

export function initialState(): AppState {
  return {
    platform: null, connection: "connecting", hostResyncs: 0, initialLoading: false,
    projects: {}, sessions: {}, tools: [], externalApps: [], themeFiles: [], lastGoodThemes: {}, machines: {},
    prefs: { ...PREFS_DEFAULTS }, update: null, agentVersions: null, machineAgentVersions: {}, appQuestions: [],
    appQuestionsVersion: 0, projectConsentsVersion: 0, mcpProposals: [], skillProposals: [], gitEpoch: {},
    commandRuns: {},
    chat: {}, history: {}, subagentSteps: {}, drafts: {}, uploading: {}, stickToBottom: {}, scrollAnchor: {},
    resuming: {}, wakeError: {}, wakeLocked: {}, approvalsInFlight: {}, workingSince: {}, notices: [],
    completion: null, toast: null,
    inlineViews: {}, inlineFramesVersion: 0, pinnedViews: [], externalAppChanges: {}, externalAppRunChanges: {},
    externalAppChangedBy: {}, builderPaneSessionId: null, builderPaneFor: null, appSpans: {},
    view: "focus", focusedSessionId: null, focusedProjectId: null, focusedApp: null, gridPanels: [],
    orchestratorId: null, orchestratorWaking: false, nav: [],
    panelOpen: true, panelLayout: null, panelSplit: 0.5, panelWidth: 340, sidebarWidth: 240, foldedProjects: [],
    projectPanels: {}, panelsInView: null, expandedDirs: {}, showIgnored: true, foldComposer: true, spinGrid: true, spinSessionIcon: true,
    overlay: null, inboxOpen: false, paletteOpen: false, usageOpen: false, settingsOpen: false, settingsRequest: null,
    settingsMenuRequest: null, importDialog: null, introSeen: false, addProjectHint: false, trustAsk: null,
    newSessionFor: null, newSessionWorktree: false, newSessionBranch: "", worktreeProposals: [], viewerPath: null,
    viewerProjectId: null, openLayers: 0, appFocused: true, notifyPolicy: { ...defaultNotifyPolicy },
  };
}
