// The Git tab: the working tree's changes in "Staged" and "Changed" groups with stage and unstage,
// the commit message, "Commit" and "Push". Read again after every action and whenever the
// project's git state changes. Page's loop.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { Project } from "../../protocol/projectRecords";
import { visiblePath, type GitFileStatus } from "./gitRules";
import { VirtualRows } from "./VirtualRows";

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

/** Row heights of the change list, in pixels. */
const ROW_HEIGHT = 24;
const HEAD_HEIGHT = 30;

type Line = { head: "Staged" | "Changed"; count: number } | { entry: Entry };

function Row({ entry, busy, onAction }: { entry: Entry; busy: boolean; onAction(): void }) {
  const { store } = usePlatform();
  const name = entry.path.split("/").pop() ?? entry.path;
  const shown = visiblePath(entry.path);
  return (
    <div className="nv-ev-row nv-ev-change" data-path={entry.path} data-staged={entry.staged}>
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
    </div>
  );
}

/** "Staged" then "Changed", each a heading followed by its files; only the rows in view are drawn. */
const ChangeList = memo(function ChangeList({ lines, busy, stage }: { lines: Line[]; busy: boolean; stage(paths: string[], unstage: boolean): void }) {
  const group = (head: "Staged" | "Changed") => lines.flatMap((l) => ("entry" in l && l.entry.staged === (head === "Staged") ? [l.entry.path] : []));
  return (
    <VirtualRows
      className="nv-ev-scroll nv-ev-changes"
      count={lines.length}
      height={(i) => ("head" in lines[i]! ? HEAD_HEIGHT : ROW_HEIGHT)}
      rowKey={(i) => {
        const l = lines[i]!;
        return "head" in l ? "head:" + l.head : l.entry.path + ":" + String(l.entry.staged);
      }}
      row={(i) => {
        const l = lines[i]!;
        if ("entry" in l) return <Row entry={l.entry} busy={busy} onAction={() => stage([l.entry.path], l.entry.staged)} />;
        return (
          <h5 className="nv-ev-group-head" data-group={l.head}>
            <span>
              {l.head} <span className="nv-ev-faint">{l.count}</span>
            </span>
            <button type="button" className="nv-ev-small" disabled={busy} onClick={() => stage(group(l.head), l.head === "Staged")}>
              {l.head === "Staged" ? "Unstage all" : "Stage all"}
            </button>
          </h5>
        );
      }}
    />
  );
});

/**
 * The commit message and its buttons. The message lives here, so typing draws this box and nothing
 * of the change list above it.
 */
function CommitBox({ busy, canCommit, commit, push }: { busy: boolean; canCommit: boolean; commit(message: string): Promise<boolean>; push(): void }) {
  const [message, setMessage] = useState("");
  return (
    <div className="nv-ev-commit">
      <textarea placeholder="Commit message" aria-label="Commit message" rows={2} value={message} onChange={(e) => setMessage(e.target.value)} />
      <div className="nv-ev-commit-buttons">
        <button
          type="button"
          className="nv-ev-button nv-ev-primary"
          disabled={busy || message.trim() === "" || !canCommit}
          onClick={() => void commit(message).then((done) => done && setMessage(""))}
        >
          Commit
        </button>
        <button type="button" className="nv-ev-button" disabled={busy} onClick={push}>
          Push
        </button>
      </div>
    </div>
  );
}

export function GitTab({ project }: { project: Project }) {
  const { store } = usePlatform();
  const platform = useApp((s) => s.platform);
  const [entries, reload] = useGitLoad<Entry[]>(project.id, () => platform!.git.status(project.id), []);
  const [busy, setBusy] = useState(false);
  // The handlers below are handed to the memoised list; they reach the current project through here.
  const latest = useRef({ project, reload });
  latest.current = { project, reload };
  const toast = useCallback((t: string) => store.getState().setToast(t), [store]);

  const run = useCallback(
    async (work: () => Promise<void>) => {
      setBusy(true);
      try {
        await work();
      } catch (e) {
        toast(errorMessage(e));
      } finally {
        setBusy(false);
        latest.current.reload();
      }
    },
    [toast],
  );
  // Several paths go in one call; when that is refused, each goes on its own, so one name the host
  // refuses fails only itself.
  const stage = useCallback(
    (paths: string[], unstage: boolean) =>
      void run(async () => {
        const s = store.getState();
        const projectId = latest.current.project.id;
        try {
          await s.gitStage(projectId, paths, unstage);
          return;
        } catch (e) {
          if (paths.length === 1) throw e;
        }
        const failed: string[] = [];
        for (const path of paths) {
          try {
            await s.gitStage(projectId, [path], unstage);
          } catch (e) {
            failed.push(visiblePath(path) + ": " + errorMessage(e));
          }
        }
        if (failed.length > 0) toast("Could not " + (unstage ? "unstage " : "stage ") + failed.join("; "));
      }),
    [run, store, toast],
  );
  const commit = async (message: string) => {
    let done = false;
    await run(async () => {
      let answer: { ok: boolean; message?: string };
      try {
        answer = await store.getState().gitCommit(project.id, message);
      } catch (e) {
        toast(errorMessage(e) || "Commit failed");
        return;
      }
      if (answer.ok) {
        done = true;
        toast("Committed");
      } else toast(answer.message || "Commit failed");
    });
    return done;
  };
  const push = () =>
    void run(async () => {
      let answer: { ok: boolean; message?: string };
      try {
        answer = await platform!.git.push(project.id);
      } catch (e) {
        toast(errorMessage(e) || "Push failed");
        return;
      }
      toast(answer.ok ? "Pushed" : answer.message || "Push failed");
    });

  const lines = useMemo(() => {
    const staged = (entries ?? []).filter((e) => e.staged);
    const changed = (entries ?? []).filter((e) => !e.staged);
    const out: Line[] = [];
    if (staged.length > 0) out.push({ head: "Staged", count: staged.length }, ...staged.map((entry) => ({ entry })));
    if (changed.length > 0) out.push({ head: "Changed", count: changed.length }, ...changed.map((entry) => ({ entry })));
    return out;
  }, [entries]);
  const hasStaged = (entries ?? []).some((e) => e.staged);

  if (project.git?.denied) return <p className="nv-ev-note">{DENIED_TEXT}</p>;
  return (
    <div className="nv-ev-git" data-testid="git-tab">
      <div className="nv-ev-subhead">
        <span>{entries === null ? "" : entries.length === 1 ? "1 change" : entries.length + " changes"}</span>
        <button type="button" className="nv-ev-small" data-tooltip="Open in wide view" onClick={() => store.getState().openGit()}>
          Expand
        </button>
      </div>
      {entries === null ? (
        <p className="nv-ev-note nv-ev-scroll">Loading…</p>
      ) : entries.length === 0 ? (
        <p className="nv-ev-note nv-ev-scroll">No changes</p>
      ) : (
        <ChangeList lines={lines} busy={busy} stage={stage} />
      )}
      <CommitBox busy={busy} canCommit={hasStaged} commit={commit} push={push} />
    </div>
  );
}
