// Pieces of the composer: the draft's attachments (image thumbnails with a lightbox, file chips),
// the app reach notice, and the footer with the settings menu, the worktree badge and the context
// gauge. Runs on the page's loop.
import { useMemo, useState } from "react";
import { useApp } from "../../platform/context";
import type { DraftAttachment } from "../../store/storeState";
import { SettingsMenu } from "./SettingsMenu";
import { contextGauge, footerSession } from "./sessionRules";

export function DraftAttachments({ attachments, onRemove }: { attachments: DraftAttachment[]; onRemove(a: DraftAttachment): void }) {
  const [shown, setShown] = useState<DraftAttachment | null>(null);
  if (attachments.length === 0) return null;
  return (
    <div className="nv-attachments">
      {attachments.map((a) => (
        <span key={a.path} className={a.kind === "image" && a.data ? "nv-thumb" : "nv-chip nv-file-chip"}>
          {a.kind === "image" && a.data ? (
            <img src={"data:" + (a.mime ?? "image/png") + ";base64," + a.data} alt={a.name} onClick={() => setShown(a)} />
          ) : (
            <>
              <b>{a.kind === "image" ? "IMG" : "DOC"}</b> {a.name}
            </>
          )}
          <button type="button" className="nv-remove" aria-label={"Remove attachment " + a.name} onClick={() => onRemove(a)}>
            ×
          </button>
        </span>
      ))}
      {shown && (
        <div className="nv-lightbox" role="dialog" aria-label={shown.name} onClick={() => setShown(null)}>
          <img src={"data:" + (shown.mime ?? "image/png") + ";base64," + shown.data} alt={shown.name} />
        </div>
      )}
    </div>
  );
}

export function ReachNote({ text, onDismiss }: { text: string; onDismiss(): void }) {
  return (
    <div className="nv-reach-note" role="status" data-testid="reach-notice">
      <span>{text}</span>
      <button type="button" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}

export function ComposerFooter({ sessionId, onMenuChange }: { sessionId: string; onMenuChange?(open: boolean): void }) {
  const session = useApp(useMemo(() => footerSession(sessionId), [sessionId]));
  if (!session) return null;
  const gauge = contextGauge(session.context);
  return (
    <div className="nv-composer-footer">
      <SettingsMenu session={session} onOpenChange={onMenuChange} />
      {session.worktree && (
        <span className="nv-footer-chip" data-tooltip={"Runs in a git worktree: " + session.worktree.path}>
          ⑂ {session.worktree.branch}
        </span>
      )}
      <span className="nv-spacer" />
      <span className={"nv-context" + (gauge.high ? " nv-context-high" : "")} data-tooltip={gauge.tooltip} data-testid="context-gauge">
        {gauge.text}
      </span>
    </div>
  );
}
