// The panes beside an app's own view: runs with permissions and usage, secrets, versions, and the
// note about the app's latest error. Each reads from the host and shows its errors inline; nothing
// changes until the host confirms. Runs on the page's loop.
import { useEffect, useState, type ReactNode } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { ExternalApp } from "../../protocol/appRecords";
import type { MethodResult } from "../../protocol/methods";
import { appKey } from "../../store/appViewTypes";
import { namedSessions } from "../../store/keptSelectors";
import { appTitle } from "./frameRules";
import { SecretsEditor } from "./SecretsEditor";
import { RUN_INDENT_BASE, RUN_INDENT_STEP, runDuration, runTree, tokenCount, usageDuration } from "./appFormat";

function useHostRead<T>(read: () => Promise<T>, deps: unknown[]): { value: T | null; error: string | null; reload(): void } {
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let gone = false;
    read().then((v) => !gone && (setValue(v), setError(null)), (e) => !gone && setError(errorMessage(e)));
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, tick]);
  return { value, error, reload: () => setTick((t) => t + 1) };
}

function Pane({ title, children, actions }: { title: string; children: ReactNode; actions?: ReactNode }) {
  return (
    <aside className="nv-app-pane" aria-label={title}>
      <header><h3>{title}</h3><span className="nv-spacer" />{actions}</header>
      <div className="nv-app-pane-body">{children}</div>
    </aside>
  );
}

const time = (at: number) => new Date(at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const caller: Record<string, string> = { view: "View", session: "Session", app: "App" };
const statusText: Record<string, string> = { running: "running", ok: "ok", error: "failed", rejected: "refused", cancelled: "cancelled" };

export function RunsPane({ app }: { app: ExternalApp }) {
  const { host } = usePlatform();
  const key = appKey(app.projectId, app.appId);
  const runChanges = useApp((s) => s.externalAppRunChanges[key] ?? 0);
  const questions = useApp((s) => s.appQuestionsVersion);
  const [selectSessions] = useState(namedSessions);
  const sessions = useApp(selectSessions);
  const apps = useApp((s) => s.externalApps);
  const runs = useHostRead(() => host.apps.runs(app.appId, app.projectId, 100), [app.appId, app.projectId, runChanges]);
  const usage = useHostRead(() => host.apps.usage(app.appId, app.projectId), [app.appId, app.projectId, runChanges]);
  const perms = useHostRead(() => host.apps.permissions(app.appId, app.projectId), [app.appId, app.projectId, questions]);
  const [forgetError, setForgetError] = useState<string | null>(null);
  const { store } = usePlatform();
  const forget = async (capability: string) => {
    try {
      await host.apps.forgetPermission(app.appId, app.projectId, capability);
      perms.reload();
    } catch (e) {
      setForgetError("Could not forget: " + errorMessage(e));
    }
  };
  const period = (label: string, p: MethodResult<"apps.usage">["day"]) => (
    <div className="nv-usage">
      <span className="nv-muted">{label}</span>{" "}
      {p.runs} {p.runs === 1 ? "run" : "runs"} · {usageDuration(p.durationMs)}
      {p.tokens && <span data-tooltip={`in ${tokenCount(p.tokens.input)} · out ${tokenCount(p.tokens.output)}`}> · {tokenCount(p.tokens.input + p.tokens.output)} tokens</span>}
    </div>
  );
  return (
    <Pane title="Runs" actions={<button type="button" onClick={() => (runs.reload(), usage.reload(), perms.reload())}>Refresh</button>}>
      {perms.value && perms.value.length > 0 && (
        <section>
          <h4>Permissions</h4>
          {perms.value.map((p) => (
            <div key={p.capability} className="nv-perm">
              <span style={p.current ? undefined : { textDecoration: "line-through" }}>{p.text}</span>
              <span className="nv-muted">{!p.current ? "outdated" : p.decision === "allow" ? "allowed" : "denied"}</span>
              <button type="button" onClick={() => void forget(p.capability)}>Forget</button>
            </div>
          ))}
          {forgetError && <p className="nv-error">{forgetError}</p>}
        </section>
      )}
      {usage.value && usage.value.month.runs > 0 && (
        <section><h4>Agent use</h4>{period("24 h", usage.value.day)}{period("30 days", usage.value.month)}</section>
      )}
      {runs.error && <p className="nv-error">Could not read runs: {runs.error}</p>}
      {runs.value && runs.value.length === 0 && <p className="nv-muted">No runs yet.</p>}
      {runs.value && (
        <ul className="nv-runs">
          {runTree(runs.value).map(({ run, depth }) => {
            const other = run.appId !== app.appId ? (apps.find((a) => a.appId === run.appId)?.name ?? run.appId) + " · " : "";
            const session = run.callerSessionId ? sessions[run.callerSessionId] : undefined;
            // A broker run is made on behalf of another app: the app of the run that asked for it.
            const asker = run.kind === "broker" ? runs.value!.find((r) => r.id === run.parentRunId)?.appId : undefined;
            const who = run.kind === "broker" && asker ? "Asked by " + (apps.find((a) => a.appId === asker)?.name ?? asker)
              : run.callerKind === "session" && session ? "Session · " + session.name : caller[run.callerKind];
            return (
              <li key={run.id} data-run={run.id} style={{ paddingLeft: RUN_INDENT_BASE + RUN_INDENT_STEP * depth }}>
                <span className="nv-muted">{time(run.createdAt)}</span> <strong>{other + run.tool}</strong>{" "}
                <span className={"nv-run-" + run.status}>{statusText[run.status]}</span> <span className="nv-muted">{who}</span>
                {run.tokens && <span className="nv-muted"> · {tokenCount(run.tokens.input + run.tokens.output)} tokens</span>}
                {run.sessionId && sessions[run.sessionId] && (
                  <button type="button" onClick={() => store.getState().focusSession(run.sessionId!)}>Open session</button>
                )}
                <span className="nv-muted"> {runDuration(run.durationMs)}</span>
                {(run.status === "error" || run.status === "rejected") && run.error && <p className="nv-error">{run.error}</p>}
              </li>
            );
          })}
        </ul>
      )}
    </Pane>
  );
}

export function SecretsPane({ app }: { app: ExternalApp }) {
  return (
    <Pane title="Secrets">
      <SecretsEditor app={app} />
    </Pane>
  );
}

export function VersionsPane({ app }: { app: ExternalApp }) {
  const { host, store } = usePlatform();
  const title = appTitle(app, app.appId);
  const versions = useHostRead(() => host.apps.versions(app.appId, app.projectId), [app.appId, app.projectId, app.codeStamp]);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const when = (at: number) => new Date(at).toLocaleString();
  const [asking, setAsking] = useState<{ id: string; at: number } | null>(null);
  const restore = async (id: string, at: number) => {
    setAsking(null);
    setBusy(id);
    try {
      await host.apps.restoreVersion(app.appId, app.projectId, id);
      store.getState().setToast(`Restored ${title} to the version from ${when(at)}`);
      versions.reload();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };
  const v = versions.value;
  // The newest kept version that is not the one running.
  const previous = v?.kind === "snapshots" ? [...v.snapshots].sort((a, b) => b.at - a.at).find((x) => !x.current) : undefined;
  return (
    <Pane title="Versions">
      {versions.error && <p className="nv-error">{versions.error}</p>}
      {error && <p className="nv-error">{error}</p>}
      {v?.kind === "snapshots" && (
        <>
          <p className="nv-muted">Kept on this machine each time the app starts on new code. The last five stay.</p>
          {previous && (
            <button type="button" disabled={busy !== null} onClick={() => setAsking({ id: previous.id, at: previous.at })}>
              Restore previous version
            </button>
          )}
          {asking && (
            <div className="nv-app-note" role="dialog">
              <p>Replace {title}'s files with the version from {when(asking.at)}? The current files are kept as a version first, and the app restarts on the restored code.</p>
              <button type="button" className="nv-primary" onClick={() => void restore(asking.id, asking.at)}>Restore</button>
              <button type="button" onClick={() => setAsking(null)}>Cancel</button>
            </div>
          )}
          {v.snapshots.length === 0 && <p className="nv-muted">No versions yet. One is kept the first time the app starts.</p>}
          <ul>
            {v.snapshots.map((s) => (
              <li key={s.id}>
                {when(s.at)} <span className="nv-muted">{s.reason}</span> {s.current && <span className="nv-badge">current</span>}
                {!s.current && <button type="button" disabled={busy !== null} onClick={() => setAsking({ id: s.id, at: s.at })}>{busy === s.id ? "Restoring…" : "Restore"}</button>}
              </li>
            ))}
          </ul>
        </>
      )}
      {v?.kind === "git" && (
        <>
          {!v.repo ? <p className="nv-muted">This project is not a git repository, so there is no history for this app.</p> : (
            <>
              <p className="nv-muted">This app lives in the project, so git keeps its versions. Commits that touched it, newest first; restore with git.</p>
              {v.commits.length === 0 && <p className="nv-muted">No commits touch this app yet.</p>}
              <ul>{v.commits.map((c) => <li key={c.sha}><code>{c.sha.slice(0, 7)}</code> {c.subject}</li>)}</ul>
            </>
          )}
        </>
      )}
    </Pane>
  );
}

export function ErrorNote({ app, openedAt, onOpenRuns, onOpenBuilder }: { app: ExternalApp; openedAt: number; onOpenRuns(): void; onOpenBuilder(): void }) {
  const { host } = usePlatform();
  const errors = useHostRead(() => host.apps.errors(app.appId, app.projectId), [app.appId, app.projectId, app.lastErrorAt, app.status]);
  const builder = useHostRead(() => host.apps.builder(app.appId, app.projectId), [app.appId, app.projectId]);
  const [hidden, setHidden] = useState<number | null>(null);
  const [sending, setSending] = useState(false);
  const latest = errors.value?.latest;
  if (!latest || hidden === latest.at) return null;
  if (!(latest.at > openedAt || app.status === "crashed" || app.status === "failed")) return null;
  if (latest.denied) {
    const d = latest.denied;
    const own = d.appId === app.appId && d.projectId === app.projectId;
    return (
      <div className="nv-app-note" role="alert">
        <strong>{(latest.tool ?? "A tool") + " stopped: you did not allow it"}</strong>
        <p>
          You did not allow {d.name} to {d.text}. This is your decision, not a bug in the app. To change it, {own ? "open Runs" : "open " + d.name + "'s Runs"}, find it under Permissions and choose Forget. Norvanta asks again the next time.
        </p>
        <button type="button" onClick={onOpenRuns}>Open Runs</button>
        <button type="button" onClick={() => setHidden(latest.at)}>Hide this note</button>
      </div>
    );
  }
  const heading = latest.kind === "start" ? "The app could not start" : latest.kind === "crash" ? "The app stopped" : (latest.tool ?? "A tool") + " failed";
  const send = async () => {
    setSending(true);
    try {
      await host.apps.sendError(app.appId, app.projectId, latest.at);
    } catch {
      // the note stays as it was; the next read shows whether it went
    }
    setSending(false);
    errors.reload();
  };
  return (
    <div className="nv-app-note" role="alert">
      <strong>{heading}</strong> <span className="nv-muted">{time(latest.at)}</span>
      <p>{latest.message}</p>
      {latest.stderr.length > 0 && <pre>{latest.stderr.slice(-8).join("\n")}</pre>}
      {latest.sentAt !== null ? (
        <span>Sent to the builder. <button type="button" className="nv-link" onClick={onOpenBuilder}>Show</button></span>
      ) : builder.value ? (
        <button type="button" data-tooltip="Hand this error to the app's builder session, once" disabled={sending} onClick={() => void send()}>
          {sending ? "Sending…" : "Send to builder"}
        </button>
      ) : <span className="nv-muted">Start a builder to send it.</span>}
      <button type="button" onClick={() => setHidden(latest.at)}>Hide this error</button>
    </div>
  );
}
