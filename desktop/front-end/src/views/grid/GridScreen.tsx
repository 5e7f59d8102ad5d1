// The grid: sessions and app views from anywhere, packed into cells, arranged by drag and drop and
// saved with the host. App panels hold slots; their frames live in the frame layer, so moves never
// reload them.
// Runs on the page's loop.
import { useEffect, useMemo, useRef, useState, type DragEvent } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { GridPanel } from "../../protocol/projectRecords";
import { appKey } from "../../store/appViewTypes";
import { gridPanelKey } from "../../store/sessionBook";
import { appPanelSpan, cellBox, gridLayout, moveTo, PANEL_MIN_HEIGHT, runsPast, tracks } from "./gridLayout";
import { AppPanelHead, boxInView, carriesPanel, droppedKey, rightHalf, SessionPanel, SizePicker, useBoxSize, useKeepScroll, usePanelsInView } from "./panels";
import { panelDrag } from "../apps/dragShield";
import { FrameSlot } from "../apps/frameLayer";

function panelOfKey(key: string, panels: GridPanel[]): GridPanel | null {
  const existing = panels.find((p) => gridPanelKey(p) === key);
  if (existing) return existing;
  if (!key.startsWith("app:")) return { kind: "session", sessionId: key };
  const [project, appId] = key.slice(4).split("/") as [string, string];
  return { kind: "app", projectId: project === "_user" ? null : project, appId };
}

export function GridScreen() {
  const { store } = usePlatform();
  const panels = useApp((s) => s.gridPanels);
  const apps = useApp((s) => s.externalApps);
  const appSpans = useApp((s) => s.appSpans);
  const zoom = useApp((s) => s.prefs.textSize);
  const working = useApp((s) => s.workingSince);
  const spin = useApp((s) => s.spinGrid);
  const focused = useApp((s) => s.focusedSessionId);
  const area = useRef<HTMLDivElement>(null);
  const size = useBoxSize(area);
  const [preview, setPreview] = useState<{ key: string; target: string | null; after: boolean } | null>(null);

  const keys = panels.map(gridPanelKey);
  const order = preview && keys.includes(preview.key) ? moveTo(keys, preview.key, preview.target, preview.after) : keys;
  const shown = order.map((k) => panelOfKey(k, panels)!).filter(Boolean);
  const spans = shown.map((p) => {
    if (p.kind === "session") return { span: { cols: 1, rows: 1 }, info: null };
    const app = apps.find((a) => a.appId === p.appId && a.projectId === p.projectId);
    const info = appPanelSpan(p.span, appSpans[appKey(p.projectId, p.appId)], app?.span);
    return { span: info.span, info };
  });
  const pageW = size.width * zoom;
  const pageH = size.height * zoom;
  const layout = useMemo(() => gridLayout(spans.map((s) => s.span), pageW, pageH), [JSON.stringify(spans.map((s) => s.span)), pageW, pageH]); // eslint-disable-line react-hooks/exhaustive-deps
  const colTracks = tracks(size.width, layout.cols);
  const rowTracks = tracks(size.height, Math.max(1, layout.rows), PANEL_MIN_HEIGHT);
  const scrolls = runsPast(rowTracks, size.height);
  const viewTop = useRef(0);
  const publishView = usePanelsInView("grid", () =>
    scrolls
      ? shown.flatMap((p, i) => (p.kind === "session" && boxInView(cellBox(layout.cells[i]!, colTracks, rowTracks), viewTop.current, size.height) ? [p.sessionId] : []))
      : null,
  );
  useKeepScroll(area, order.join("|") + "@" + size.width + "x" + size.height);

  useEffect(() => {
    for (const p of panels) if (p.kind === "app") store.getState().ensureGridAppView(p.projectId, p.appId);
  }, [panels, store]);

  useEffect(() => {
    if (!focused) return;
    const box = area.current?.querySelector<HTMLElement>(`[data-panel="${CSS.escape(focused)}"]`);
    box?.querySelector<HTMLElement>("[data-testid=composer]")?.focus({ preventScroll: true });
  }, [focused]);

  const save = (next: string[]) => {
    void store.getState().setGridPanels(next.map((k) => panelOfKey(k, panels)!));
  };
  const dropOn = (e: DragEvent, target: string | null) => {
    if (!carriesPanel(e.dataTransfer)) return;
    e.preventDefault();
    e.stopPropagation();
    setPreview(null);
    const key = droppedKey(e.dataTransfer);
    if (!key) return;
    save(moveTo(keys, key, target, target !== null && rightHalf(e)));
  };
  const overPanel = (e: DragEvent, target: string | null) => {
    if (!carriesPanel(e.dataTransfer)) return;
    e.preventDefault();
    e.stopPropagation();
    e.dataTransfer.dropEffect = "move";
    const moving = panelDrag.key;
    // Read now: the event's current target is gone by the time React runs an updater.
    const after = target !== null && rightHalf(e);
    if (moving) setPreview((p) => (p?.key === moving && p.target === target && p.after === after ? p : { key: moving, target, after }));
  };
  const remove = (key: string) => save(keys.filter((k) => k !== key));

  if (panels.length === 0) {
    return (
      <section className="nv-main nv-grid-screen nv-empty" data-slot="grid" onDragOver={(e) => overPanel(e, null)} onDrop={(e) => dropOn(e, null)}>
        <div className="nv-empty-card">
          <p>Drag sessions and apps here from the sidebar</p>
          <p className="nv-muted">They keep running — this is another way to look at them</p>
        </div>
      </section>
    );
  }

  const room = { cols: layout.cols, rows: layout.roomRows };
  return (
    <section className="nv-main nv-grid-screen" data-slot="grid" data-cols={layout.cols} data-rows={layout.rows}>
      <div
        ref={area}
        className={"nv-grid-area" + (scrolls ? " nv-scrolls" : "")}
        data-frame-clip={scrolls ? "" : undefined}
        onDragOver={(e) => overPanel(e, null)}
        onDragLeave={(e) => e.currentTarget === e.target && setPreview(null)}
        onDrop={(e) => dropOn(e, null)}
        onScroll={() => {
          viewTop.current = area.current?.scrollTop ?? 0;
          publishView();
        }}
      >
        {size.width > 0 && shown.map((p, i) => {
          const key = gridPanelKey(p);
          const box = cellBox(layout.cells[i]!, colTracks, rowTracks);
          const style = { left: box.left, top: box.top, width: box.width, height: box.height };
          const handlers = { onDragOver: (e: DragEvent) => overPanel(e, key), onDrop: (e: DragEvent) => dropOn(e, key) };
          if (p.kind === "session") {
            return (
              <div key={key} className="nv-grid-cell" style={style} {...handlers} onFocus={() => store.getState().focusSession(p.sessionId, { preferGrid: true })}>
                <SessionPanel
                  sessionId={p.sessionId} dragProject={null} working={working[p.sessionId] !== undefined} spin={spin}
                  removeLabel="Remove from the grid (the session keeps running)" onRemove={() => remove(key)}
                />
              </div>
            );
          }
          const app = apps.find((a) => a.appId === p.appId && a.projectId === p.projectId);
          const info = spans[i]!.info!;
          return (
            <div key={key} className="nv-grid-cell" style={style} {...handlers}>
              <div className="nv-panel-box" data-app-panel={key}>
                <AppPanelHead
                  app={app} appId={p.appId} projectId={p.projectId} dragProject={null}
                  removeLabel="Remove from the grid (closes this view)" onRemove={() => remove(key)}
                  picker={
                    <SizePicker
                      title={app?.name ?? p.appId} span={info.span} source={info.source} fallback={info.fallback} room={room}
                      onPick={(span) => void store.getState().setGridPanelSpan(key, span)}
                    />
                  }
                />
                <FrameSlot viewKey={"grid:" + appKey(p.projectId, p.appId)} />
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
