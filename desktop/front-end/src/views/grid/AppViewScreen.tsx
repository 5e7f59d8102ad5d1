// The screen that shows an app in its own view (view "app"): the header with its status and toggles,
// the error note, the slot the app's frame fills and the panes beside it. Runs on the page's loop.
import "../apps/apps.css";
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { appKey } from "../../store/appViewTypes";
import { AppIcon } from "../apps/AppIcon";
import { ErrorNote, RunsPane, SecretsPane, VersionsPane } from "../apps/AppPanes";
import { BuilderPane } from "./BuilderPane";
import { appStatus, appTitle } from "../apps/frameRules";
import { FrameSlot } from "../apps/frameLayer";
import { useUpdatedMark } from "../apps/updatedMark";

type PaneName = "builder" | "runs" | "secrets" | "versions";

export function AppViewScreen() {
  const { store, host } = usePlatform();
  const focused = useApp((s) => s.focusedApp);
  const key = focused ? appKey(focused.projectId, focused.appId) : null;
  const app = useApp((s) => (focused ? s.externalApps.find((a) => a.appId === focused.appId && a.projectId === focused.projectId) : undefined));
  const view = useApp((s) => s.pinnedViews.find((v) => v.key === key));
  const project = useApp((s) => (focused?.projectId ? s.projects[focused.projectId] : undefined));
  const inPanel = useApp((s) => !!focused?.projectId && s.focusedProjectId === focused.projectId && !(s.projectPanels[focused.projectId]?.hidden ?? []).includes("app:" + focused.appId));
  const builderFor = useApp((s) => s.builderPaneFor);
  const [pane, setPane] = useState<PaneName | null>(null);
  const openedAt = useRef(Date.now());
  const updated = useUpdatedMark(view?.updatedAt);

  useEffect(() => {
    openedAt.current = Date.now();
    if (key !== null && builderFor === key) {
      setPane("builder");
      store.getState().takeBuilderPaneFor(key);
    }
  }, [key, builderFor, store]);

  if (!focused || !key) return <section className="nv-main nv-empty" data-slot="app"><p>No app is open</p></section>;
  const title = appTitle(app, focused.appId);
  const status = app ? appStatus(app) : null;
  const missing = (app?.secrets ?? []).filter((s) => !s.set).length;
  const toggle = (name: PaneName) => setPane((p) => (p === name ? null : name));
  const toggleButton = (name: PaneName, label: string, tip: string) => (
    <button type="button" aria-pressed={pane === name} className={pane === name ? "nv-on" : undefined} data-tooltip={tip} onClick={() => toggle(name)}>
      {label}
    </button>
  );
  const projectName = focused.projectId ? (project?.name ?? focused.projectId) : "Your apps";
  return (
    <section className="nv-main nv-app-screen" data-slot="app" data-app={key}>
      <header className="nv-app-head" data-drag-region>
        <AppIcon title={title} />
        <h2>{title}</h2>
        <span className="nv-muted">{projectName}</span>
        {status && <span className={"nv-app-status nv-status-" + status.tone} data-tooltip={status.reason ?? undefined}>{status.label}</span>}
        {view?.stale && (
          <button type="button" className="nv-chip" data-tooltip="The app now runs new code. It changed several times in a row, so this view was not reopened on its own" onClick={() => void store.getState().reloadPinnedView(key)}>
            Changed · Reload
          </button>
        )}
        {updated && !view?.stale && (
          <span className="nv-chip" data-tooltip="The app now runs new code, so this view was opened again">Updated</span>
        )}
        <span className="nv-spacer" />
        {toggleButton("builder", "Builder", "The builder session's conversation, beside this app")}
        {toggleButton("runs", "Runs", "Recent runs of this app — who called which tool, and how it ended")}
        {toggleButton("secrets", missing > 0 ? `Secrets · ${missing} missing` : "Secrets", "The secrets this app declares — which are set, and a place to set them")}
        {app?.projectId && (
          <button
            type="button"
            aria-pressed={!!app.shared}
            data-tooltip={app.shared ? "Shared with your other projects: their sessions can attach it while they need it. Press to stop sharing" : "Share with your other projects: their sessions could attach it while they need it, after you allow each project once"}
            onClick={() => void host.apps.setShared(app.appId, app.projectId!, !app.shared).then(() => store.getState().refreshExternalApps(), (e) => store.getState().setToast(String(e?.message ?? e)))}
          >
            {app.shared ? "Shared" : "Share"}
          </button>
        )}
        {toggleButton("versions", "Versions", app?.projectId ? "Commits that touched this app (git keeps its versions)" : "Earlier versions of this app, and a way back to them")}
        <button
          type="button"
          className="nv-close"
          aria-label={inPanel ? `Back to ${projectName}, where ${title} stays in its panel` : `Close ${title}`}
          data-tooltip={inPanel ? `Back to ${projectName}, where ${title} stays in its panel` : `Close ${title}`}
          onClick={() => {
            if (!store.getState().leavePinnedView(key)) void store.getState().dismissPinnedView(key);
          }}
        >
          ×
        </button>
      </header>
      {app && <ErrorNote app={app} openedAt={openedAt.current} onOpenRuns={() => setPane("runs")} onOpenBuilder={() => setPane("builder")} />}
      <div className="nv-app-split">
        <div className="nv-app-main">{view ? <FrameSlot viewKey={key} mode="full" /> : <div className="nv-app-state">Loading…</div>}</div>
        {app && pane === "builder" && <BuilderPane app={app} onClose={() => setPane(null)} />}
        {app && pane === "runs" && <RunsPane app={app} />}
        {app && pane === "secrets" && <SecretsPane app={app} />}
        {app && pane === "versions" && <VersionsPane app={app} />}
      </div>
    </section>
  );
}
