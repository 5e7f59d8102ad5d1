// The permission questions an app asks while its view is shown, as a card over the app's frame:
// "Allow" and "Deny", and in the app's own view (view "app") the keys y and n when nothing covers
// it. Answers go to the host through the store. Runs on the page's loop.
import "../approvals/approvals.css";
import "./appQuestions.css";
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { AppQuestion } from "../../protocol/appRecords";
import { answerKey } from "../approvals/answerKeys";
import { layerAbove } from "../layout/layers";

// Questions being answered, page-wide: the same app may show its view in more than one place, and
// one answer is enough.
const answering = new Set<string>();

function concerns(q: AppQuestion, appId: string, projectId: string | null): boolean {
  return (q.app.appId === appId && q.app.projectId === projectId) || (q.origin.appId === appId && q.origin.projectId === projectId);
}

export interface AppQuestionCardProps {
  appId: string;
  projectId: string | null;
  /** This place is the app's own view, where the keys answer. */
  ownView: boolean;
}

export function AppQuestionCard({ appId, projectId, ownView }: AppQuestionCardProps) {
  const { store } = usePlatform();
  const question = useApp((s) => s.appQuestions.find((q) => concerns(q, appId, projectId)) ?? null);
  const [busy, setBusy] = useState(false);
  const id = question?.id;

  useEffect(() => {
    setBusy(false);
  }, [id]);

  const answer = (decision: "allow" | "deny") => {
    if (!question || answering.has(question.id)) return;
    answering.add(question.id);
    setBusy(true);
    void store.getState().answerAppQuestion(question.id, decision).finally(() => {
      answering.delete(question.id);
      setBusy(false);
    });
  };
  const answerRef = useRef(answer);
  answerRef.current = answer;

  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!id || !ownView) return;
    // Says on the card that its keys answer from now on, for whoever waits on that.
    const el = card.current;
    el?.setAttribute("data-keys", "armed");
    const onKey = (e: KeyboardEvent) => {
      const s = store.getState();
      const here = s.view === "app" && s.focusedApp?.appId === appId && s.focusedApp.projectId === projectId;
      const key = answerKey(e, {
        layerOpen: layerAbove(s),
        focused: here,
        capability: true,
      });
      if (!key || key.decision === "always") return;
      e.preventDefault();
      answerRef.current(key.decision);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      el?.removeAttribute("data-keys");
    };
  }, [id, ownView, appId, projectId, store]);

  if (!question) return null;
  return (
    <div ref={card} className="nv-card nv-approval nv-app-question" role="alertdialog" aria-label="App permission" data-question={question.id}>
      <h4><span className="nv-approval-dot" aria-hidden />Awaiting approval</h4>
      <p className="nv-hint">An app asks for a permission, and waits</p>
      <p>{question.app.name} wants to {question.text}.</p>
      <p className="nv-hint">
        Norvanta remembers your answer for this app and asks again if the app's manifest changes what it uses. You can change it later under Runs → Permissions.
      </p>
      <div className="nv-app-question-buttons">
        <button type="button" disabled={busy} className="nv-allow" onClick={() => answer("allow")}>{ownView && <kbd>y</kbd>} Allow</button>
        <button type="button" disabled={busy} onClick={() => answer("deny")}>{ownView && <kbd>n</kbd>} Deny</button>
      </div>
    </div>
  );
}
