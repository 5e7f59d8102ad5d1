// The screen of one session: its header and badges, the conversation stream, the away and dormant
// notes, and the composer (docked and folded when the view sits in a panel). Marks the session read
// a moment after it shows or last changed while the application is focused; drops on the view go
// to the composer. Runs on the page's loop.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { isUnreachable } from "../../store/selectors";
import { Stream } from "../stream/Stream";
import { Composer } from "./Composer";
import { SessionHeader } from "./SessionHeader";
import { settledSession } from "../../store/keptSelectors";
import "./session.css";

const RISE_WITHIN_PX = 54;

function isComposerDrop(types: readonly string[]): boolean {
  if (types.includes("application/x-qv-path")) return true;
  if (types.some((t) => t.startsWith("application/x-qv-"))) return false;
  return types.includes("Files") || types.includes("text/uri-list") || types.includes("text/plain");
}

// Kept from the redraws of the screen around it (a grid or project screen redraws for its layout and
// its working marks): the view follows its own session through the store.
export const SessionView = memo(function SessionView({ sessionId, inPanel = false }: { sessionId: string; inPanel?: boolean }) {
  const { store, timings } = usePlatform();
  const session = useApp(useMemo(() => settledSession(sessionId), [sessionId]));
  const away = useApp((s) => (session ? isUnreachable(s, session) : false));
  const machineName = useApp((s) => (session?.machine ? s.machines[session.machine]?.name : undefined));
  const resuming = useApp((s) => s.resuming[sessionId] === true);
  const wakeError = useApp((s) => s.wakeError[sessionId]);
  const locked = useApp((s) => s.wakeLocked[sessionId] === true);
  const focused = useApp((s) => s.appFocused);
  const count = useApp((s) => s.chat[sessionId]?.length ?? 0);
  const folds = useApp((s) => inPanel && s.foldComposer);
  const [dragOver, setDragOver] = useState(false);
  const [near, setNear] = useState(false);
  const [composerFocus, setComposerFocus] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [dropped, setDropped] = useState(false);
  const composer = useRef<HTMLDivElement>(null);
  const dropInto = useRef<((dt: DataTransfer) => void) | null>(null);

  useEffect(() => {
    if (!focused) return;
    const t = setTimeout(() => void store.getState().markRead(sessionId), timings.markReadMs);
    return () => clearTimeout(t);
  }, [store, sessionId, focused, count, timings.markReadMs]);

  useEffect(() => {
    if (!store.getState().history[sessionId]) void store.getState().loadHistory(sessionId);
  }, [store, sessionId]);

  if (!session) return <section className="nv-main nv-empty"><p>Select a project or session</p></section>;
  const risen = !folds || near || composerFocus || menuOpen || dropped;
  const forward = (e: React.DragEvent) => {
    e.preventDefault();
    setDragOver(false);
    setDropped(true);
    dropInto.current?.(e.dataTransfer);
  };
  return (
    <section
      className={"nv-main nv-session" + (dragOver ? " nv-drop-outline" : "") + (folds ? " nv-folding" : "")}
      data-session-id={sessionId}
      onDragOver={(e) => {
        if (!isComposerDrop(e.dataTransfer.types)) return;
        e.preventDefault();
        setDragOver(true);
      }}
      onDragLeave={(e) => {
        if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node)) setDragOver(false);
      }}
      onDrop={(e) => {
        if (composer.current?.contains(e.target as Node)) {
          setDragOver(false);
          return;
        }
        if (isComposerDrop(e.dataTransfer.types)) forward(e);
      }}
      onPointerMove={(e) => {
        if (!folds) return;
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        setNear(r.bottom - e.clientY <= RISE_WITHIN_PX);
      }}
      onPointerLeave={() => {
        setNear(false);
        setDropped(false);
      }}
    >
      <SessionHeader session={session} inPanel={inPanel} />
      <Stream sessionId={sessionId} />
      {away && <p className="nv-note">{machineName ?? "Its machine"} is away — this is what was last heard from it. It picks up again when the machine reconnects.</p>}
      {!session.live && !away && (
        <p className="nv-note nv-dormant">
          {resuming ? "Waking session…" : wakeError ? "Could not resume — " + wakeError : "Dormant — sending a message resumes it automatically"}
          {wakeError && !resuming && (
            <button type="button" className="nv-small-button" onClick={() => void store.getState().wake(sessionId)}>
              Retry
            </button>
          )}
          {wakeError && locked && !resuming && (
            <button type="button" className="nv-small-button" data-tooltip="Continue in a copy of this conversation. The original stays untouched." onClick={() => void store.getState().forkConversation(sessionId)}>
              Continue in a fork
            </button>
          )}
        </p>
      )}
      <div ref={composer} className={"nv-composer-dock" + (folds ? " nv-docked" : "") + (risen ? " nv-risen" : "")}>
        <Composer sessionId={sessionId} onFocusChange={setComposerFocus} onMenuChange={setMenuOpen} dropRef={dropInto} />
      </div>
    </section>
  );
});
