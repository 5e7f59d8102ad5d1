// The card of a session's pending approval at the end of its stream, answered by its buttons or
// by single keys (y allow, n deny, a always; Alt for the whole project). Runs on the page's loop.
import { useEffect } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { projectAccessQuestion } from "../../store/timelineItems";
import type { ApprovalDetail } from "../../protocol/sessionRecords";
import { answerKey } from "./answerKeys";
import { layerAbove } from "../layout/layers";
import "./approvals.css";

function detailText(d: ApprovalDetail): string {
  switch (d.kind) {
    case "command":
      return d.command + "\n" + d.cwd;
    case "file_edit":
      return d.path + "\n\n" + d.diffPreview;
    case "capability":
      return d.app.name + " wants to " + d.text;
    case "project_access":
      return projectAccessQuestion(d);
    default:
      return d.raw;
  }
}

export function ApprovalCard({ sessionId }: { sessionId: string }) {
  const { store, desktop } = usePlatform();
  const pending = useApp((s) => s.sessions[sessionId]?.pendingApproval ?? null);
  const inFlight = useApp((s) => (pending ? s.approvalsInFlight[pending.requestId] === true : false));

  const answer = (decision: "allow" | "deny" | "always", scope?: "session" | "project") => {
    if (!pending) return;
    const kind = pending.detail.kind;
    const noScope = kind === "project_access";
    void store.getState().respondApproval(sessionId, pending.requestId, decision, decision === "always" && !noScope ? scope : undefined);
  };

  useEffect(() => {
    if (!pending) return;
    const onKey = (e: KeyboardEvent) => {
      const s = store.getState();
      const key = answerKey(e, {
        layerOpen: layerAbove(s),
        focused: s.focusedSessionId === sessionId,
        capability: pending.detail.kind === "capability",
      });
      if (!key) return;
      e.preventDefault();
      if (s.approvalsInFlight[pending.requestId]) return;
      answer(key.decision, key.decision === "always" ? key.scope : undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  if (!pending) return null;
  const d = pending.detail;
  const alt = desktop.shortcutKeys.alt;
  if (d.kind === "capability") {
    return (
      <div className="nv-card nv-approval" data-testid="approval-card">
        <h4><span className="nv-approval-dot" aria-hidden />Awaiting approval</h4>
        <p className="nv-hint">An app asks for a permission, and waits</p>
        <p>{d.app.name} wants to {d.text}.</p>
        <p className="nv-hint">Norvanta remembers your answer for this app and asks again if the app's manifest changes what it uses. You can change it later under Runs → Permissions.</p>
        <button type="button" disabled={inFlight} className="nv-allow" onClick={() => answer("allow")}>Allow</button>
        <button type="button" disabled={inFlight} onClick={() => answer("deny")}>Deny</button>
      </div>
    );
  }
  if (d.kind === "project_access") {
    return (
      <div className="nv-card nv-approval" data-testid="approval-card">
        <h4><span className="nv-approval-dot" aria-hidden />Awaiting approval</h4>
        <p className="nv-hint">This session wants to reach another project, and waits</p>
        <p>{projectAccessQuestion(d)}</p>
        <p className="nv-hint">
          {d.access === "apps"
            ? "The app's tools attach to this session while it uses them."
            : "A session opens in " + d.to.name + " with its own folder, instructions and permissions, and its answer comes back here."}{" "}
          Always is remembered for {d.from.name} → {d.to.name}; revoke it in Settings.
        </p>
        <button type="button" disabled={inFlight} className="nv-allow" onClick={() => answer("allow")}><kbd>y</kbd> Allow once</button>
        <button type="button" disabled={inFlight} onClick={() => answer("always")}><kbd>a</kbd> Always for this pair</button>
        <button type="button" disabled={inFlight} onClick={() => answer("deny")}><kbd>n</kbd> Deny</button>
      </div>
    );
  }
  return (
    <div className="nv-card nv-approval" data-testid="approval-card">
      <h4><span className="nv-approval-dot" aria-hidden />Awaiting approval</h4>
      <p className="nv-hint">Agent is blocked, waiting</p>
      <pre>{detailText(d)}</pre>
      <button type="button" disabled={inFlight} className="nv-allow" onClick={() => answer("allow")}><kbd>y</kbd> Allow</button>
      <button type="button" disabled={inFlight} onClick={() => answer("deny")}><kbd>n</kbd> Deny</button>
      <button
        type="button"
        disabled={inFlight}
        data-tooltip={"Hold " + alt + " and click to apply to the whole project"}
        onClick={(e) => answer("always", e.altKey ? "project" : "session")}
      >
        <kbd>a</kbd> Always allow
      </button>
      <span className="nv-hint"><kbd>{alt}</kbd><kbd>a</kbd> whole project</span>
    </div>
  );
}
