// The composer: the per-session draft, sending (Enter, or Ctrl/⌘+Enter by preference; never while
// composing), built-in commands, pasted and dropped files, dropped links and links from app views
// (with the app's reach), ↑/↓ through the messages sent before, autocomplete, and the footer.
// Runs on the page's loop.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { isUnreachable } from "../../store/selectors";
import { caretEdges } from "./caretLines";
import { ComposerFooter, DraftAttachments, ReachNote } from "./ComposerParts";
import { useCompletion, type CompletionItem } from "./useCompletion";
import { reachNotice } from "./sessionRules";
import type { Draft } from "../../store/storeState";
import type { PendingQuestion } from "../../store/types";
import { builtinOf, placeholder, readDrop, sentHistory } from "./composerRules";
import { dropText } from "./linkText";
import { APP_LINK_DROP, readAppLinkDrop, type AppLinkDrop } from "../apps/appLinkDrop";

const emptyDraft: Draft = { text: "", attachments: [] };
const noQuestions: PendingQuestion[] = [];

export function Composer({
  sessionId,
  onFocusChange,
  onMenuChange,
  dropRef,
}: {
  sessionId: string;
  onFocusChange?(on: boolean): void;
  onMenuChange?(on: boolean): void;
  /** Set to the composer's drop handling, for drops elsewhere on the session view. */
  dropRef?: { current: ((dt: DataTransfer) => void) | null };
}) {
  const { store, host } = usePlatform();
  const draft = useApp((s) => s.drafts[sessionId] ?? emptyDraft);
  const uploading = useApp((s) => s.uploading[sessionId] ?? 0);
  const questions = useApp((s) => s.sessions[sessionId]?.pendingQuestions ?? noQuestions);
  const modifierSend = useApp((s) => s.prefs.sendWithModifierEnter);
  const area = useRef<HTMLTextAreaElement>(null);
  const [recall, setRecall] = useState<{ at: number; saved: string } | null>(null);
  const [caret, setCaret] = useState<number | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const noticeGen = useRef(0);
  const completion = useCompletion(store, host, sessionId, draft.text, caret);
  const trackCaret = () => {
    const el = area.current;
    setCaret(el && document.activeElement === el && el.selectionStart === el.selectionEnd ? el.selectionStart : null);
  };

  // A session just opened from a dialog, the palette or a menu leaves the focus on nothing once
  // that closes: the composer takes it. Not for a dormant session: focusing its composer wakes it.
  // A focus given anywhere before then ends that chance: on a loaded page the task may run long
  // after the opening, behind the user's keys, when a dialog of theirs has just closed and is about
  // to hand the focus back to where it was.
  useEffect(() => {
    const take = () => {
      passed();
      const s = store.getState();
      const active = document.activeElement;
      if (active && active !== document.body) return;
      if (s.focusedSessionId !== sessionId || !s.sessions[sessionId]?.live) return;
      area.current?.focus();
    };
    const t = setTimeout(take, 0);
    const passed = () => {
      clearTimeout(t);
      document.removeEventListener("focusin", passed, true);
    };
    document.addEventListener("focusin", passed, true);
    return passed;
  }, [store, sessionId]);

  // The height follows the text however it changed: typing, sending, recalling or dropping.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = Math.min(el.scrollHeight, 160) + "px";
  }, [draft.text]);

  // A completion puts the caret after what it inserted once the text shows it, in the same turn:
  // put off to a frame, it landed after keys the user pressed meanwhile on a page that stalls, and
  // undid their selection (select all, then typing, added to the text instead of replacing it).
  const caretAfter = useRef<{ text: string; at: number } | null>(null);
  useLayoutEffect(() => {
    const want = caretAfter.current;
    const el = area.current;
    caretAfter.current = null;
    if (!want || !el || el.value !== want.text) return;
    el.setSelectionRange(want.at, want.at);
    trackCaret();
  });

  const setText = (text: string) => store.getState().setDraft(sessionId, { ...store.getState().drafts[sessionId] ?? emptyDraft, text });

  const send = () => {
    const s = store.getState();
    const d = s.drafts[sessionId] ?? emptyDraft;
    if ((d.text.trim() === "" && d.attachments.length === 0) || (s.uploading[sessionId] ?? 0) > 0) return;
    const command = builtinOf(d.text, d.attachments.length);
    s.setDraft(sessionId, emptyDraft);
    setRecall(null);
    noticeGen.current += 1;
    setNotice(null);
    if (command) runBuiltin(command);
    else void s.send(sessionId, d.text, d.attachments);
  };

  const runBuiltin = (command: string) => {
    const s = store.getState();
    if (command === "usage") s.toggleUsage(true);
    else if (command === "model") s.requestSettingsMenu(sessionId);
    else if (command === "settings") s.toggleSettings(true);
  };

  const pick = (item: CompletionItem) => {
    const t = completion.trigger;
    if (!t) return;
    if (item.builtin) {
      store.getState().setDraft(sessionId, { ...(store.getState().drafts[sessionId] ?? emptyDraft), text: "" });
      runBuiltin(item.builtin);
      return;
    }
    const value = area.current?.value ?? draft.text;
    const end = caret ?? value.length;
    const next = value.slice(0, t.from) + item.insert + value.slice(end);
    caretAfter.current = { text: next, at: t.from + item.insert.length };
    setText(next);
  };

  const linkFromApp = async (drop: AppLinkDrop) => {
    insert(dropText(drop.uri, drop.text));
    const gen = ++noticeGen.current;
    setNotice(null);
    try {
      const { appId, projectId } = drop.from;
      const reach = await host.apps.reach(sessionId, appId, projectId);
      if (gen !== noticeGen.current || reach.reachable) return;
      const s = store.getState();
      const app = s.externalApps.find((a) => a.appId === appId && a.projectId === projectId);
      const own = projectId ? s.projects[projectId] : undefined;
      const mine = s.sessions[sessionId]?.projectId;
      setNotice(
        reachNotice({
          reason: reach.reason,
          status: reach.status ?? app?.status,
          appName: app?.name ?? appId,
          appProject: projectId ? (own?.name ?? projectId) : null,
          untrustedProject: (own ?? (mine ? s.projects[mine] : undefined))?.name ?? null,
        }),
      );
    } catch {
      // no notice when the reach cannot be told
    }
  };
  const linkRef = useRef(linkFromApp);
  linkRef.current = linkFromApp;

  useEffect(() => {
    const onDrop = (e: Event) => {
      const detail = readAppLinkDrop(e);
      if (!detail || store.getState().focusedSessionId !== sessionId) return;
      void linkRef.current(detail);
    };
    window.addEventListener(APP_LINK_DROP, onDrop);
    return () => window.removeEventListener(APP_LINK_DROP, onDrop);
  }, [store, sessionId]);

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

  const dropped = (dt: DataTransfer) => {
    // A newer drop clears the notice of an app link dropped before.
    noticeGen.current += 1;
    setNotice(null);
    const content = readDrop(dt);
    if (content?.kind === "path") insert("@" + content.path + " ");
    else if (content?.kind === "files") void attach(content.files);
    else if (content?.kind === "text") insert(content.text);
  };
  if (dropRef) dropRef.current = dropped;

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    if (completion.open && !e.nativeEvent.isComposing) {
      const item = completion.items[completion.selected];
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        completion.move(e.key === "ArrowDown" ? 1 : -1);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && item) {
        e.preventDefault();
        pick(item);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        completion.hide();
        return;
      }
    }
    if (e.key === "Enter" && !e.nativeEvent.isComposing && e.keyCode !== 229) {
      const wantsModifier = modifierSend;
      const mod = e.ctrlKey || e.metaKey;
      if ((!wantsModifier && !e.shiftKey && !mod) || (wantsModifier && mod)) {
        e.preventDefault();
        send();
      }
      return;
    }
    if (e.key === "ArrowUp" && caretEdges(el).first) {
      const history = sentHistory(store.getState().chat[sessionId] ?? []);
      const at = (recall?.at ?? history.length) - 1;
      if (at < 0) return;
      e.preventDefault();
      setRecall({ at, saved: recall?.saved ?? el.value });
      setText(history[at]);
    } else if (e.key === "ArrowDown" && recall && caretEdges(el).last) {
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
        dropped(e.dataTransfer);
      }}
    >
      {notice && <ReachNote text={notice} onDismiss={() => setNotice(null)} />}
      <DraftAttachments
        attachments={draft.attachments}
        onRemove={(a) => store.getState().setDraft(sessionId, { ...draft, attachments: draft.attachments.filter((x) => x !== a) })}
      />
      {completion.open && (
        <ul className="nv-completion" role="listbox" aria-label="Suggestions" data-testid="completion">
          {completion.waiting && completion.items.length === 0 && <li className="nv-completion-wait">{completion.waiting}</li>}
          {completion.items.map((item, i) => (
            <li
              key={item.key}
              role="option"
              aria-selected={i === completion.selected}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(item);
              }}
              onMouseEnter={() => completion.select(i)}
            >
              <span className="nv-completion-label">{item.label}</span>
              {item.hint && <span className="nv-completion-hint">{item.hint}</span>}
            </li>
          ))}
        </ul>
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
          setCaret(e.target.selectionStart === e.target.selectionEnd ? e.target.selectionStart : null);
        }}
        onKeyDown={onKeyDown}
        onSelect={trackCaret}
        onBlur={() => {
          setCaret(null);
          onFocusChange?.(false);
        }}
        onFocus={() => {
          onFocusChange?.(true);
          const s = store.getState();
          const session = s.sessions[sessionId];
          if (session && !session.live && !s.resuming[sessionId] && !isUnreachable(s, session)) void s.wake(sessionId);
        }}
        onPaste={(e) => {
          const files = [...e.clipboardData.files];
          if (files.length > 0) {
            e.preventDefault();
            void attach(files);
          }
        }}
      />
      <label className="nv-attach-button" data-tooltip="Attach file" aria-label="Attach file">
        <input type="file" multiple hidden onChange={(e) => void attach([...(e.target.files ?? [])])} />
        <svg aria-hidden width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
          <path d="M21 11.5l-8.6 8.6a5 5 0 0 1-7.1-7.1l8.6-8.6a3.3 3.3 0 0 1 4.7 4.7l-8.6 8.6a1.7 1.7 0 0 1-2.4-2.4l7.9-7.9" />
        </svg>
      </label>
      <ComposerFooter sessionId={sessionId} onMenuChange={onMenuChange} />
    </div>
  );
}
