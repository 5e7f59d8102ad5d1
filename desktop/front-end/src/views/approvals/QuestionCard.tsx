// A pending multiple-choice question of the agent: tabs for several questions, single and multiple
// choice, an own answer, and "Answer" once every question has one. Runs on the page's loop.
import { useState } from "react";
import { usePlatform } from "../../platform/context";
import type { PendingQuestion } from "../../store/types";
import { answersOf, choose, type QuestionPick } from "./questionAnswers";
import "./approvals.css";

export function QuestionCard({ sessionId, request }: { sessionId: string; request: PendingQuestion }) {
  const { store } = usePlatform();
  const [tab, setTab] = useState(0);
  const [picks, setPicks] = useState<Record<number, QuestionPick>>({});
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const qs = request.questions;
  const answered = qs.filter((_, i) => answersOf(picks[i]).length > 0).length;
  const complete = answered === qs.length;
  const q = qs[tab];
  const pick = picks[tab] ?? { selected: [], own: null };
  const update = (next: QuestionPick) => setPicks({ ...picks, [tab]: next });

  const send = async () => {
    setSending(true);
    setError(null);
    const ok = await store.getState().answerQuestion(
      sessionId,
      request.requestId,
      qs.map((x, i) => ({ question: x.question, answers: answersOf(picks[i]) })),
    );
    setSending(false);
    // The store has put the host's reason in the toast; the card keeps it beside the button too.
    if (!ok) setError(store.getState().toast || "Could not send the answer");
  };

  return (
    <div className="nv-card nv-question" data-testid="question-card">
      <h4>
        Agent is asking <span className="nv-hint">{qs.length > 1 ? qs.length + " questions" : "Pick an option"}</span>
      </h4>
      {qs.length > 1 ? (
        <div role="tablist" className="nv-tabs">
          {qs.map((x, i) => (
            <button key={i} type="button" role="tab" aria-selected={i === tab} onClick={() => setTab(i)}>
              {x.header || "Q" + (i + 1)}
              {answersOf(picks[i]).length > 0 ? " •" : ""}
            </button>
          ))}
        </div>
      ) : (
        q.header && <p className="nv-question-header">{q.header}</p>
      )}
      <p className="nv-question-text">
        {q.question} {q.multiSelect && <span className="nv-hint">multiple allowed</span>}
      </p>
      <ul className="nv-options">
        {q.options.map((o) => (
          <li key={o.label}>
            <button type="button" className="nv-option" aria-pressed={pick.selected.includes(o.label)} onClick={() => update(choose(pick, o.label, q.multiSelect))}>
              <span className="nv-option-label">{o.label}</span>
              {o.description && <span className="nv-hint">{o.description}</span>}
            </button>
          </li>
        ))}
        <li>
          <button type="button" className="nv-option" aria-pressed={pick.own !== null} onClick={() => update({ selected: q.multiSelect ? pick.selected : [], own: pick.own ?? "" })}>
            Other — write your own
          </button>
          {pick.own !== null && (
            <input className="nv-own-answer" autoFocus aria-label="Type your answer" placeholder="Type your answer" value={pick.own} onChange={(e) => update({ ...pick, own: e.target.value })} />
          )}
        </li>
      </ul>
      <button type="button" className="nv-answer" disabled={!complete || sending} onClick={() => void send()}>
        {sending ? "Sending…" : "Answer"}
      </button>
      <span className="nv-hint">
        {complete ? "Sends your choice back to the agent" : qs.length > 1 ? answered + " of " + qs.length + " answered" : "Choose an option"}
      </span>
      {error && <p className="nv-error">{error}</p>}
    </div>
  );
}
