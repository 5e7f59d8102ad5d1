// The apps page: the apps found in projects and the user's own apps folder, grouped by project, each
// with its status and what can be done about it (trust, review, secrets, size on the grid, share,
// remove). Runs on the page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { ExternalApp } from "../../protocol/appRecords";
import { appKey } from "../../store/appViewTypes";
import { GridSizePicker } from "../grid/GridSizePicker";
import { SecretsEditor } from "../apps/SecretsEditor";
import { appPanelSpan, isSpan, spanButton, spanSourceLabel } from "../grid/gridLayout";
import { appStatus, sortApps } from "../apps/frameRules";
import { secretsToggleText } from "./settingsRules";

type App = ExternalApp;

function AppRow({ app }: { app: App }) {
  const { store } = usePlatform();
  const [removing, setRemoving] = useState(false);
  const [folded, setFolded] = useState<"secrets" | "size" | null>(null);
  const setting = useApp((st) => st.appSpans[appKey(app.projectId, app.appId)]);
  const s = store.getState();
  const status = appStatus(app);
  const title = app.name ?? app.appId;
  const secrets = app.secrets ?? [];
  const chosen = isSpan(setting) ? setting : null;
  const byDefault = appPanelSpan(undefined, undefined, app.span);
  const fold = (what: "secrets" | "size") => setFolded((f) => (f === what ? null : what));
  return (
    <div className="nv-list-row" data-testid="app-row">
      <div className="nv-grow">
        <span>
          <strong>{title}</strong> <span className="nv-small" style={{ display: "inline" }}>{app.appId}</span>
        </span>
        <span className="nv-small">
          <span className={"nv-pill " + (status.tone === "ok" ? "nv-ok" : status.tone === "alert" ? "nv-bad" : "")}>
            {status.label}
          </span>{" "}
          {status.reason}
        </span>
        {app.imported && <span className="nv-small">Imported from {app.imported.source}</span>}
      </div>
      {!app.machine && (
      <div className="nv-btn-row">
        {secrets.length > 0 && (
          <button type="button" className="nv-btn" aria-expanded={folded === "secrets"} onClick={() => fold("secrets")}>
            {secretsToggleText(secrets)}
          </button>
        )}
        {app.home !== null && (
          <button type="button" className="nv-btn" aria-expanded={folded === "size"} data-tooltip="Panel size in grid cells" onClick={() => fold("size")}>
            Size on the grid · {spanButton(chosen ?? byDefault.span)}
          </button>
        )}
        {app.status === "untrusted" && app.projectId && (
          <button type="button" className="nv-btn" onClick={() => void s.setProjectTrusted(app.projectId!, true)}>
            Trust this project
          </button>
        )}
        {app.status === "unconfirmed" && (
          <button type="button" className="nv-btn" onClick={() => (s.toggleSettings(false), s.openApp(app.projectId, app.appId))}>
            Review and enable…
          </button>
        )}
        {app.projectId && (
          <label className="nv-check" data-tooltip="Sessions in your other projects can attach this app while they need it. Each project asks you once.">
            <input type="checkbox" checked={app.shared === true} onChange={(e) => void s.setAppShared(app.projectId!, app.appId, e.target.checked)} />
            <span>Share with other projects</span>
          </label>
        )}
        {!app.projectId && (
          <button type="button" className="nv-btn" onClick={() => setRemoving(true)}>
            Remove…
          </button>
        )}
      </div>
      )}
      {folded === "secrets" && secrets.length > 0 && (
        <div className="nv-app-fold">
          <SecretsEditor app={app} />
        </div>
      )}
      {folded === "size" && app.home !== null && (
        <div className="nv-app-fold">
          <GridSizePicker
            chosen={chosen}
            fallback={{ span: byDefault.span, label: spanSourceLabel[byDefault.fallback.source] }}
            onPick={(span) => s.setAppSpan(app.projectId, app.appId, span)}
          />
        </div>
      )}
      {removing && (
        <div className="nv-confirm" role="alertdialog" style={{ flexBasis: "100%" }}>
          <p>Remove {title}? Its folder moves to the app trash and agents lose its tools. Its run records stay.</p>
          <div className="nv-btn-row">
            <button type="button" className="nv-btn" onClick={() => setRemoving(false)}>
              Cancel
            </button>
            <button type="button" className="nv-btn nv-danger" onClick={() => (setRemoving(false), void s.removeUserApp(app.appId))}>
              Remove
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * Apps grouped by project (in the projects' order of names), then the user's own apps, then each
 * other machine's apps; each group sorted by title, then id.
 */
export function appGroups(apps: App[], projectName: (id: string) => string, machineName: (id: string) => string = (id) => id): { key: string; title: string; apps: App[] }[] {
  const groups = new Map<string, { key: string; title: string; rank: number; apps: App[] }>();
  for (const app of apps) {
    const [key, title, rank] = app.machine
      ? ["m:" + app.machine, machineName(app.machine), 2]
      : app.projectId !== null
        ? ["p:" + app.projectId, projectName(app.projectId), 0]
        : ["user", "Your apps", 1];
    const g = groups.get(key) ?? { key, title, rank, apps: [] };
    g.apps.push(app);
    groups.set(key, g);
  }
  return [...groups.values()]
    .sort((a, b) => a.rank - b.rank || a.title.localeCompare(b.title))
    .map((g) => ({ key: g.key, title: g.title, apps: sortApps(g.apps) }));
}

export function AppsPage() {
  const { store } = usePlatform();
  const apps = useApp((s) => s.externalApps);
  const projects = useApp((s) => s.projects);
  useEffect(() => {
    void store.getState().refreshExternalApps();
  }, [store]);
  const machines = useApp((s) => s.machines);
  const ordered = appGroups(apps, (id) => projects[id]?.name ?? "Project", (id) => machines[id]?.name ?? id);
  return (
    <>
      <h3>Apps</h3>
      <p className="nv-lead">Apps found in your projects and your own apps folder, and how each one is doing.</p>
      {apps.length === 0 && <p className="nv-muted">No apps yet.</p>}
      {ordered.map((group) => (
        <div key={group.key} className="nv-field" data-testid="app-group">
          <h4>{group.title}</h4>
          <div className="nv-list">
            {group.apps.map((app) => (
              <AppRow key={app.appId} app={app} />
            ))}
          </div>
        </div>
      ))}
    </>
  );
}
