// An app view inline in a conversation, under the tool call that opened it: its header, the live
// frame, or the placeholder of a closed or refused view; the app's messages go into this session
// after the user agrees. The stream mounts it for "app_view" rows. Runs on the page's loop.
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import type { InlineView } from "../../store/appViewTypes";
import { AppIcon } from "./AppViewScreen";
import { AppFrame } from "./AppFrame";
import { appTitle, droppedLine } from "./frameRules";

const UPDATED_SHOWN_MS = 8_000;
const UPDATED_RECENT_MS = 30_000;

interface Ask {
  text: string;
  dropped: number;
  answer(send: boolean): void;
}

export function InlineAppView({ sessionId, view }: { sessionId: string; view: InlineView }) {
  const { store } = usePlatform();
  const app = useApp((s) => s.externalApps.find((a) => a.appId === view.appId && a.projectId === view.projectId));
  const title = appTitle(app, view.appId);
  const [ask, setAsk] = useState<Ask | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const live = view.state === "live" && view.instanceId !== null;
  const recentUpdate = view.updatedAt !== undefined && now - view.updatedAt < UPDATED_RECENT_MS;

  useEffect(() => {
    if (view.updatedAt === undefined) return;
    const left = view.updatedAt + UPDATED_SHOWN_MS - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => setNow(Date.now()), left);
    return () => clearTimeout(timer);
  }, [view.updatedAt]);
  // The question closes when the view stops being live.
  useEffect(() => {
    if (!live && ask) ask.answer(false);
  }, [live, ask]);

  const s = store.getState();
  return (
    <div className="nv-inline-app" data-inline-app={view.callId}>
      <header className="nv-panel-head">
        <AppIcon title={title} />
        <span className="nv-panel-name">{title}</span>
        {recentUpdate && now - view.updatedAt! < UPDATED_SHOWN_MS && !view.stale && (
          <span className="nv-chip" title="The app now runs new code, so this view was opened again">Updated</span>
        )}
        {view.stale && (
          <button type="button" className="nv-chip" title="The app now runs new code. It changed several times in a row, so this view was not reopened on its own" onClick={() => void s.reloadInlineView(sessionId, view.callId)}>
            Changed · Reload
          </button>
        )}
        <span className="nv-spacer" />
        {app?.home && (
          <button type="button" title={`Open ${title} in its own view, beside your sessions`} onClick={() => s.openApp(view.projectId, view.appId)}>Pin</button>
        )}
      </header>
      {live ? (
        <AppFrame
          appId={view.appId} projectId={view.projectId} instanceId={view.instanceId!} title={title} fill={false}
          toolInput={view.toolInput} toolResult={view.toolResult ?? null} {...(view.cancelled !== undefined ? { cancelled: view.cancelled } : {})}
          register={(handle) => s.registerInlineFrame(sessionId, view.callId, { teardown: async () => void (await handle.teardown()) })}
          onFailure={(message) => void s.closeInlineView(sessionId, view.callId, "This view could not be shown: " + message)}
          onMessage={(text, dropped) =>
            new Promise((resolve) => {
              setAsk((older) => {
                older?.answer(false);
                return {
                  text, dropped,
                  answer: (send) => {
                    setAsk(null);
                    if (!send) return resolve(false);
                    void store.getState().sendViewMessage(sessionId, view.instanceId!, text).then(resolve);
                  },
                };
              });
            })
          }
        />
      ) : (
        <p className="nv-inline-app-closed nv-muted">
          {view.rejected !== undefined ? "This view was not shown: " + view.rejected : title + "'s view is closed" + (view.reason ? " · " + view.reason : "")}
          {view.rejected === undefined && view.kept && (
            <button type="button" title="Show this call's view again, with the same input and result. The tool is not called again." onClick={() => void s.reopenInlineView(sessionId, view.callId)}>
              Reopen
            </button>
          )}
          {app?.home && <button type="button" onClick={() => s.openApp(view.projectId, view.appId)}>Open app</button>}
        </p>
      )}
      {ask && (
        <div className="nv-app-note" role="dialog" aria-label="App message">
          <p>{title} wants to send this to this conversation:</p>
          <blockquote>{ask.text}</blockquote>
          {ask.dropped > 0 && <p className="nv-muted">{droppedLine(ask.dropped)}</p>}
          <p className="nv-muted">The agent will see it as the app's message, not as yours.</p>
          <button type="button" onClick={() => ask.answer(false)}>Cancel</button>
          <button type="button" className="nv-primary" onClick={() => ask.answer(true)}>Send</button>
        </div>
      )}
    </div>
  );
}
