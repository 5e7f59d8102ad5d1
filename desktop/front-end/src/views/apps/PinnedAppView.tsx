// The body of a pinned app view (the app's own screen, and app panels): starts the view when the app
// can run, releases it when the app no longer may, and shows the frame or the state that stands in
// for it; out of sight only a live frame is kept. Messages from the frame go to a session the user
// picks. Runs on the page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { ExternalApp } from "../../protocol/appRecords";
import type { PinnedView } from "../../store/appViewTypes";
import { AppFrame } from "./AppFrame";
import { appStatus, appTitle, droppedLine, sendToSessions } from "./frameRules";
import { AppReviewPanel } from "./AppReviewPanel";
import { AppQuestionCard } from "./AppQuestionCard";
import { appKey } from "../../store/appViewTypes";
import { useNewestAsk, type Asked } from "./newestAsk";

type Ask = Asked<{ text: string; dropped: number }, string | null>;

function SendToSession({ ask, title, projectId }: { ask: Ask; title: string; projectId: string | null }) {
  const [selectSessions] = useState(sendToSessions);
  const sessions = useApp(selectSessions);
  const projects = useApp((s) => s.projects);
  const list = Object.values(sessions).sort((a, b) => {
    const rank = (x: typeof a) => (x.projectId !== null && x.projectId === projectId ? 0 : x.kind === "orchestrator" ? 1 : 2);
    return rank(a) - rank(b);
  });
  return (
    <div className="nv-app-ask" role="dialog" aria-label="App message">
      <p>{title} wants to send this to a session:</p>
      <blockquote>{ask.body.text}</blockquote>
      {ask.body.dropped > 0 && <p className="nv-muted">{droppedLine(ask.body.dropped)}</p>}
      {list.length === 0 ? <p className="nv-muted">There is no session to send it to.</p> : <p className="nv-muted">Send to</p>}
      <ul>
        {list.map((s) => (
          <li key={s.id}>
            <button type="button" onClick={() => ask.answer(s.id)}>
              <span className="nv-tool-mark">{s.tool}</span> {s.kind === "orchestrator" ? "Orchestrator" : s.name}
              {s.projectId && <span className="nv-muted"> · {projects[s.projectId]?.name ?? ""}</span>}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => ask.answer(null)}>Cancel</button>
    </div>
  );
}

export function PinnedAppView({ view, app, fill = true, hidden = false }: { view: PinnedView; app: ExternalApp | undefined; fill?: boolean; hidden?: boolean }) {
  const { store } = usePlatform();
  const [ask, askUser] = useNewestAsk<Ask["body"], string | null>(null);
  const [sent, setSent] = useState<string | null>(null);
  const title = appTitle(app, view.appId);
  const status = app ? appStatus(app) : null;
  const canRun = !!app && !!app.home && status!.runnable;

  useEffect(() => {
    const s = store.getState();
    if (!app) {
      if (s.connection === "connected" && view.phase !== "idle") {
        void s.closeApp(view.key);
        s.setToast(view.appId + " is no longer available — its folder or project was removed");
      }
      return;
    }
    if (["untrusted", "invalid", "unconfirmed"].includes(app.status) && view.instanceId !== null) {
      void s.releasePinnedView(view.key);
      return;
    }
    if (canRun && view.phase === "idle") void s.startPinnedView(view.key);
  }, [app, canRun, view.phase, view.key, view.instanceId, view.appId, store]);

  // Out of sight there is nothing to keep but a live frame.
  if (hidden && !(app && view.phase === "open" && view.instanceId)) return null;
  if (!app) return <div className="nv-app-state">Loading…</div>;
  const restart = (
    <button type="button" className="nv-primary" onClick={() => void store.getState().restartApp(view.key)}>Restart</button>
  );
  if (view.phase === "open" && view.instanceId) {
    const stopped = app.status === "crashed" || app.status === "failed";
    return (
      <div className="nv-app-body">
        {stopped && (
          <div className="nv-app-stopped" role="status">
            <strong>{app.status === "failed" ? "This app stopped after failing repeatedly." : "This app stopped."}</strong>
            {status!.reason && <span>{status!.reason}</span>}
            {restart}
          </div>
        )}
        <AppFrame
          appId={view.appId} projectId={view.projectId} instanceId={view.instanceId} title={title}
          toolInput={view.toolInput} toolResult={view.toolResult} fill={fill}
          register={(handle) => store.getState().registerPinnedFrame(view.key, { teardown: async () => void (await handle.teardown()) })}
          onMessage={(text, dropped) =>
            new Promise((resolve) =>
              askUser({ text, dropped }, (sessionId) => {
                if (sessionId === null) return resolve(false);
                void store.getState().sendViewMessage(sessionId, view.instanceId!, text).then((ok) => {
                  if (ok) setSent("Sent to " + (store.getState().sessions[sessionId]?.name ?? sessionId));
                  resolve(ok);
                });
              }),
            )
          }
        />
        <AppQuestionCard appId={view.appId} projectId={view.projectId} ownView={view.key === appKey(view.projectId, view.appId)} />
        {ask && <SendToSession ask={ask} title={title} projectId={view.projectId} />}
        {sent && <p className="nv-app-sent" role="status" onAnimationEnd={() => setSent(null)}>{sent}</p>}
      </div>
    );
  }
  if (!app.home) {
    return (
      <div className="nv-app-state">
        <h3>This app has no screen.</h3>
        <p>{app.description ?? "Its manifest names no home tool, so there is nothing to show here."}</p>
      </div>
    );
  }
  if (app.status === "untrusted" && !app.machine) {
    return (
      <div className="nv-app-state">
        <p>Trusting lets this project's apps run and its settings apply.</p>
        {app.projectId && (
          <button type="button" className="nv-primary" onClick={() => void store.getState().setProjectTrusted(app.projectId!, true)}>
            Trust this project
          </button>
        )}
      </div>
    );
  }
  if (app.status === "unconfirmed" && !app.machine) return <AppReviewPanel app={app} />;
  if (app.status === "failed" && !app.machine) {
    return (
      <div className="nv-app-state">
        <h3>This app stopped after failing repeatedly.</h3>
        <p>{status!.reason}</p>
        {restart}
      </div>
    );
  }
  if (!status!.runnable) {
    return (
      <div className="nv-app-state">
        <h3>{status!.label}</h3>
        {status!.reason && <p>{status!.reason}</p>}
      </div>
    );
  }
  if (view.phase === "failed") {
    return (
      <div className="nv-app-state">
        <h3>This app's screen could not be opened.</h3>
        <p className="nv-error">{view.error}</p>
        {restart}
      </div>
    );
  }
  const waiting = view.phase === "restarting" ? "Restarting " : app.status === "running" ? "Opening " : "Starting ";
  return <div className="nv-app-state nv-app-skeleton" aria-busy="true">{waiting + title + "…"}</div>;
}
