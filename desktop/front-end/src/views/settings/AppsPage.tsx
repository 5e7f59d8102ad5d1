// The apps page: the apps found in projects and the user's own apps folder, grouped by project, each
// with its status and what can be done about it (trust, review, secrets, size on the grid, share,
// remove). Runs on the page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import type { ExternalApp } from "../../protocol/appRecords";
import { appKey } from "../../store/appViewTypes";
import { GridSizePicker } from "../apps/GridSizePicker";
import { SecretsEditor } from "../apps/SecretsEditor";
import { appPanelSpan, isSpan, spanButton, spanSourceLabel } from "../grid/gridLayout";
import { secretsToggleText } from "./settingsRules";

type App = ExternalApp;

/** The status label and its reason. */
export function appStatus(app: App): { label: string; reason: string | null } {
  switch (app.status) {
    case "running": return { label: "Running", reason: null };
    case "stopped": return { label: "Stopped", reason: null };
    case "starting": return { label: "Starting", reason: null };
    case "crashed": return { label: "Crashed", reason: app.error };
    case "failed": return { label: "Failed", reason: app.error ?? "It failed to start several times in a row." };
    case "untrusted": return { label: "Not trusted", reason: "This project isn't trusted, so its apps don't run." };
    case "unconfirmed":
      return { label: app.imported?.confirmedAt ? "Needs review" : "Not enabled", reason: app.error ?? "This app was imported and is not enabled yet." };
    default: return { label: "Invalid", reason: app.error ?? "The app manifest could not be read." };
  }
}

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
          <span className={"nv-pill " + (app.status === "running" ? "nv-ok" : app.status === "crashed" || app.status === "failed" || app.status === "invalid" ? "nv-bad" : "")}>
            {status.label}
          </span>{" "}
          {status.reason}
        </span>
        {app.imported && <span className="nv-small">Imported from {app.imported.source}</span>}
      </div>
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

export function AppsPage() {
  const { store } = usePlatform();
  const apps = useApp((s) => s.externalApps);
  const projects = useApp((s) => s.projects);
  useEffect(() => {
    void store.getState().refreshExternalApps();
  }, [store]);
  const groups = new Map<string | null, App[]>();
  for (const app of apps) groups.set(app.projectId, [...(groups.get(app.projectId) ?? []), app]);
  const ordered = [...groups.entries()].sort(([a], [b]) => (a === null ? 1 : b === null ? -1 : 0));
  return (
    <>
      <h3>Apps</h3>
      <p className="nv-lead">Apps found in your projects and your own apps folder, and how each one is doing.</p>
      {apps.length === 0 && <p className="nv-muted">No apps yet.</p>}
      {ordered.map(([projectId, list]) => (
        <div key={projectId ?? "user"} className="nv-field">
          <h4>{projectId === null ? "Your apps" : (projects[projectId]?.name ?? "Project")}</h4>
          <div className="nv-list">
            {list.map((app) => (
              <AppRow key={app.appId} app={app} />
            ))}
          </div>
        </div>
      ))}
    </>
  );
}
