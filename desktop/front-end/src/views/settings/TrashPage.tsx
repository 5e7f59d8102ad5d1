// The trash page: deleted sessions with their sizes, restore, delete for good, empty, and a
// read-only reader of a trashed conversation loaded 200 messages at a time. Runs on the page's loop.
import { useCallback, useEffect, useState } from "react";
import { usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import { Markdown } from "../stream/Markdown";
import {
  emptyFailures, emptyQuestion, plural, purgeQuestion, readerItems, trashDetail, trashProjectText, trashTotalLine, usDate,
  type StoredMessageRecord, type TrashedSessionRecord,
} from "./settingsRules";

const PAGE = 200;

function Reader({ session, onBack }: { session: TrashedSessionRecord; onBack: () => void }) {
  const { host } = usePlatform();
  const [messages, setMessages] = useState<StoredMessageRecord[] | null>(null);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(
    async (before?: number) => {
      try {
        const page = await host.trash.read(session.id, PAGE, before);
        setMore(page.length >= PAGE);
        setMessages((old) => (before === undefined ? page : [...page, ...(old ?? [])]));
      } catch (e) {
        setError("Could not read it: " + errorMessage(e));
      }
    },
    [host, session.id],
  );
  useEffect(() => {
    void load();
  }, [load]);
  const items = readerItems(messages ?? []);
  return (
    <div className="nv-reader" data-testid="trash-reader">
      <div className="nv-btn-row">
        <button type="button" className="nv-btn" onClick={onBack}>
          ← Trash
        </button>
        <strong>{session.name}</strong>
        <span className="nv-pill">read-only</span>
      </div>
      {error && <p className="nv-error">{error}</p>}
      {more && messages && (
        <button type="button" className="nv-btn" onClick={() => void load(messages[0]?.seq)}>
          Load earlier messages
        </button>
      )}
      {messages && items.length === 0 && !error && <p className="nv-muted">Nothing was said in this session</p>}
      {items.map((item) =>
        item.kind === "user" ? (
          <div key={item.key} className="nv-user">
            {item.from && <div className="nv-origin">from {item.from}</div>}
            {item.text}
            {item.attachments > 0 && <span className="nv-chip"> +{plural(item.attachments, "attachment", "attachments")}</span>}
          </div>
        ) : item.kind === "assistant" ? (
          <Markdown key={item.key} text={item.text} sessionId={session.id} root={null} projectId={null} />
        ) : (
          <div key={item.key} className="nv-muted">
            {item.text}
          </div>
        ),
      )}
    </div>
  );
}

/** `shown`: the page is on screen (the settings stay mounted while closed). */
export function TrashPage({ shown = true }: { shown?: boolean }) {
  const { host, store } = usePlatform();
  const [list, setList] = useState<{ sessions: TrashedSessionRecord[]; bytes: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [asking, setAsking] = useState<{ kind: "one"; session: TrashedSessionRecord } | { kind: "all" } | null>(null);
  const [emptyResult, setEmptyResult] = useState<string | null>(null);
  const [reading, setReading] = useState<TrashedSessionRecord | null>(null);
  const load = useCallback(async () => {
    try {
      setList(await host.trash.list());
      setError(null);
    } catch (e) {
      setError("Could not read the trash: " + errorMessage(e));
    }
  }, [host]);
  // Read again each time the page is shown, and while shown whenever a session goes to the trash or
  // comes back from it (here or in another window).
  useEffect(() => {
    if (!shown) return;
    void load();
    return host.agents.subscribe((event) => {
      if (event.type === "session_deleted" || event.type === "session_created") void load();
    });
  }, [shown, load, host]);
  const rowAction = async (id: string, run: () => Promise<string | null>) => {
    const failed = await run().catch((e: unknown) => errorMessage(e));
    setRowErrors((old) => {
      const { [id]: _gone, ...rest } = old;
      return failed ? { ...rest, [id]: failed } : rest;
    });
    await load();
  };
  const purge = (t: TrashedSessionRecord) =>
    rowAction(t.id, async () => {
      await host.trash.purge(t.id);
      return null;
    });
  const empty = async () => {
    try {
      const answer = await host.trash.empty();
      setEmptyResult(emptyFailures(answer.failed));
    } catch (e) {
      setEmptyResult(errorMessage(e));
    }
    await load();
  };
  if (reading) return <Reader session={reading} onBack={() => setReading(null)} />;
  return (
    <>
      <h3>Trash</h3>
      <p className="nv-lead">
        Deleted sessions wait here with their conversations. Nothing is emptied on its own — a conversation leaves this machine only when you
        delete it for good here.
      </p>
      {error && <p className="nv-error">{error}</p>}
      <div className="nv-btn-row">
        <span className="nv-grow" data-testid="trash-total">
          {list ? trashTotalLine(list.sessions.length, list.bytes) : "Loading…"}
        </span>
        <span className="nv-spacer" />
        <button type="button" className="nv-btn" disabled={!list || list.sessions.length === 0} onClick={() => setAsking({ kind: "all" })}>
          Empty trash…
        </button>
      </div>
      {asking?.kind === "all" && list && (
        <div className="nv-confirm" role="alertdialog">
          <p>{emptyQuestion(list.sessions.length)}</p>
          <div className="nv-btn-row">
            <button type="button" className="nv-btn" onClick={() => setAsking(null)}>
              Cancel
            </button>
            <button type="button" className="nv-btn nv-danger" onClick={() => (setAsking(null), void empty())}>
              Delete for good
            </button>
          </div>
        </div>
      )}
      {emptyResult && <p className="nv-error" data-testid="empty-result">{emptyResult}</p>}
      {list && list.sessions.length > 0 && (
        <div className="nv-list" data-testid="trash-list">
          {list.sessions.map((t) => (
            <div key={t.id} className="nv-list-row">
              <div className="nv-grow">
                <strong>{t.name}</strong>
                <span className="nv-small">
                  {trashProjectText(t)} · {usDate(t.deletedAt)}
                </span>
                <span className="nv-small">{trashDetail(t)}</span>
              </div>
              <div className="nv-btn-row">
                <button type="button" className="nv-btn" onClick={() => setReading(t)}>
                  Read
                </button>
                <button type="button" className="nv-btn" onClick={() => void rowAction(t.id, () => store.getState().restoreFromTrash(t.id))}>
                  Restore
                </button>
                <button type="button" className="nv-btn" onClick={() => setAsking({ kind: "one", session: t })}>
                  Delete for good…
                </button>
              </div>
              {asking?.kind === "one" && asking.session.id === t.id && (
                <div className="nv-confirm nv-wide" role="alertdialog" style={{ flexBasis: "100%" }}>
                  <p>{purgeQuestion(t)}</p>
                  <div className="nv-btn-row">
                    <button type="button" className="nv-btn" onClick={() => setAsking(null)}>
                      Cancel
                    </button>
                    <button type="button" className="nv-btn nv-danger" onClick={() => (setAsking(null), void purge(t))}>
                      Delete for good
                    </button>
                  </div>
                </div>
              )}
              {rowErrors[t.id] && <p className="nv-row-error">{rowErrors[t.id]}</p>}
            </div>
          ))}
        </div>
      )}
    </>
  );
}
