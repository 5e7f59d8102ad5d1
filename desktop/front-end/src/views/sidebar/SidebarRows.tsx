// Rows of the sidebar: a session (tool mark, name, badges, in-place rename, actions menu, drag to
// reorder) and an app (icon, title, status hint). Runs on the page's loop.
import { memo, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { ExternalApp } from "../../protocol/appRecords";
import type { AgentTool } from "../../protocol/toolRecords";
import { toolOf } from "../../store/selectors";
import { appKey } from "../../store/appViewTypes";
import { stateMarks } from "../layout/format";
import { openDialog } from "../dialogs/dialogState";
import { ActionsMenu, useMenu, type MenuItem } from "./ActionsMenu";
import { moveId } from "./order";
import { appHint, appTitle, markTone, prTooltip, runningCount, runningTasksText, type SessionRowEntry } from "./sidebarRules";

export const PROJECT_TYPE = "application/x-qv-project";
export const SESSION_TYPE = "application/x-qv-session";
export const APP_TYPE = "application/x-qv-app";
export const INTERNAL_TYPE = "application/x-qv-internal";

export function ofProjectType(projectId: string): string {
  return "application/x-qv-of-project." + encodeURIComponent(projectId).toLowerCase();
}

export function lowerHalf(e: React.DragEvent): boolean {
  const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
  return e.clientY > r.top + r.height / 2;
}

type Edge = "above" | "below" | null;

/**
 * What the session rows draw from the store beside their sessions, asked once by the list that holds
 * them: asked by each row, it was a question per row at every frame of a stream, thousands with
 * thousands of sessions.
 */
export interface RowShared {
  focusedId: string | null;
  tools: AgentTool[];
  spin: boolean;
}

export function useRowShared(): RowShared {
  const focusedId = useApp((s) => s.focusedSessionId);
  const tools = useApp((s) => s.tools);
  const spin = useApp((s) => s.spinSessionIcon);
  return { focusedId, tools, spin };
}

interface SessionRowProps {
  entry: SessionRowEntry;
  /** The ids in the project's order; the same array while they stay, as a row compares it by identity. */
  order: string[];
  shared: RowShared;
}

// A row draws again only when what it shows changes: a session that starts or ends a turn gives the
// sidebar a new list, and drawing every row again for it took a long frame with a thousand sessions.
function sameRow(a: SessionRowProps, b: SessionRowProps): boolean {
  return (
    a.entry.session === b.entry.session &&
    a.entry.nested === b.entry.nested &&
    a.entry.children === b.entry.children &&
    (a.shared.focusedId === a.entry.session.id) === (b.shared.focusedId === b.entry.session.id) &&
    a.shared.tools === b.shared.tools &&
    a.shared.spin === b.shared.spin &&
    a.order === b.order
  );
}

export const SessionRow = memo(function SessionRow({ entry, order, shared }: SessionRowProps) {
  const { store } = usePlatform();
  const { session, nested, children } = entry;
  const focused = shared.focusedId === session.id;
  const tool = toolOf(shared.tools, session.tool);
  const spin = shared.spin;
  const [editing, setEditing] = useState(false);
  const [edge, setEdge] = useState<Edge>(null);
  const menu = useMenu();
  const unread = session.lastSeq > session.lastReadSeq && !focused;
  const running = runningCount(session);
  const tone = markTone(session.state);
  // Every working mark starts its orbit at the same phase of a shared second. The phase is taken
  // when the orbit starts: set again at a later render it would move the orbit off the shared second
  // and make the page recompute the row's style.
  const orbitKey = tone + (spin ? "" : " still");
  const [orbit, setOrbit] = useState(() => ({ key: orbitKey, phase: String((performance.now() % 1000) / 1000) }));
  if (orbit.key !== orbitKey) setOrbit({ key: orbitKey, phase: String((performance.now() % 1000) / 1000) });
  const finish = (value: string) => {
    setEditing(false);
    const name = value.trim();
    if (name === "" || name === session.name) return;
    void store.getState().rename(session.id, name);
  };
  const items: MenuItem[] = [{ label: "Rename", run: () => setEditing(true) }];
  if (children > 0 && session.projectId) {
    const projectId = session.projectId;
    items.push({ label: "New worktree session", run: () => store.getState().openNewSession(projectId, { worktree: true }) });
  }
  if (!session.worktree) items.push({ label: "Hand off to a fresh session…", run: () => openDialog({ kind: "handoff", sessionId: session.id }) });
  items.push({ label: "Delete session…", danger: true, run: () => openDialog({ kind: "deleteSession", sessionId: session.id }) });
  const sortable = !nested && !editing && session.projectId !== null;
  return (
    <li
      className={
        "nv-session-row" + (focused ? " nv-selected" : "") + (unread ? " nv-unread" : "") + (nested ? " nv-nested" : "") +
        (edge ? " nv-drop-" + edge : "")
      }
      draggable={!editing}
      data-session-id={session.id}
      onDragStart={(e) => {
        e.dataTransfer.setData(SESSION_TYPE, session.id);
        e.dataTransfer.setData(INTERNAL_TYPE, "1");
        if (session.projectId) e.dataTransfer.setData(ofProjectType(session.projectId), "");
        if (!sortable) e.dataTransfer.setData("application/x-qv-nested", "");
        e.dataTransfer.effectAllowed = "copyMove";
      }}
      onDragOver={(e) => {
        const types = e.dataTransfer.types;
        if (!sortable || !session.projectId || !types.includes(SESSION_TYPE) || !types.includes(ofProjectType(session.projectId)) || types.includes("application/x-qv-nested")) return;
        e.preventDefault();
        setEdge(lowerHalf(e) ? "below" : "above");
      }}
      onDragLeave={() => setEdge(null)}
      onDrop={(e) => {
        setEdge(null);
        const moved = e.dataTransfer.getData(SESSION_TYPE);
        if (!moved || !session.projectId || !sortable) return;
        e.preventDefault();
        const next = moveId(order, moved, session.id, lowerHalf(e));
        if (next !== order) void store.getState().reorderSessions(session.projectId, next);
      }}
      onClick={() => store.getState().focusSession(session.id)}
      onDoubleClick={() => setEditing(true)}
      tabIndex={editing ? -1 : 0}
      aria-current={focused ? "page" : undefined}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey) return;
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          store.getState().focusSession(session.id);
        } else if (e.key === "F2") {
          e.preventDefault();
          setEditing(true);
        }
      }}
    >
      <span
        className={"nv-tool-badge nv-tone-" + tone + (spin ? "" : " nv-still")}
        data-tooltip={tool.label + " · " + stateMarks[session.state].label}
        data-state={session.state}
        style={{ ["--nv-phase" as string]: orbit.phase }}
      >
        {tool.mark}
      </span>
      {editing ? (
        <input
          className="nv-rename"
          autoFocus
          defaultValue={session.name}
          aria-label="Session name"
          onClick={(e) => e.stopPropagation()}
          onBlur={(e) => finish(e.currentTarget.value)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") e.currentTarget.blur();
            else if (e.key === "Escape") {
              e.currentTarget.value = session.name;
              setEditing(false);
            }
          }}
        />
      ) : (
        <span className="nv-row-name">{session.name}</span>
      )}
      {children > 0 && <span className="nv-count">{children}</span>}
      {session.merged && (
        <span className="nv-tag nv-tag-good" data-tooltip="Branch merged into the trunk — safe to clean up from the delete dialog">
          merged
        </span>
      )}
      {!session.merged && session.pr && (
        <span className="nv-tag" data-tooltip={prTooltip(session.pr)}>
          PR #{session.pr.number}
          {session.pr.state === "closed" ? " ✕" : ""}
        </span>
      )}
      {running > 0 && (
        <span className="nv-tag nv-tag-quiet" data-tooltip={runningTasksText(running)}>
          {running} bg
        </span>
      )}
      <button type="button" className="nv-row-more" aria-label={"Actions for " + session.name} aria-haspopup="menu" onClick={menu.toggle} onDoubleClick={(e) => e.stopPropagation()}>
        ⋯
      </button>
      {menu.anchor && <ActionsMenu anchor={menu.anchor} items={items} label={"Actions for " + session.name} onClose={menu.close} />}
    </li>
  );
}, sameRow);

export function AppRow({ app, asks }: { app: ExternalApp; asks: boolean }) {
  const { store } = usePlatform();
  const hint = appHint(app, asks);
  const open = () => {
    if (app.machine) {
      store.getState().setToast("Apps on another machine open here in a later version of Norvanta. Their tools already work for the sessions on that machine.");
      return;
    }
    store.getState().openApp(app.projectId, app.appId);
  };
  return (
    <li
      className={"nv-app-row" + (hint === "asks you" ? " nv-asks" : "")}
      data-app-id={app.appId}
      data-tooltip={app.error ?? app.description ?? ""}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(APP_TYPE, appKey(app.projectId, app.appId));
        e.dataTransfer.setData(INTERNAL_TYPE, "1");
        if (app.projectId) e.dataTransfer.setData(ofProjectType(app.projectId), "");
      }}
      onClick={open}
    >
      <span className="nv-app-icon" aria-hidden>
        {appTitle(app).charAt(0).toUpperCase()}
      </span>
      <span className="nv-row-name">{appTitle(app)}</span>
      {hint && <span className="nv-row-hint">{hint}</span>}
    </li>
  );
}
