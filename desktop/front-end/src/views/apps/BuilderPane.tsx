// The builder beside an app: its builder session's conversation, a way to start one, and the bar
// that asks the builder for a change. Runs on the page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import { errorMessage } from "../../host/hostCallError";
import type { ExternalApp } from "../../protocol/appRecords";
import type { Session } from "../../protocol/sessionRecords";
import { SessionView } from "../session/SessionView";
import { appTitle } from "./frameRules";

export function BuilderPane({ app, onClose }: { app: ExternalApp; onClose(): void }) {
  const { host, store } = usePlatform();
  const title = appTitle(app, app.appId);
  const [builder, setBuilder] = useState<Session | null | undefined>(undefined);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [sent, setSent] = useState<string | null>(null);
  const sendWithModifier = useApp((s) => s.prefs.sendWithModifierEnter);
  const loaded = useApp((s) => (builder ? s.sessions[builder.id] !== undefined : false));

  useEffect(() => {
    let gone = false;
    host.apps.builder(app.appId, app.projectId).then((b) => !gone && setBuilder(b), (e) => !gone && setError(errorMessage(e)));
    return () => {
      gone = true;
    };
  }, [host, app.appId, app.projectId]);

  const start = async () => {
    setStarting(true);
    try {
      const session = await host.apps.createBuilder(app.appId, app.projectId);
      store.getState().dispatchEvent({ type: "session_created", sessionId: session.id, session });
      setBuilder(session);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setStarting(false);
    }
  };
  const ask = async () => {
    if (text.trim() === "") return;
    try {
      await host.apps.askBuilder({ appId: app.appId, projectId: app.projectId, text });
      setText("");
      setSent("Sent to " + (builder?.name ?? "the builder") + ".");
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <aside className="nv-app-pane nv-builder-pane" aria-label="Builder">
      <header>
        <h3>Builder</h3>
        <span className="nv-spacer" />
        <button type="button" aria-label="Close the builder conversation" title="Close the builder conversation" onClick={onClose}>×</button>
      </header>
      {error && <p className="nv-error" role="alert">{error}</p>}
      {builder === null && (
        <div className="nv-app-pane-body">
          <p className="nv-muted">{title} has no builder session, so there is no one to ask</p>
          <button type="button" className="nv-primary" disabled={starting} onClick={() => void start()}>{starting ? "Starting…" : "Start builder"}</button>
        </div>
      )}
      {builder && (loaded ? <SessionView sessionId={builder.id} /> : <p className="nv-muted nv-app-pane-body">The builder session is not loaded yet.</p>)}
      {builder && (
        <form className="nv-fix-bar" onSubmit={(e) => (e.preventDefault(), void ask())}>
          <textarea
            value={text}
            rows={1}
            style={{ maxHeight: 96 }}
            placeholder={"Ask " + (builder.name || "the builder") + " to change this app…"}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.shiftKey) return;
              const modifier = e.ctrlKey || e.metaKey;
              if (sendWithModifier ? modifier : !modifier) {
                e.preventDefault();
                void ask();
              }
            }}
          />
          <button type="submit" className="nv-primary">Send to the builder</button>
          {sent && <p role="status">{sent}</p>}
        </form>
      )}
    </aside>
  );
}
