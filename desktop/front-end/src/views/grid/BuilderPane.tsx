// The builder beside an app: its builder session's conversation, a way to start one, and the bar
// that asks the builder for a change, with screenshots attached as the composer attaches files
// (saved for the builder's session). Runs on the page's loop.
import "./builderPane.css";
import { useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { ExternalApp } from "../../protocol/appRecords";
import type { Attachment, Session } from "../../protocol/sessionRecords";
import type { DraftAttachment } from "../../store/storeState";
import { DraftAttachments } from "../session/ComposerParts";
import { SessionView } from "../session/SessionView";
import { appTitle } from "../apps/frameRules";

/** What the host is sent of an attachment: the preview data stays in the page. */
function saved(a: DraftAttachment): Attachment {
  return { kind: a.kind, path: a.path, name: a.name, ...(a.mime !== undefined ? { mime: a.mime } : {}), ...(a.bytes !== undefined ? { bytes: a.bytes } : {}) };
}

export function BuilderPane({ app, onClose }: { app: ExternalApp; onClose(): void }) {
  const { host, store } = usePlatform();
  const title = appTitle(app, app.appId);
  const [builder, setBuilder] = useState<Session | null | undefined>(undefined);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [sent, setSent] = useState<string | null>(null);
  const [attachments, setAttachments] = useState<DraftAttachment[]>([]);
  const [sending, setSending] = useState(false);
  const uploading = useApp((s) => (builder ? (s.uploading[builder.id] ?? 0) : 0));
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
  const attach = async (files: File[]) => {
    if (!builder) return;
    for (const f of files) {
      const one = await store.getState().attachFile(builder.id, f);
      if (one) setAttachments((list) => [...list, one]);
    }
  };
  const ask = async () => {
    if ((text.trim() === "" && attachments.length === 0) || uploading > 0 || sending) return;
    setSending(true);
    try {
      await host.apps.askBuilder({
        appId: app.appId, projectId: app.projectId, text,
        ...(attachments.length > 0 ? { attachments: attachments.map(saved) } : {}),
      });
      setText("");
      setAttachments([]);
      setError(null);
      setSent("Sent to " + (builder?.name ?? "the builder") + ".");
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setSending(false);
    }
  };
  return (
    <aside className="nv-app-pane nv-builder-pane" aria-label="Builder">
      <header>
        <h3>Builder</h3>
        <span className="nv-spacer" />
        <button type="button" aria-label="Close the builder conversation" data-tooltip="Close the builder conversation" onClick={onClose}>×</button>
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
        <form
          className="nv-fix-bar"
          onSubmit={(e) => (e.preventDefault(), void ask())}
          onDragOver={(e) => e.dataTransfer.types.includes("Files") && e.preventDefault()}
          onDrop={(e) => {
            const files = [...e.dataTransfer.files];
            if (files.length === 0) return;
            e.preventDefault();
            void attach(files);
          }}
        >
          <DraftAttachments attachments={attachments} onRemove={(a) => setAttachments((list) => list.filter((x) => x.path !== a.path))} />
          <textarea
            value={text}
            rows={1}
            style={{ maxHeight: 96 }}
            placeholder={"Ask " + (builder.name || "the builder") + " to change this app…"}
            onChange={(e) => setText(e.target.value)}
            onPaste={(e) => {
              const files = [...e.clipboardData.files];
              if (files.length === 0) return;
              e.preventDefault();
              void attach(files);
            }}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
              const modifier = e.ctrlKey || e.metaKey;
              if (sendWithModifier ? modifier : !modifier) {
                e.preventDefault();
                void ask();
              }
            }}
          />
          <label className="nv-attach-button nv-fix-attach" data-tooltip="Attach a screenshot" aria-label="Attach a screenshot">
            <input type="file" accept="image/*" multiple hidden onChange={(e) => (void attach([...(e.target.files ?? [])]), (e.target.value = ""))} />
            <svg aria-hidden width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
              <rect x="3" y="6" width="18" height="14" rx="2" />
              <circle cx="12" cy="13" r="3.5" />
              <path d="M8.5 6l1.5-2h4l1.5 2" />
            </svg>
          </label>
          <button type="submit" className="nv-primary" disabled={sending || uploading > 0}>Send to the builder</button>
          {uploading > 0 && <p className="nv-hint">Attaching {uploading === 1 ? "a file" : uploading + " files"}…</p>}
          {sent && (
            <p role="status">
              {sent}{" "}
              <button type="button" className="nv-link" onClick={() => store.getState().focusSession(builder.id)}>Show the conversation</button>
            </p>
          )}
        </form>
      )}
    </aside>
  );
}
