// Conversation actions of the store: focusing a session, loading and paging its history, sending with
// its optimistic item and the re-check after a lost connection, attachments, drafts, scroll state and
// sub-agent step lists. Runs on the page's loop; every await re-checks what it relies on.
import { errorCode, errorMessage } from "../host/hostCallError";
import { sleep } from "../host/timers";
import type { StoredMessage } from "../protocol/sessionRecords";
import type { TimelineActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";
import type { Draft, DraftAttachment, HistoryEntry } from "./storeState";
import { mergeReload, prependOlder, storedToItems, trimTimeline } from "./timelineReducer";
import type { TimelineItem } from "./timelineItems";
import { updateWorkingSince } from "./sessionBook";
import { mergeStoredAppViews, reconcileInlineViews } from "./appViewActions";

export const PAGE = 100;
export const SUBAGENT_PAGE = 500;
export const ATTACHMENT_MAX = 20_971_520;
const CHUNK = 32_768;
const SUBAGENT_TOOLS = new Set(["Agent", "Task", "spawnAgent"]);

export function isSubagentTool(item: TimelineItem): boolean {
  return item.kind === "tool" && item.callId !== undefined && SUBAGENT_TOOLS.has(item.tool);
}

/** Base64 of the whole buffer; bytes are turned into text 32,768 at a time to keep argument lists short. */
export function encodeBase64(buffer: ArrayBuffer): string {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHUNK) binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(binary);
}

export function timelineActions(ctx: StoreCtx): TimelineActions {
  const { get, set, deps, inner } = ctx;
  const toast = (text: string) => set({ toast: text });

  function setHistory(sessionId: string, entry: HistoryEntry | undefined): void {
    const history = { ...get().history };
    if (entry) history[sessionId] = entry;
    else delete history[sessionId];
    set({ history });
  }

  async function loadPage(sessionId: string): Promise<void> {
    const platform = get().platform;
    if (!platform) return;
    const waits = deps.timings.historyWaitsMs;
    let messages: StoredMessage[] | null = null;
    let seen: HistoryEntry | undefined;
    for (let attempt = 0; attempt <= waits.length && !messages; attempt += 1) {
      if (attempt > 0) {
        await sleep(deps.timers, waits[attempt - 1]!);
        if (get().platform !== platform || !get().sessions[sessionId]) return;
      }
      seen = get().history[sessionId];
      messages = await platform.agents.loadMessages(sessionId, PAGE).catch(() => null);
    }
    // A reload that keeps failing gives the page up, so that the next opening asks for it again;
    // until then the list keeps showing it. Giving it up at the first failure made a reader's list
    // anew while the reload was tried again (its focus and place lost).
    if (!messages) {
      if (seen !== undefined && get().history[sessionId] === seen) setHistory(sessionId, undefined);
      return;
    }
    // A session deleted while the page travelled keeps no timeline.
    if (get().platform !== platform || !get().sessions[sessionId]) return;
    const page = pageItems(messages);
    const first = page[0]?.storedSeq ?? messages[0]?.seq ?? 0;
    const current = get().chat[sessionId] ?? [];
    const entry = get().history[sessionId];
    let older: TimelineItem[] = [];
    if (entry && entry.oldestSeq < first && current.some((i) => i.storedSeq !== undefined && i.storedSeq >= first)) {
      older = current.filter((i) => i.storedSeq !== undefined && i.storedSeq >= entry.oldestSeq && i.storedSeq < first);
    }
    let merged = prependOlder(mergeReload(current, page, inner.ids), older, inner.ids);
    const stale = inner.resyncStale.get(sessionId);
    inner.resyncStale.delete(sessionId);
    if (stale && !stale.hostWorking) {
      const kept = new Set(page.map((i) => i.storedSeq));
      merged = merged.filter(
        (i) => !(stale.items.has(i) && i.storedSeq !== undefined && !kept.has(i.storedSeq) && i.kind !== "approval"),
      );
    }
    set({ chat: { ...get().chat, [sessionId]: merged } });
    mergeStoredAppViews(ctx, sessionId, messages);
    void reconcileInlineViews(ctx, sessionId);
    setHistory(
      sessionId,
      older.length > 0 && entry
        ? { oldestSeq: entry.oldestSeq, more: entry.more, loading: false }
        : { oldestSeq: messages.length > 0 ? first : 0, more: messages.length === PAGE, loading: false },
    );
  }

  function putBackDraft(sessionId: string, text: string, attachments: DraftAttachment[]): void {
    const old = get().drafts[sessionId] ?? { text: "", attachments: [] };
    get().setDraft(sessionId, {
      text: old.text ? text + "\n" + old.text : text,
      attachments: [...attachments, ...old.attachments],
    });
  }

  function undoSend(seq: number, sessionId: string, previous: string, text: string, attachments: DraftAttachment[], message: string): void {
    const s = get().sessions[sessionId];
    if (s) {
      const sessions = { ...get().sessions, [sessionId]: { ...s, state: previous as typeof s.state } };
      set({ sessions, workingSince: updateWorkingSince(sessions, get().workingSince, deps.timers.now()) });
    }
    const chat = get().chat[sessionId];
    if (chat) set({ chat: { ...get().chat, [sessionId]: chat.filter((i) => i.seq !== seq) } });
    putBackDraft(sessionId, text, attachments);
    toast("Could not send: " + message);
  }

  function pageItems(messages: StoredMessage[]): TimelineItem[] {
    const items = storedToItems(messages);
    for (const item of items) inner.ids.raise(item.seq);
    return items;
  }

  // A list the reader left scrolled up is not trimmed as the focus leaves it: its view stores the
  // reader's place only as it closes, after this, and trimming then keeps from that place on.
  function trimIfLong(sessionId: string, over: number): void {
    const chat = get().chat[sessionId];
    if (!chat || chat.length <= over || get().stickToBottom[sessionId] === false) return;
    const trimmed = trimTimeline(chat);
    if (!trimmed) return;
    set({ chat: { ...get().chat, [sessionId]: trimmed.items } });
    setHistory(sessionId, { oldestSeq: trimmed.oldestSeq, more: trimmed.oldestSeq > 1, loading: false });
  }

  return {
    focusSession(sessionId, options = {}) {
      const state = get();
      if (sessionId === null) {
        set({ focusedSessionId: null });
        return;
      }
      const s = state.sessions[sessionId];
      const previous = state.focusedSessionId;
      const inGrid = state.gridPanels.some((p) => p.kind === "session" && p.sessionId === sessionId);
      const view =
        options.preferGrid && inGrid ? "grid"
        : sessionId === state.orchestratorId || s?.kind === "orchestrator" ? "orchestrator"
        : "focus";
      const projectId = s?.projectId ?? null;
      set({
        focusedSessionId: sessionId, focusedProjectId: projectId ?? state.focusedProjectId, overlay: null, view,
        ...(projectId && options.reveal !== false ? { foldedProjects: state.foldedProjects.filter((p) => p !== projectId) } : {}),
      });
      get().saveWorkspace();
      if (previous && previous !== sessionId) trimIfLong(previous, TRIM_ON_BLUR);
      void get().markRead(sessionId);
      if (!get().history[sessionId]) void get().loadHistory(sessionId);
      void get().wake(sessionId);
    },

    loadHistory(sessionId, options = {}) {
      // Opening a session asks for its first page from the store and from its view at once; while
      // no page has come, a second ask joins the first instead of fetching and drawing it twice. A
      // fresh ask cannot: the running load may have been answered before what it waits for was
      // stored (the whole answer a turn's end stores), and its page would keep a partial one.
      if (get().history[sessionId] !== undefined) return loadPage(sessionId);
      const running = inner.firstLoads.get(sessionId);
      if (running && !options.fresh) return running;
      const load = loadPage(sessionId).finally(() => {
        if (inner.firstLoads.get(sessionId) === load) inner.firstLoads.delete(sessionId);
      });
      inner.firstLoads.set(sessionId, load);
      return load;
    },

    async loadOlder(sessionId) {
      const platform = get().platform;
      const entry = get().history[sessionId];
      if (!platform || !entry || !entry.more || entry.loading || entry.oldestSeq <= 1) return;
      const loading = { ...entry, loading: true };
      setHistory(sessionId, loading);
      try {
        const messages = await platform.agents.loadMessages(sessionId, PAGE, entry.oldestSeq);
        if (get().history[sessionId] !== loading) return;
        const page = pageItems(messages);
        set({ chat: { ...get().chat, [sessionId]: prependOlder(get().chat[sessionId] ?? [], page, inner.ids) } });
        mergeStoredAppViews(ctx, sessionId, messages);
        setHistory(sessionId, {
          oldestSeq: messages.length > 0 ? messages[0]!.seq : entry.oldestSeq,
          more: messages.length === PAGE,
          loading: false,
        });
      } catch (error) {
        if (get().history[sessionId] === loading) setHistory(sessionId, entry);
        toast("Could not load past conversation: " + errorMessage(error));
      }
    },

    async send(sessionId, text, attachments = []) {
      const platform = get().platform;
      const s = get().sessions[sessionId];
      if (!platform || !s) return;
      const open = s.pendingQuestions;
      const questionCount = open.reduce((n, q) => n + q.questions.length, 0);
      const mode =
        open.length === 0 ? "plain" : open.length === 1 && questionCount === 1 && attachments.length === 0 ? "answer" : "drops";
      if (mode === "answer" && text.trim() !== "") {
        const request = open[0]!;
        const ok = await get().answerQuestion(sessionId, request.requestId, [
          { question: request.questions[0]!.question, answers: [text.trim()] },
        ]);
        if (!ok) putBackDraft(sessionId, text, attachments);
        return;
      }
      const seq = inner.ids.next();
      const item: TimelineItem = { kind: "user", seq, text, pending: true };
      if (attachments.length > 0) item.attachments = attachments;
      const previousState = s.state;
      const sessions = { ...get().sessions, [sessionId]: { ...s, state: "working" as const } };
      set({
        addProjectHint: false,
        chat: { ...get().chat, [sessionId]: [...(get().chat[sessionId] ?? []), item] },
        sessions,
        workingSince: updateWorkingSince(sessions, get().workingSince, deps.timers.now()),
      });
      const wire = attachments.map(({ data: _data, ...rest }) => rest);
      try {
        await platform.agents.send(sessionId, text, wire.length > 0 ? wire : undefined);
        if (mode === "drops") {
          const texts = open.flatMap((q) => q.questions.map((x) => '"' + x.question + '"')).join(", ");
          const head = questionCount > 1 ? "Questions dropped" : "Question dropped";
          const mark: TimelineItem = {
            kind: "mark", seq: inner.ids.next(),
            text: head + " — this message started a new turn instead of answering " + texts,
          };
          const chat = get().chat[sessionId] ?? [];
          const at = chat.findIndex((i) => i.seq === seq);
          const next = [...chat];
          next.splice(at < 0 ? next.length : at, 0, mark);
          set({ chat: { ...get().chat, [sessionId]: next } });
        }
        const current = get().sessions[sessionId];
        const wakeError = { ...get().wakeError };
        const wakeLocked = { ...get().wakeLocked };
        delete wakeError[sessionId];
        delete wakeLocked[sessionId];
        set({ wakeError, wakeLocked, ...(current ? { sessions: { ...get().sessions, [sessionId]: { ...current, live: true } } } : {}) });
      } catch (error) {
        if (errorCode(error) === "connection_lost") {
          inner.pendingSends.set(seq, { sessionId, text, attachments, previousState });
          toast("Connection lost while sending — checking whether it arrived once reconnected");
          return;
        }
        undoSend(seq, sessionId, previousState, text, attachments, errorMessage(error));
      }
    },

    async recheckPendingSends() {
      for (const [seq, send] of [...inner.pendingSends]) {
        if (!get().sessions[send.sessionId]) inner.pendingSends.delete(seq);
      }
      const sessions = [...new Set([...inner.pendingSends.values()].map((p) => p.sessionId))];
      for (const id of sessions) await get().loadHistory(id, { fresh: true });
      for (const [seq, send] of [...inner.pendingSends]) {
        inner.pendingSends.delete(seq);
        const item = get().chat[send.sessionId]?.find((i) => i.seq === seq);
        // Only a reload that shows the message confirms it; an item that is gone proves nothing.
        if (!item || (item.kind === "user" && item.pending)) {
          undoSend(seq, send.sessionId, send.previousState, send.text, send.attachments, "Connection lost");
        }
      }
    },

    async attachFile(sessionId, file) {
      const platform = get().platform;
      if (!platform) return null;
      if (file.size > ATTACHMENT_MAX) {
        toast(file.name + " is too large (max 20MB)");
        return null;
      }
      const bump = (by: number) => {
        const n = (get().uploading[sessionId] ?? 0) + by;
        const uploading = { ...get().uploading };
        if (n > 0) uploading[sessionId] = n;
        else delete uploading[sessionId];
        set({ uploading });
      };
      bump(1);
      try {
        const data = encodeBase64(await file.arrayBuffer());
        const saved: DraftAttachment = await platform.agents.saveAttachment(sessionId, file.name, file.type || "application/octet-stream", data);
        return saved.kind === "image" ? { ...saved, data } : saved;
      } catch (error) {
        toast("Could not attach: " + errorMessage(error));
        return null;
      } finally {
        bump(-1);
      }
    },

    setDraft(sessionId, draft: Draft) {
      const drafts = { ...get().drafts };
      if (draft.text === "" && draft.attachments.length === 0) delete drafts[sessionId];
      else drafts[sessionId] = draft;
      set({ drafts });
    },

    setStickToBottom(sessionId, stick) {
      const current = get().stickToBottom[sessionId] ?? true;
      if (current === stick) return;
      const map = { ...get().stickToBottom };
      if (stick) delete map[sessionId];
      else map[sessionId] = false;
      set({ stickToBottom: map });
    },

    setScrollAnchor(sessionId, anchor) {
      const current = get().scrollAnchor[sessionId];
      if (anchor === null ? current === undefined : current?.seq === anchor.seq && current.offset === anchor.offset) return;
      const map = { ...get().scrollAnchor };
      if (anchor === null) delete map[sessionId];
      else map[sessionId] = anchor;
      set({ scrollAnchor: map });
    },

    toggleSubagentSteps(sessionId, parentCallId) {
      const bySession = get().subagentSteps[sessionId] ?? {};
      const list = bySession[parentCallId];
      const opening = !(list?.open ?? false);
      const next = list ?? { open: false, rows: [], more: false, loading: false, error: null };
      set({ subagentSteps: { ...get().subagentSteps, [sessionId]: { ...bySession, [parentCallId]: { ...next, open: opening } } } });
      if (opening && (!list || list.error !== null)) void get().loadMoreSubagentSteps(sessionId, parentCallId);
    },

    async loadMoreSubagentSteps(sessionId, parentCallId) {
      const platform = get().platform;
      const list = get().subagentSteps[sessionId]?.[parentCallId];
      if (!platform || !list || list.loading) return;
      const put = (change: Partial<typeof list>) => {
        const bySession = get().subagentSteps[sessionId] ?? {};
        const current = bySession[parentCallId] ?? list;
        set({ subagentSteps: { ...get().subagentSteps, [sessionId]: { ...bySession, [parentCallId]: { ...current, ...change } } } });
      };
      put({ loading: true, error: null });
      try {
        const after = list.rows.length > 0 ? list.rows[list.rows.length - 1]!.seq : 0;
        const rows = await platform.agents.loadSubagentMessages(sessionId, parentCallId, after, SUBAGENT_PAGE);
        const bySeq = new Map<number, StoredMessage>();
        for (const row of get().subagentSteps[sessionId]?.[parentCallId]?.rows ?? list.rows) bySeq.set(row.seq, row);
        for (const row of rows) bySeq.set(row.seq, row);
        put({ rows: [...bySeq.values()].sort((a, b) => a.seq - b.seq), more: rows.length === SUBAGENT_PAGE, loading: false });
      } catch (error) {
        put({ loading: false, error: errorMessage(error) });
      }
    },
  };
}

const TRIM_ON_BLUR = 50;
