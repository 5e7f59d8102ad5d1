// The wide view over the main area: the Git overlay (a change's diff, a commit's changes, the
// branches with a dry-run checkout) or the code viewer. Escape closes it unless a dialog or menu
// is open or the key came from inside the evidence panel. Page's loop.
import { lazy, Suspense, useEffect, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { Project } from "../../protocol/projectRecords";
import type { GitBranch } from "./gitRules";
import type { Overlay } from "../../store/storeState";
import { DiffView } from "./DiffView";
import { useGitLoad } from "./GitTab";

const CodeViewer = lazy(() => import("./CodeViewer"));

type GitOverlay = Extract<Overlay, { kind: "git" }>;
interface Diff {
  diff: string;
  truncated: boolean;
  binary: boolean;
}

function ChangeDiff({ project, overlay }: { project: Project; overlay: GitOverlay }) {
  const platform = useApp((s) => s.platform);
  const epoch = useApp((s) => s.gitEpoch[project.id] ?? 0);
  const [diff, setDiff] = useState<Diff | { error: string } | null>(null);
  useEffect(() => {
    if (!platform || overlay.path === undefined) return;
    let current = true;
    setDiff(null);
    platform.git.diff(project.id, overlay.path, overlay.staged ?? false).then(
      (d) => current && setDiff(d),
      (e: unknown) => current && setDiff({ error: errorMessage(e) }),
    );
    return () => {
      current = false;
    };
  }, [platform, project.id, overlay.path, overlay.staged, overlay.pick, epoch]);
  if (overlay.path === undefined) return <p className="nv-ev-note">Pick a file from the Changes list on the right</p>;
  if (diff === null) return <p className="nv-ev-note">Loading…</p>;
  if ("error" in diff) return <p className="nv-ev-note">Could not load diff: {diff.error}</p>;
  return <DiffView project={project} {...diff} />;
}

function CommitDiff({ project, sha }: { project: Project; sha?: string }) {
  const platform = useApp((s) => s.platform);
  const [detail, setDetail] = useState<{ files: string[]; diff: string; truncated: boolean } | { error: string } | null>(null);
  useEffect(() => {
    if (!platform || !sha) return;
    let current = true;
    setDetail(null);
    platform.git.commitDetail(project.id, sha).then(
      (d) => current && setDetail(d),
      (e: unknown) => current && setDetail({ error: errorMessage(e) }),
    );
    return () => {
      current = false;
    };
  }, [platform, project.id, sha]);
  if (!sha) return <p className="nv-ev-note">Pick a commit from the History list on the right</p>;
  if (detail === null) return <p className="nv-ev-note">Loading…</p>;
  if ("error" in detail) return <p className="nv-ev-note">Could not load diff: {detail.error}</p>;
  return (
    <>
      <h4 className="nv-ev-overlay-title">{detail.files.length + " files"}</h4>
      <DiffView project={project} diff={detail.diff} truncated={detail.truncated} binary={false} />
    </>
  );
}

function Branches({ project }: { project: Project }) {
  const { store } = usePlatform();
  const platform = useApp((s) => s.platform);
  const [branches, reload] = useGitLoad<GitBranch[]>(project.id, () => platform!.git.branches(project.id), []);
  const [confirm, setConfirm] = useState<{ branch: string; conflicts: string[] } | null>(null);
  const [busy, setBusy] = useState(false);
  const toast = (t: string) => store.getState().setToast(t);
  const checkout = async (branch: string) => {
    setBusy(true);
    try {
      const answer = await store.getState().gitCheckout(project.id, branch);
      toast(answer.ok ? "Switched to " + branch : answer.message || "Could not switch");
      setConfirm(null);
      reload();
    } catch (e) {
      toast(errorMessage(e) || "Could not switch");
    } finally {
      setBusy(false);
    }
  };
  const choose = async (branch: string) => {
    if (!platform) return;
    setBusy(true);
    let dry: { ok: boolean; conflicts: string[] };
    try {
      dry = await platform.git.checkout(project.id, branch, true);
    } catch (e) {
      setBusy(false);
      toast(errorMessage(e) || "Could not switch");
      return;
    }
    setBusy(false);
    if (dry.conflicts.length > 0) setConfirm({ branch, conflicts: dry.conflicts });
    else await checkout(branch);
  };
  if (branches === null) return <p className="nv-ev-note">Loading…</p>;
  const list = (title: string, remote: boolean) => (
    <section className="nv-ev-section">
      <h5>{title}</h5>
      <ul>
        {branches
          .filter((b) => b.remote === remote)
          .map((b) => (
            <li key={b.name}>
              <button type="button" className="nv-ev-branch-row" disabled={busy || b.current} onClick={() => void choose(b.name)}>
                <span className="nv-ev-current-mark">{b.current ? "●" : ""}</span>
                <span>{b.name}</span>
                {b.upstream && <span className="nv-ev-faint">→ {b.upstream}</span>}
              </button>
            </li>
          ))}
      </ul>
    </section>
  );
  return (
    <div className="nv-ev-scroll nv-ev-branches">
      {confirm && (
        <div className="nv-ev-confirm" role="alertdialog">
          <p>Switching to {confirm.branch} may affect the changes below.</p>
          <ul>
            {confirm.conflicts.slice(0, 10).map((c) => (
              <li key={c}>
                <code>{c}</code>
              </li>
            ))}
          </ul>
          <div className="nv-buttons">
            <button type="button" className="nv-ev-button" onClick={() => setConfirm(null)}>
              Cancel
            </button>
            <button type="button" className="nv-ev-button nv-ev-primary" disabled={busy} onClick={() => void checkout(confirm.branch)}>
              Switch anyway
            </button>
          </div>
        </div>
      )}
      {list("Local", false)}
      {list("Remote", true)}
    </div>
  );
}

export function EvidenceOverlay({ project }: { project: Project }) {
  const { store } = usePlatform();
  const overlay = useApp((s) => s.overlay);
  const viewerPath = useApp((s) => s.viewerPath);
  const viewerProjectId = useApp((s) => s.viewerProjectId);
  const left = useApp((s) => s.sidebarWidth);
  const panelOpen = useApp((s) => s.panelOpen);
  const panelWidth = useApp((s) => s.panelWidth);

  useEffect(() => {
    if (overlay === null) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      const s = store.getState();
      if (s.settingsOpen || s.paletteOpen || s.inboxOpen || s.usageOpen) return;
      const from = e.target instanceof Element ? e.target : null;
      if (from?.closest("[data-slot=evidence], [role=dialog], [role=alertdialog]")) return;
      s.closeOverlay();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [overlay, store]);

  if (overlay === null) return null;
  const style = { left, right: panelOpen ? panelWidth : 32 };
  const close = (
    <button type="button" className="nv-ev-small" onClick={() => store.getState().closeOverlay()}>
      <kbd>esc</kbd> back to chat
    </button>
  );
  if (overlay.kind === "viewer") {
    const id = viewerProjectId ?? project.id;
    const viewed = id === project.id ? project : (store.getState().projects[id] ?? project);
    return (
      <section className="nv-ev-overlay" style={style} data-testid="evidence-overlay">
        <header className="nv-ev-overlay-head">
          <strong>Code</strong>
          <span className="nv-spacer" />
          {close}
        </header>
        <Suspense fallback={<p className="nv-ev-note">Loading…</p>}>
          <CodeViewer key={(viewerPath ?? "") + ":" + id} project={viewed} path={viewerPath} line={overlay.line} />
        </Suspense>
      </section>
    );
  }
  const sub = (s: GitOverlay["sub"], label: string) => (
    <button
      type="button"
      className={"nv-ev-tab" + (overlay.sub === s ? " nv-ev-active" : "")}
      onClick={() => (s === "changes" ? store.getState().openGit() : s === "history" ? store.getState().openCommit(overlay.sub === "history" ? overlay.sha ?? "" : "") : store.getState().openBranches())}
    >
      {label}
    </button>
  );
  return (
    <section className="nv-ev-overlay" style={style} data-testid="evidence-overlay">
      <header className="nv-ev-overlay-head">
        <strong>Git</strong>
        {sub("changes", "Changes")}
        {sub("history", "History")}
        {sub("branches", "Branches")}
        {overlay.sub === "changes" && overlay.path && (
          <span className="nv-ev-faint nv-ev-overlay-path">
            {overlay.path}
            {overlay.staged ? " (staged)" : ""}
          </span>
        )}
        <span className="nv-spacer" />
        {close}
      </header>
      {overlay.sub === "changes" && <ChangeDiff project={project} overlay={overlay} />}
      {overlay.sub === "history" && <CommitDiff project={project} sha={overlay.sha || undefined} />}
      {overlay.sub === "branches" && <Branches project={project} />}
    </section>
  );
}
