// The screen of one session: its header and badges, the conversation stream, the dormant and away
// notes, and the composer. Runs on the page's loop.
import { useApp, usePlatform } from "../../app/context";
import { isUnreachable } from "../../store/selectors";
import { Stream } from "../stream/Stream";
import { Composer } from "./Composer";
import { stateMarks } from "../layout/format";

export function SessionView({ sessionId }: { sessionId: string }) {
  const { store } = usePlatform();
  const session = useApp((s) => s.sessions[sessionId]);
  const away = useApp((s) => (session ? isUnreachable(s, session) : false));
  const machineName = useApp((s) => (session?.machine ? s.machines[session.machine]?.name : undefined));
  const resuming = useApp((s) => s.resuming[sessionId] === true);
  const wakeError = useApp((s) => s.wakeError[sessionId]);
  const locked = useApp((s) => s.wakeLocked[sessionId] === true);
  if (!session) return <section className="nv-main nv-empty"><p>Select a project or session</p></section>;
  const limit = session.limit;
  return (
    <section className="nv-main nv-session" data-session-id={sessionId}>
      <header className="nv-session-head" data-drag-region>
        {session.kind === "orchestrator" && <span aria-label="Orchestrator">♛</span>}
        <h2>{session.name}</h2>
        <span className={"nv-mark nv-state-" + session.state} title={stateMarks[session.state].label}>
          {stateMarks[session.state].mark}
        </span>
        {session.machine && <span className="nv-machine">{machineName ?? session.machine}</span>}
        {limit && <span className="nv-badge">{limit.usedPercent !== undefined && limit.usedPercent < 100 ? "Limit " + limit.usedPercent + "%" : "Limit reached"}</span>}
        <span className="nv-spacer" />
        <button type="button" onClick={() => void store.getState().restartSession(sessionId)}>
          Restart agent (chat history is kept)
        </button>
      </header>
      <Stream sessionId={sessionId} />
      {away && <p className="nv-note">{machineName ?? "Its machine"} is away — this is what was last heard from it. It picks up again when the machine reconnects.</p>}
      {!session.live && !away && (
        <p className="nv-note">
          {resuming ? "Waking session…" : wakeError ? "Could not resume — " + wakeError : "Dormant — sending a message resumes it automatically"}
          {wakeError && !resuming && (
            <button type="button" onClick={() => void store.getState().wake(sessionId)}>
              Retry
            </button>
          )}
          {wakeError && locked && (
            <button type="button" title="Continue in a copy of this conversation. The original stays untouched." onClick={() => void store.getState().forkConversation(sessionId)}>
              Continue in a fork
            </button>
          )}
        </p>
      )}
      <Composer sessionId={sessionId} />
    </section>
  );
}
