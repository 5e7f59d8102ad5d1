// The permissions page: always-allow rules (reloaded at each opening) and the project consents
// (reloaded when the store's consent version moves). Runs on the page's loop.
import { useCallback, useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import { namedSessions } from "../../store/keptSelectors";
import type { MethodResult } from "../../protocol/methods";
import { usDate } from "./settingsRules";

type Rule = MethodResult<"approvals.rules">[number];
type Consent = MethodResult<"projectConsents.list">[number];

function RulesList() {
  const { host, store } = usePlatform();
  const projects = useApp((s) => s.projects);
  const [selectSessions] = useState(namedSessions);
  const sessions = useApp(selectSessions);
  const open = useApp((s) => s.settingsOpen);
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      setRules(await host.rules.list());
      setError(null);
    } catch (e) {
      setError("Could not read the list: " + errorMessage(e));
    }
  }, [host]);
  // The settings stay mounted while closed: every opening reads the rules again.
  useEffect(() => {
    if (open) void load();
  }, [open, load]);
  const remove = async (id: number) => {
    try {
      await host.rules.remove(id);
    } catch (e) {
      store.getState().setToast("Could not delete the rule: " + errorMessage(e));
    }
    await load();
  };
  const owner = (r: Rule) =>
    r.scope === "project"
      ? (projects[r.projectId ?? ""]?.name ?? "removed project")
      : (sessions[r.sessionId ?? ""]?.name ?? "removed session");
  if (error) return <p className="nv-error">{error}</p>;
  if (rules === null) return <p className="nv-muted">Loading…</p>;
  if (rules.length === 0) return <p className="nv-muted">No saved rules</p>;
  return (
    <div className="nv-list" data-testid="rules">
      {rules.map((r) => (
        <div key={r.id} className="nv-list-row">
          <div className="nv-grow">
            <code>{r.matcher}</code>
            <span className="nv-small">
              {r.scope === "project" ? "Project" : "Session"} · {owner(r)} · {usDate(r.createdAt)}
            </span>
          </div>
          <button type="button" className="nv-btn" onClick={() => void remove(r.id)}>
            Delete
          </button>
        </div>
      ))}
    </div>
  );
}

function ConsentsList() {
  const { host } = usePlatform();
  const version = useApp((s) => s.projectConsentsVersion);
  const [consents, setConsents] = useState<Consent[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<Record<string, string>>({});
  const load = useCallback(async () => {
    try {
      setConsents(await host.consents.list());
      setError(null);
    } catch {
      setError("Could not read the list");
    }
  }, [host]);
  useEffect(() => {
    void load();
  }, [load, version]);
  const key = (c: Consent) => c.fromProjectId + ">" + c.toProjectId + ">" + c.kind;
  const revoke = async (c: Consent) => {
    try {
      await host.consents.revoke(c.fromProjectId, c.toProjectId, c.kind);
      setRowError({});
      await load();
    } catch {
      setRowError({ [key(c)]: "Could not revoke it" });
    }
  };
  if (error) return <p className="nv-error">{error}</p>;
  if (consents === null) return <p className="nv-muted">Loading…</p>;
  if (consents.length === 0) return <p className="nv-muted">No project may reach another yet</p>;
  return (
    <div className="nv-list">
      {consents.map((c) => (
        <div key={key(c)} className="nv-list-row">
          <div className="nv-grow">
            <span>
              <strong>{c.fromName}</strong> {c.kind === "delegate" ? "may ask" : "may use the apps of"} <strong>{c.toName}</strong>
            </span>
            <span className="nv-small">{usDate(c.decidedAt)}</span>
          </div>
          <button type="button" className="nv-btn" onClick={() => void revoke(c)}>
            Revoke
          </button>
          {rowError[key(c)] && <p className="nv-row-error">{rowError[key(c)]}</p>}
        </div>
      ))}
    </div>
  );
}

export function PermissionsPage() {
  return (
    <>
      <h3>Permissions</h3>
      <p className="nv-lead">
        Pressing <kbd>a</kbd> on an approval adds an always-allow rule here. Delete any of them anytime.
      </p>
      <RulesList />
      <div className="nv-section">
        <h4>Projects reaching other projects</h4>
        <p className="nv-lead">
          When a session asks another project for something, Norvanta asks you first. Each pair you allowed always is listed here; revoke it
          and the next request asks again.
        </p>
        <ConsentsList />
      </div>
    </>
  );
}
