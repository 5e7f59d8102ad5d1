// The composer: the per-session draft, sending (Enter, or Ctrl/⌘+Enter by preference; never while
// composing), built-in commands, pasted and dropped files, dropped links, and ↑/↓ through the
// messages sent before. Runs on the page's loop.
import { useRef, useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import type { Draft } from "../../store/storeState";
import type { PendingQuestion } from "../../store/types";
import { builtinOf, placeholder, sentHistory } from "./composerRules";
import { dropText } from "./linkText";

const emptyDraft: Draft = { text: "", attachments: [] };
const noQuestions: PendingQuestion[] = [];

function onFirstLine(el: HTMLTextAreaElement): boolean {
  return el.selectionStart === el.selectionEnd && !el.value.slice(0, el.selectionStart).includes("\n");
}

function onLastLine(el: HTMLTextAreaElement): boolean {
  return el.selectionStart === el.selectionEnd && !el.value.slice(el.selectionEnd).includes("\n");
}

export function Composer({ sessionId }: { sessionId: string }) {
  const { store } = usePlatform();
  const draft = useApp((s) => s.drafts[sessionId] ?? emptyDraft);
  const uploading = useApp((s) => s.uploading[sessionId] ?? 0);
  const questions = useApp((s) => s.sessions[sessionId]?.pendingQuestions ?? noQuestions);
  const modifierSend = useApp((s) => s.prefs.sendWithModifierEnter);
  const area = useRef<HTMLTextAreaElement>(null);
  const [recall, setRecall] = useState<{ at: number; saved: string } | null>(null);

  const setText = (text: string) => store.getState().setDraft(sessionId, { ...store.getState().drafts[sessionId] ?? emptyDraft, text });

  const send = () => {
    const s = store.getState();
    const d = s.drafts[sessionId] ?? emptyDraft;
    if ((d.text.trim() === "" && d.attachments.length === 0) || (s.uploading[sessionId] ?? 0) > 0) return;
    const command = builtinOf(d.text, d.attachments.length);
    s.setDraft(sessionId, emptyDraft);
    setRecall(null);
    if (command === "usage") s.toggleUsage(true);
    else if (command === "model") s.requestSettingsMenu(sessionId);
    else if (command === "settings") s.toggleSettings(true);
    else void s.send(sessionId, d.text, d.attachments);
  };

  const attach = async (files: File[]) => {
    for (const f of files) {
      const saved = await store.getState().attachFile(sessionId, f);
      if (saved) {
        const d = store.getState().drafts[sessionId] ?? emptyDraft;
        store.getState().setDraft(sessionId, { ...d, attachments: [...d.attachments, saved] });
      }
    }
  };

  const insert = (text: string) => {
    const el = area.current;
    const value = el?.value ?? draft.text;
    const from = el?.selectionStart ?? value.length;
    const to = el?.selectionEnd ?? value.length;
    const before = value.slice(0, from);
    const after = value.slice(to);
    const lead = before !== "" && !/\s$/.test(before) ? " " : "";
    const trail = after !== "" && !/^\s/.test(after) ? " " : "";
    setText(before + lead + text + trail + after);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    if (e.key === "Enter" && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      const wantsModifier = modifierSend;
      const mod = e.ctrlKey || e.metaKey;
      if ((!wantsModifier && !e.shiftKey && !mod) || (wantsModifier && mod)) {
        e.preventDefault();
        send();
      }
      return;
    }
    if (e.key === "ArrowUp" && onFirstLine(el)) {
      const history = sentHistory(store.getState().chat[sessionId] ?? []);
      const at = (recall?.at ?? history.length) - 1;
      if (at < 0) return;
      e.preventDefault();
      setRecall({ at, saved: recall?.saved ?? el.value });
      setText(history[at]);
    } else if (e.key === "ArrowDown" && recall && onLastLine(el)) {
      const history = sentHistory(store.getState().chat[sessionId] ?? []);
      e.preventDefault();
      const at = recall.at + 1;
      if (at >= history.length) {
        setText(recall.saved);
        setRecall(null);
      } else {
        setRecall({ ...recall, at });
        setText(history[at]);
      }
    }
  };

  return (
    <div
      className="nv-composer"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        const dt = e.dataTransfer;
        const path = dt.getData("application/x-qv-path");
        if (path) insert("@" + path + " ");
        else if (dt.files.length > 0) void attach([...dt.files]);
        else if (![...dt.types].some((t) => t.startsWith("application/x-qv-"))) insert(dropText(dt.getData("text/uri-list"), dt.getData("text/plain")));
      }}
    >
      {draft.attachments.length > 0 && (
        <div className="nv-attachments">
          {draft.attachments.map((a) => (
            <span key={a.path} className="nv-chip">
              {a.kind === "image" ? "IMG" : "DOC"} {a.name}
              <button
                type="button"
                aria-label={"Remove attachment " + a.name}
                onClick={() => store.getState().setDraft(sessionId, { ...draft, attachments: draft.attachments.filter((x) => x !== a) })}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      {uploading > 0 && <p className="nv-hint">Attaching {uploading === 1 ? "a file" : uploading + " files"}…</p>}
      <textarea
        ref={area}
        aria-label="Message"
        data-testid="composer"
        rows={1}
        placeholder={placeholder(questions, draft.attachments.length)}
        value={draft.text}
        onChange={(e) => {
          setRecall(null);
          setText(e.target.value);
          e.target.style.height = "auto";
          e.target.style.height = Math.min(e.target.scrollHeight, 160) + "px";
        }}
        onKeyDown={onKeyDown}
        onFocus={() => {
          const s = store.getState();
          const session = s.sessions[sessionId];
          if (session && !session.live && !s.resuming[sessionId]) void s.wake(sessionId);
        }}
        onPaste={(e) => {
          const files = [...e.clipboardData.files];
          if (files.length > 0) {
            e.preventDefault();
            void attach(files);
          }
        }}
      />
      <label className="nv-attach-button">
        <input type="file" multiple hidden onChange={(e) => void attach([...(e.target.files ?? [])])} />
        <span title="Attach file">📎</span>
      </label>
    </div>
  );
}
