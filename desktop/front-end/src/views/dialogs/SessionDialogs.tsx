// The worktree manager, hand-off and delete-session dialogs. Errors stay in the dialog; the
// hand-off closes at once and reports through toasts. Runs on the page's loop.
import { useEffect, useMemo, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import { toolOf } from "../../store/selectors";
import { settledSession } from "../../store/keptSelectors";
import { Modal } from "../layout/Modal";
import { DialogTitle, dialogBox } from "./Modal";
import { closeDialog } from "./dialogState";
import { handoffDefaults, handoffWarning, isDead } from "./dialogRules";

export function WorktreeManagerDialog({ projectId }: { projectId: string }) {
  const { store, host } = usePlatform();
  const project = useApp((s) => s.projects[projectId]);
  const [branch, setBranch] = useState(project?.git?.branch ?? "");
  const [branches, setBranches] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    host.git.branches(projectId).then((list) => live && setBranches(list.filter((b) => !b.remote).map((b) => b.name)), () => {});
    return () => {
      live = false;
    };
  }, [host, projectId]);
  if (!project) return null;
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      await store.getState().createWorktreeManager(projectId, branch.trim());
      closeDialog();
    } catch (e) {
      setError(errorMessage(e));
      setBusy(false);
    }
  };
  return (
    <Modal label="Worktree manager" onClose={closeDialog} className={dialogBox()} backdropTestId="dialog-backdrop">
      <DialogTitle title="Worktree manager" sub={project.name} />
      <p className="nv-hint">A session that watches this project’s worktree branches — it can propose new ones, read how they are going, and merge when you ask it to.</p>
      <label className="nv-field">
        <span>Branch to fork from</span>
        <input value={branch} list="nv-manager-branches" placeholder="main" aria-label="Branch to fork from" onChange={(e) => setBranch(e.target.value)} />
        <datalist id="nv-manager-branches">
          {branches.map((b) => (
            <option key={b} value={b} />
          ))}
        </datalist>
        <small>New worktrees branch off here, and a branch counts as merged once this one contains it.</small>
      </label>
      {error && <p className="nv-error" role="alert">{error}</p>}
      <div className="nv-buttons">
        <button type="button" onClick={closeDialog}>
          Cancel
        </button>
        <button type="button" className="nv-primary" disabled={busy || branch.trim() === ""} onClick={() => void start()}>
          {busy ? "Starting…" : "Start manager"}
        </button>
      </div>
    </Modal>
  );
}

export function HandoffDialog({ sessionId }: { sessionId: string }) {
  const { store } = usePlatform();
  const session = useApp(useMemo(() => settledSession(sessionId), [sessionId]));
  const tools = useApp((s) => s.tools);
  const wakeError = useApp((s) => s.wakeError[sessionId]);
  const [defaults] = useState(() => (session ? handoffDefaults(session, tools, isDead(session, wakeError)) : null));
  const [mode, setMode] = useState(defaults?.mode ?? "agent");
  const [tool, setTool] = useState(defaults?.tool ?? "");
  const [trash, setTrash] = useState(defaults?.trash ?? true);
  if (!session || !defaults) return null;
  const warning = handoffWarning(session, mode);
  const label = toolOf(tools, session.tool).label;
  const go = () => {
    closeDialog();
    void store.getState().handoffSession(sessionId, { tool, mode, deleteOld: trash });
  };
  return (
    <Modal label="Hand off to a fresh session?" onClose={closeDialog} className={dialogBox()} backdropTestId="dialog-backdrop">
      <DialogTitle title="Hand off to a fresh session?" sub={session.name} />
      <fieldset className="nv-choices">
        <legend>Handoff note</legend>
        <label className="nv-choice">
          <input type="radio" name="nv-note" checked={mode === "agent"} onChange={() => setMode("agent")} />
          <span>
            <b>Ask the agent</b>
            <small>This session writes a handoff note, the app saves it outside the project, then a fresh session starts by reading it.</small>
          </span>
        </label>
        <label className="nv-choice">
          <input type="radio" name="nv-note" checked={mode === "record"} onChange={() => setMode("record")} />
          <span>
            <b>From the record</b>
            <small>The app builds the note from its stored conversation — this session is not asked. Use this when the agent cannot respond (outage, limits).</small>
          </span>
        </label>
      </fieldset>
      {warning && <p className="nv-warning" role="alert">{warning}</p>}
      <fieldset className="nv-choices">
        <legend>Hand off to</legend>
        <div className="nv-tool-row">
          {tools.map((t) => (
            <button key={t.name} type="button" role="radio" aria-checked={t.name === tool} className="nv-tool-choice" onClick={() => setTool(t.name)}>
              <span className="nv-tool-mark">{t.mark}</span>
              {t.label}
              {t.name === session.tool && <span className="nv-faint"> (current)</span>}
            </button>
          ))}
        </div>
      </fieldset>
      <label className="nv-check">
        <input type="checkbox" checked={trash} onChange={(e) => setTrash(e.target.checked)} />
        <span>Move this session to the trash after the handoff</span>
      </label>
      <p className="nv-hint">
        {trash
          ? "When the new session is ready, this session moves to the trash — and deleting it for good there deletes the " + label + " conversation file too. Until then, Settings → Trash reads it and restores it."
          : "This session stays — the new one starts from the note alongside it."}
      </p>
      <div className="nv-buttons">
        <button type="button" onClick={closeDialog}>
          Cancel
        </button>
        <button type="button" className={trash ? "nv-danger" : "nv-primary"} disabled={warning !== null || !tool} onClick={go}>
          Hand off
        </button>
      </div>
    </Modal>
  );
}

interface WorktreeStatus {
  path: string;
  branch: string;
  dirty: boolean;
  changedFiles: number;
}

export function DeleteSessionDialog({ sessionId }: { sessionId: string }) {
  const { store, host } = usePlatform();
  const session = useApp(useMemo(() => settledSession(sessionId), [sessionId]));
  const tools = useApp((s) => s.tools);
  const [conversation, setConversation] = useState(true);
  const [worktree, setWorktree] = useState<WorktreeStatus | null>(null);
  const [removeWorktree, setRemoveWorktree] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    host.agents.worktreeStatus(sessionId).then((w) => live && setWorktree(w), () => {});
    return () => {
      live = false;
    };
  }, [host, sessionId]);
  if (!session) return null;
  const label = toolOf(tools, session.tool).label;
  const remove = async () => {
    setBusy(true);
    setError(null);
    // Called here rather than through the store's action so that a refusal stays in the dialog.
    try {
      await host.agents.deleteSession(sessionId, worktree !== null && removeWorktree, conversation);
      store.getState().setToast("Moved to the trash: " + (session.name || "Session") + " — Settings → Trash restores it");
      closeDialog();
    } catch (e) {
      setError(errorMessage(e));
      setBusy(false);
    }
  };
  return (
    <Modal label="Move this session to the trash?" onClose={closeDialog} className={dialogBox()} backdropTestId="dialog-backdrop">
      <DialogTitle title="Move this session to the trash?" sub={session.name} />
      <p className="nv-hint">
        Chat history and attachments stay in Norvanta’s trash, out of the sidebar, search and the agents’ reach. <b>Settings → Trash</b> reads it, restores it, or deletes it for good.
      </p>
      <label className="nv-check">
        <input type="checkbox" checked={conversation} onChange={(e) => setConversation(e.target.checked)} />
        <span>Delete the {label} conversation file too, when deleted for good</span>
      </label>
      <p className="nv-hint">
        {conversation ? (
          <>
            When it is deleted for good, <b>the conversation file in {label} is deleted too</b> — there will be nothing left to pull back.
          </>
        ) : (
          <>
            The conversation stays in {label} — you can pull it back from <b>+ → Past conversations</b>
          </>
        )}
      </p>
      {worktree && (
        <div className="nv-worktree-note" data-testid="worktree-note">
          <p>
            This session ran in a worktree — <code>{worktree.branch}</code>. It stays where it is while the session is in the trash.
            {worktree.dirty && (
              <>
                {" "}
                <b className="nv-signal">
                  {worktree.changedFiles} uncommitted {worktree.changedFiles === 1 ? "change" : "changes"}
                </b>{" "}
                would be lost once it is deleted.
              </>
            )}
          </p>
          <label className="nv-check">
            <input type="checkbox" checked={removeWorktree} onChange={(e) => setRemoveWorktree(e.target.checked)} />
            <span>
              Delete the worktree too, when deleted for good <code className="nv-faint">{worktree.path}</code>
            </span>
          </label>
        </div>
      )}
      {error && <p className="nv-error" role="alert">{error}</p>}
      <div className="nv-buttons">
        <button type="button" onClick={closeDialog}>
          Cancel
        </button>
        <button type="button" className="nv-danger" disabled={busy} onClick={() => void remove()}>
          Move to trash
        </button>
      </div>
    </Modal>
  );
}
