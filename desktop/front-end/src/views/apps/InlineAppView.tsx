// An app view inline in a conversation, under the tool call that opened it: its header, the live
// frame, or the placeholder of a closed or refused view; the app's messages go into this session
// after the user agrees; a live view scrolled far out of the stream's rendered range is closed.
// The stream mounts it under the tool call's card. Runs on the page's loop.
import { useEffect, useRef, type RefObject } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { InlineView } from "../../store/appViewTypes";
import { AppIcon } from "./AppIcon";
import { AppFrame } from "./AppFrame";
import { AppQuestionCard } from "./AppQuestionCard";
import { appTitle, droppedLine } from "./frameRules";
import { useNewestAsk } from "./newestAsk";
import { useUpdatedMark } from "./updatedMark";

/** How far past the stream's visible box, in heights of that box, a live view may scroll. */
const FAR_SCREENS = 2;
const SCROLLED_AWAY = "Closed when it scrolled out of view";

/**
 * Calls `onFar` when a scroll of the stream leaves the element more than FAR_SCREENS heights above
 * or below the stream's visible box. The stream keeps rows of live views rendered wherever they
 * are, so the frame stays connected until then; scrolls while the stream settles on opening, or
 * while it is hidden, are not the reader's and close nothing.
 */
function useClosedWhenFar(ref: RefObject<HTMLElement | null>, live: boolean, onFar: () => void) {
  const far = useRef(onFar);
  far.current = onFar;
  useEffect(() => {
    const el = ref.current;
    const scroller = el?.closest<HTMLElement>(".nv-stream");
    if (!live || !el || !scroller) return;
    const check = () => {
      const box = scroller.getBoundingClientRect();
      if (box.height === 0 || scroller.classList.contains("nv-settling")) return;
      const r = el.getBoundingClientRect();
      const slack = box.height * FAR_SCREENS;
      if (r.bottom < box.top - slack || r.top > box.bottom + slack) far.current();
    };
    scroller.addEventListener("scroll", check, { passive: true });
    return () => scroller.removeEventListener("scroll", check);
  }, [ref, live]);
}

export function InlineAppView({ sessionId, view }: { sessionId: string; view: InlineView }) {
  const { store } = usePlatform();
  const app = useApp((s) => s.externalApps.find((a) => a.appId === view.appId && a.projectId === view.projectId));
  const title = appTitle(app, view.appId);
  const [ask, askUser] = useNewestAsk<{ text: string; dropped: number }, boolean>(false);
  const live = view.state === "live" && view.instanceId !== null;
  const updated = useUpdatedMark(view.updatedAt);
  const box = useRef<HTMLDivElement>(null);
  useClosedWhenFar(box, live, () => void store.getState().closeInlineView(sessionId, view.callId, SCROLLED_AWAY));

  // The question closes when the view stops being live.
  useEffect(() => {
    if (!live && ask) ask.answer(false);
  }, [live, ask]);

  const s = store.getState();
  return (
    <div ref={box} className="nv-inline-app" data-inline-app={view.callId} data-state={view.state}>
      <header className="nv-panel-head">
        <AppIcon title={title} />
        <span className="nv-panel-name">{title}</span>
        {updated && !view.stale && (
          <span className="nv-chip" data-tooltip="The app now runs new code, so this view was opened again">Updated</span>
        )}
        {view.stale && (
          <button type="button" className="nv-chip" data-tooltip="The app now runs new code. It changed several times in a row, so this view was not reopened on its own" onClick={() => void s.reloadInlineView(sessionId, view.callId)}>
            Changed · Reload
          </button>
        )}
        <span className="nv-spacer" />
        {app?.home && (
          <button type="button" data-tooltip={`Open ${title} in its own view, beside your sessions`} onClick={() => s.openApp(view.projectId, view.appId)}>Pin</button>
        )}
      </header>
      {live && <AppQuestionCard appId={view.appId} projectId={view.projectId} ownView={false} />}
      {live ? (
        <AppFrame
          appId={view.appId} projectId={view.projectId} instanceId={view.instanceId!} title={title} fill={false}
          toolInput={view.toolInput} toolResult={view.toolResult ?? null} {...(view.cancelled !== undefined ? { cancelled: view.cancelled } : {})}
          register={(handle) => s.registerInlineFrame(sessionId, view.callId, { teardown: async () => void (await handle.teardown()) })}
          onFailure={(message) => void s.closeInlineView(sessionId, view.callId, "This view could not be shown: " + message)}
          onMessage={(text, dropped) =>
            new Promise((resolve) =>
              askUser({ text, dropped }, (send) => {
                if (!send) return resolve(false);
                void store.getState().sendViewMessage(sessionId, view.instanceId!, text).then(resolve);
              }),
            )
          }
        />
      ) : (
        <p className="nv-inline-app-closed nv-muted">
          {view.rejected !== undefined ? "This view was not shown: " + view.rejected : title + "'s view is closed" + (view.reason ? " · " + view.reason : "")}
          {view.rejected === undefined && view.kept && (
            <button type="button" data-tooltip="Show this call's view again, with the same input and result. The tool is not called again." onClick={() => void s.reopenInlineView(sessionId, view.callId)}>
              Reopen
            </button>
          )}
          {app?.home && <button type="button" onClick={() => s.openApp(view.projectId, view.appId)}>Open app</button>}
        </p>
      )}
      {ask && (
        <div className="nv-app-note" role="dialog" aria-label="App message">
          <p>{title} wants to send this to this conversation:</p>
          <blockquote>{ask.body.text}</blockquote>
          {ask.body.dropped > 0 && <p className="nv-muted">{droppedLine(ask.body.dropped)}</p>}
          <p className="nv-muted">The agent will see it as the app's message, not as yours.</p>
          <button type="button" onClick={() => ask.answer(false)}>Cancel</button>
          <button type="button" className="nv-primary" onClick={() => ask.answer(true)}>Send</button>
        </div>
      )}
    </div>
  );
}
