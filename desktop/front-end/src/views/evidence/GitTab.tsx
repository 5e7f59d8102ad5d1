// The Git tab: the working tree's changes in "Staged" and "Changed" groups with stage and unstage,
// the commit message, "Commit" and "Push". Read again after every action and whenever the
// project's git state changes. Page's loop.
import { useCallback, useEffect, useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import { errorMessage } from "../../host/hostCallError";
import type { Project } from "../../protocol/projectRecords";
import { visiblePath, type GitFileStatus } from "./gitRules";

type Entry = { path: string; staged: boolean; status: GitFileStatus["status"] };

export const DENIED_TEXT = "Folder access permission required — System Settings → Privacy & Security → Files and Folders";

/** The shown letter: upper case, an untracked "?" as "A". */
export function statusLetter(status: string): string {
  return status === "?" ? "A" : status.toUpperCase();
}

/** Loads `load` for the project now and again on every change of its git state; null while loading. */
export function useGitLoad<T>(projectId: string, load: () => Promise<T>, fallback: T): [T | null, () => void] {
  const epoch = useApp((s) => s.gitEpoch[projectId] ?? 0);
  const [value, setValue] = useState<T | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let current = true;
    // Through a promise, so a load that throws at once counts as a failed one.
    Promise.resolve().then(load).then(
      (v) => current && setValue(v),
      () => current && setValue(fallback),
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, epoch, tick]);
  useEffect(() => setValue(null), [projectId]);
  return [value, useCallback(() => setTick((n) => n + 1), [])];
}

function Row({ entry, busy, onAction }: { entry: Entry; busy: boolean; onAction(): void }) {
  const { store } = usePlatform();
  const name = entry.path.split("/").pop() ?? entry.path;
  const shown = visiblePath(entry.path);
  return (
    <li className="nv-ev-row nv-ev-change" data-path={entry.path} data-staged={entry.staged}>
      <span className={"nv-ev-letter nv-ev-letter-" + statusLetter(entry.status)}>{statusLetter(entry.status)}</span>
      <button type="button" className="nv-ev-path" data-tooltip={shown + " — view diff"} onClick={() => store.getState().openGit(entry.path, entry.staged)}>
        <span className="nv-ev-path-inner">
          <bdi>{visiblePath(entry.path.slice(0, entry.path.length - name.length))}</bdi>
          <strong>{visiblePath(name)}</strong>
        </span>
      </button>
      <button type="button" className="nv-ev-small" disabled={busy} onClick={onAction}>
        {entry.staged ? "Unstage" : "Stage"}
      </button>
    </li>
  );
}

export function GitTab({ project }: { project: Project }) {
  const { store } = usePlatform();
  const platform = useApp((s) => s.platform);
  const [entries, reload] = useGitLoad<Entry[]>(project.id, () => platform!.git.status(project.id), []);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const toast = (t: string) => store.getState().setToast(t);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      toast(errorMessage(e));
    } finally {
      setBusy(false);
      reload();
    }
  };
  // Several paths go in one call; when that is refused, each goes on its own, so one name the host
  // refuses fails only itself.
  const stage = (paths: string[], unstage: boolean) =>
    run(async () => {
      const s = store.getState();
      try {
        await s.gitStage(project.id, paths, unstage);
        return;
      } catch (e) {
        if (paths.length === 1) throw e;
      }
      const failed: string[] = [];
      for (const path of paths) {
        try {
          await s.gitStage(project.id, [path], unstage);
        } catch (e) {
          failed.push(visiblePath(path) + ": " + errorMessage(e));
        }
      }
      if (failed.length > 0) toast("Could not " + (unstage ? "unstage " : "stage ") + failed.join("; "));
    });
  const commit = () =>
    run(async () => {
      let answer: { ok: boolean; message?: string };
      try {
        answer = await store.getState().gitCommit(project.id, message);
      } catch (e) {
        toast(errorMessage(e) || "Commit failed");
        return;
      }
      if (answer.ok) {
        setMessage("");
        toast("Committed");
      } else toast(answer.message || "Commit failed");
    });
  const push = () =>
    run(async () => {
      let answer: { ok: boolean; message?: string };
      try {
        answer = await platform!.git.push(project.id);
      } catch (e) {
        toast(errorMessage(e) || "Push failed");
        return;
      }
      toast(answer.ok ? "Pushed" : answer.message || "Push failed");
    });

  if (project.git?.denied) return <p className="nv-ev-note">{DENIED_TEXT}</p>;
  const staged = (entries ?? []).filter((e) => e.staged);
  const changed = (entries ?? []).filter((e) => !e.staged);
  const group = (title: string, list: Entry[], all: string) =>
    list.length > 0 && (
      <section className="nv-ev-section">
        <h5>
          <span>
            {title} <span className="nv-ev-faint">{list.length}</span>
          </span>
          <button type="button" className="nv-ev-small" disabled={busy} onClick={() => void stage(list.map((e) => e.path), title === "Staged")}>
            {all}
          </button>
        </h5>
        <ul>
          {list.map((e) => (
            <Row key={e.path + ":" + String(e.staged)} entry={e} busy={busy} onAction={() => void stage([e.path], e.staged)} />
          ))}
        </ul>
      </section>
    );
  return (
    <div className="nv-ev-git" data-testid="git-tab">
      <div className="nv-ev-subhead">
        <span>{entries === null ? "" : entries.length === 1 ? "1 change" : entries.length + " changes"}</span>
        <button type="button" className="nv-ev-small" data-tooltip="Open in wide view" onClick={() => store.getState().openGit()}>
          Expand
        </button>
      </div>
      <div className="nv-ev-scroll">
        {entries === null ? (
          <p className="nv-ev-note">Loading…</p>
        ) : entries.length === 0 ? (
          <p className="nv-ev-note">No changes</p>
        ) : (
          <>
            {group("Staged", staged, "Unstage all")}
            {group("Changed", changed, "Stage all")}
          </>
        )}
      </div>
      <div className="nv-ev-commit">
        <textarea placeholder="Commit message" aria-label="Commit message" rows={2} value={message} onChange={(e) => setMessage(e.target.value)} />
        <div className="nv-ev-commit-buttons">
          <button type="button" className="nv-ev-button nv-ev-primary" disabled={busy || message.trim() === "" || staged.length === 0} onClick={() => void commit()}>
            Commit
          </button>
          <button type="button" className="nv-ev-button" disabled={busy} onClick={() => void push()}>
            Push
          </button>
        </div>
      </div>
    </div>
  );
}
