// Pieces shared by the grid and the project screen: drag types, the panel headers, the app size
// picker, and scroll keeping.
// Runs on the page's loop.
import { useEffect, useLayoutEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { ExternalApp } from "../../protocol/appRecords";
import type { PanelSpan } from "../../protocol/projectRecords";
import { appStatus, appTitle } from "../apps/frameRules";
import { AppIcon } from "../apps/AppIcon";
import { GridSizePicker, SIZE_PICKER_TITLE } from "./GridSizePicker";
import { SessionView } from "../session/SessionView";
import { panelDrag } from "../apps/dragShield";
import { spanButton, spanSourceLabel, spanText, type SpanSource } from "./gridLayout";

export const SESSION_TYPE = "application/x-qv-session";
export const APP_TYPE = "application/x-qv-app";
const OF_PROJECT = "application/x-qv-of-project.";

export function ofProjectType(projectId: string): string {
  return OF_PROJECT + encodeURIComponent(projectId).toLowerCase();
}

/** Marks a drag with what it carries: a session id, or an app key "<project or _user>/<app id>". */
export function startPanelDrag(e: DragEvent, item: { session: string } | { app: string }, projectId: string | null, image?: Element | null) {
  if ("session" in item) e.dataTransfer.setData(SESSION_TYPE, item.session);
  else e.dataTransfer.setData(APP_TYPE, item.app);
  panelDrag.key = "session" in item ? item.session : "app:" + item.app;
  if (projectId) e.dataTransfer.setData(ofProjectType(projectId), "");
  e.dataTransfer.effectAllowed = "move";
  if (image) e.dataTransfer.setDragImage(image, 20, 20);
}

/** The panel key a drop carries, or null. */
export function droppedKey(dt: DataTransfer): string | null {
  const session = dt.getData(SESSION_TYPE);
  if (session) return session;
  const app = dt.getData(APP_TYPE);
  return app && /^[^/]+\/[^/]+$/.test(app) ? "app:" + app : null;
}

export function carriesPanel(dt: DataTransfer): boolean {
  return dt.types.includes(SESSION_TYPE) || dt.types.includes(APP_TYPE);
}

/** Whether the pointer is in the right half of the element. */
export function rightHalf(e: DragEvent): boolean {
  const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
  return e.clientX > r.left + r.width / 2;
}

/** The session view in a panel; `drawn` false: the header alone, the conversation neither loaded nor drawn. */
export function SessionPanel({ sessionId, onRemove, removeLabel, dragProject, working, spin, drawn = true }: {
  sessionId: string; onRemove(): void; removeLabel: string; dragProject: string | null; working: boolean; spin: boolean; drawn?: boolean;
}) {
  const name = useApp((s) => s.sessions[sessionId]?.name ?? sessionId);
  const panel = useRef<HTMLDivElement>(null);
  return (
    <div ref={panel} className={"nv-panel-box" + (working && spin ? " nv-working-ring" : "")} data-panel={sessionId}>
      <header className="nv-panel-head" draggable onDragStart={(e) => startPanelDrag(e, { session: sessionId }, dragProject, panel.current)}>
        <span className="nv-panel-name">{name}</span>
        <span className="nv-spacer" />
        <button type="button" className="nv-icon-button" data-tooltip={removeLabel} aria-label={removeLabel} onClick={onRemove}>×</button>
      </header>
      <div className="nv-panel-content">{drawn && <SessionView sessionId={sessionId} inPanel />}</div>
    </div>
  );
}

export function SizePicker({ title, span, source, fallback, room, onPick }: {
  title: string; span: PanelSpan; source: SpanSource; fallback: { span: PanelSpan; source: Exclude<SpanSource, "panel"> };
  room: PanelSpan; onPick(span: PanelSpan | null): void;
}) {
  const [open, setOpen] = useState(false);
  const shown = { cols: Math.min(span.cols, room.cols), rows: Math.min(span.rows, room.rows) };
  const cut = shown.cols !== span.cols || shown.rows !== span.rows;
  const tip = cut ? `${title}: ${spanText(span)}. This window fits ${spanText(room)}, so it stands at that until there is room` : SIZE_PICKER_TITLE;
  const pick = (chosen: PanelSpan | null) => {
    onPick(chosen);
    setOpen(false);
  };
  return (
    <span className="nv-size-picker">
      <button type="button" className="nv-chip" data-tooltip={tip} aria-expanded={open} onClick={() => setOpen((o) => !o)}>{spanButton(span)}</button>
      {open && (
        <div className="nv-size-menu" role="dialog" aria-label={SIZE_PICKER_TITLE}>
          <GridSizePicker
            chosen={source === "panel" ? span : null}
            fallback={{ span: fallback.span, label: spanSourceLabel[fallback.source] }}
            room={room}
            onPick={pick}
          />
        </div>
      )}
    </span>
  );
}

export function AppPanelHead({ app, appId, projectId, removeLabel, onRemove, picker, dragProject }: {
  app: ExternalApp | undefined; appId: string; projectId: string | null; removeLabel: string; onRemove(): void; picker?: ReactNode; dragProject: string | null;
}) {
  const { store } = usePlatform();
  const title = appTitle(app, appId);
  const status = app ? appStatus(app) : null;
  const key = (projectId ?? "_user") + "/" + appId;
  return (
    <header className="nv-panel-head" draggable onDragStart={(e) => startPanelDrag(e, { app: key }, dragProject, (e.currentTarget as HTMLElement).parentElement)}>
      <AppIcon title={title} />
      <span className="nv-panel-name">{title}</span>
      {status && <span className={"nv-app-status nv-status-" + status.tone}>{status.label}</span>}
      <span className="nv-spacer" />
      {picker}
      <button type="button" data-tooltip="Open this app on its own, with its runs, secrets and versions" onClick={() => store.getState().openApp(projectId, appId)}>Open</button>
      <button type="button" className="nv-icon-button" data-tooltip={removeLabel} aria-label={removeLabel} onClick={onRemove}>×</button>
    </header>
  );
}

/**
 * Tells the store which session panels a screen that scrolls has in view, after every draw and when
 * its scroll calls the function returned; `inView` gives null while every panel shows. A session whose
 * panel is scrolled away is not counted as shown (its notices stay, a turn it ends gets one).
 */
export function usePanelsInView(screen: string, inView: () => string[] | null): () => void {
  const { store } = usePlatform();
  const publish = () => {
    const ids = inView();
    const now = store.getState().panelsInView;
    if (ids === null ? now === null : now?.screen === screen && now.sessionIds.join("\n") === ids.join("\n")) return;
    store.getState().setPanelsInView(ids === null ? null : { screen, sessionIds: ids });
  };
  // After every draw: the layout, the panels and the scroll all move what is in view.
  useEffect(publish);
  useEffect(() => () => store.getState().setPanelsInView(null), [store]);
  return publish;
}

/** Whether a box (top and height) overlaps the stretch of a scroller in view. */
export function boxInView(box: { top: number; height: number }, viewTop: number, viewHeight: number): boolean {
  return box.top < viewTop + viewHeight && box.top + box.height > viewTop;
}

/** Keeps the scroll positions of the streams inside `root` across re-layouts keyed by `layoutKey`. */
export function useKeepScroll(root: React.RefObject<HTMLElement | null>, layoutKey: string) {
  const saved = useRef(new Map<string, number>());
  const el = root.current;
  if (el) {
    for (const box of el.querySelectorAll<HTMLElement>("[data-panel]")) {
      const scroller = box.querySelector<HTMLElement>(".nv-stream");
      if (scroller) saved.current.set(box.dataset.panel!, scroller.scrollTop);
    }
  }
  useLayoutEffect(() => {
    const now = root.current;
    if (!now) return;
    for (const box of now.querySelectorAll<HTMLElement>("[data-panel]")) {
      const scroller = box.querySelector<HTMLElement>(".nv-stream");
      const top = saved.current.get(box.dataset.panel!);
      if (scroller && top !== undefined) scroller.scrollTop = top;
    }
  }, [layoutKey, root]);
}

/** The size of an element (CSS pixels), followed on resizes, also when the element mounts later. */
export function useBoxSize(ref: React.RefObject<HTMLElement | null>): { width: number; height: number } {
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [el, setEl] = useState<HTMLElement | null>(null);
  // After every render: a ref's element changes without a render of its own, so no list of
  // dependencies can say when to look again.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    if (ref.current !== el) setEl(ref.current);
  });
  useLayoutEffect(() => {
    if (!el) return;
    const read = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    read();
    const observer = new ResizeObserver(read);
    observer.observe(el);
    return () => observer.disconnect();
  }, [el]);
  return size;
}
