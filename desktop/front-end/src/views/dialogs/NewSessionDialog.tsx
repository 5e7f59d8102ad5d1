// The new-session dialog: the agent tool (with detection), a past conversation to load, the warning
// about sessions already working in the folder, and the git worktree options with the project's
// worktree setup. Confirming saves a changed setup, then creates the session. Runs on the page's loop.
import { useEffect, useMemo, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { AgentTool } from "../../protocol/toolRecords";
import { Modal } from "../layout/Modal";
import { DialogTitle, dialogBox } from "./Modal";
import { asMs, copyWarnBytes, formatAge, formatSize, parseCopyFiles, sameSetup, toolProblem, toolReady } from "./dialogRules";

interface Past {
  externalId: string;
  title: string;
  updatedAt: number;
  branch: string | null;
  importedAs: string | null;
}

type PastState = { phase: "loading" } | { phase: "failed"; reason: string } | { phase: "ready"; list: Past[] };

export function NewSessionDialog({ projectId }: { projectId: string }) {
  const { store, host } = usePlatform();
  const project = useApp((s) => s.projects[projectId]);
  const storeTools = useApp((s) => s.tools);
  const machineName = useApp((s) => (project?.machine ? (s.machines[project.machine]?.name ?? project.machine) : null));
  const running = useApp((s) => Object.values(s.sessions).filter((x) => x.projectId === projectId).length);
  const initialWorktree = useApp((s) => s.newSessionWorktree);
  const initialBranch = useApp((s) => s.newSessionBranch);
  const [tools, setTools] = useState<AgentTool[]>(storeTools);
  const [tool, setTool] = useState(() => project?.defaultTool ?? storeTools[0]?.name ?? "");
  const replaced = useRef(false);
  const [past, setPast] = useState<PastState>({ phase: "loading" });
  const [chosen, setChosen] = useState<string | null>(null);
  const [worktree, setWorktree] = useState(initialWorktree);
  const [branch, setBranch] = useState(initialBranch);
  const [base, setBase] = useState(project?.worktreeManager?.baseBranch ?? project?.git?.branch ?? "");
  const [branches, setBranches] = useState<string[]>([]);
  const saved = project?.worktreeSetup ?? null;
  const [editing, setEditing] = useState(saved === null);
  const [command, setCommand] = useState(saved?.command ?? "");
  const [copyText, setCopyText] = useState(saved?.copyFiles.join(", ") ?? "");
  const [ignored, setIgnored] = useState<{ path: string; bytes: number | null }[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const close = () => store.getState().openNewSession(null);
  const isGit = project?.git?.isRepo === true;

  useEffect(() => {
    let live = true;
    host.agents.detect(project?.machine ?? undefined).then(
      (found) => {
        if (!live) return;
        setTools(found);
        if (!replaced.current) {
          replaced.current = true;
          setTool((current) => {
            const t = found.find((x) => x.name === current);
            if (t && toolReady(t)) return current;
            return found.find(toolReady)?.name ?? current;
          });
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [host, project?.machine]);

  useEffect(() => {
    if (!tool) return;
    let live = true;
    setPast({ phase: "loading" });
    setChosen(null);
    host.agents.listExternalSessions(projectId, tool, 30).then(
      (answer) => {
        if (!live) return;
        if (!answer.supported) setPast({ phase: "failed", reason: answer.reason ?? "Could not list past conversations" });
        else setPast({ phase: "ready", list: answer.sessions.map((x) => ({ ...x, branch: x.branch ?? null, importedAs: x.importedAs ?? null })) });
      },
      (e: unknown) => live && setPast({ phase: "failed", reason: errorMessage(e) || "Could not list past conversations" }),
    );
    return () => {
      live = false;
    };
  }, [host, projectId, tool]);

  useEffect(() => {
    if (!worktree || !isGit) return;
    let live = true;
    host.git.branches(projectId).then((list) => live && setBranches(list.filter((b) => !b.remote).map((b) => b.name)), () => {});
    return () => {
      live = false;
    };
  }, [host, projectId, worktree, isGit]);

  useEffect(() => {
    if (!worktree || !editing || !isGit) return;
    let live = true;
    host.git.ignoredEntries(projectId).then((list) => live && setIgnored(list), () => {});
    return () => {
      live = false;
    };
  }, [host, projectId, worktree, editing, isGit]);

  const selectable = useMemo(
    () => ["new", ...(past.phase === "ready" ? past.list.filter((p) => !p.importedAs).map((p) => p.externalId) : [])],
    [past],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      e.preventDefault();
      const at = selectable.indexOf(chosen ?? "new");
      const next = Math.min(selectable.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)));
      setChosen(selectable[next] === "new" ? null : selectable[next]!);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selectable, chosen]);

  useEffect(() => {
    listRef.current?.querySelector("[aria-selected='true']")?.scrollIntoView({ block: "nearest" });
  }, [chosen]);

  if (!project) return null;
  const current = tools.find((t) => t.name === tool);
  const problem = current ? toolProblem(current) : null;
  const copyFiles = parseCopyFiles(copyText);
  const chosenBytes = ignored.filter((e) => copyFiles.includes(e.path)).reduce((n, e) => n + (e.bytes ?? 0), 0);
  const toggleCopy = (path: string) => {
    const next = copyFiles.includes(path) ? copyFiles.filter((p) => p !== path) : [...copyFiles, path];
    setCopyText(next.join(", "));
  };

  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      const s = store.getState();
      if (worktree && isGit && editing && !sameSetup(saved, { command, copyFiles })) {
        await s.saveWorktreeSetup(projectId, { command: command.trim(), copyFiles });
      }
      await s.createSession(projectId, {
        tool,
        ...(chosen !== null ? { resumeExternalId: chosen, importHistory: true } : {}),
        ...(worktree && isGit
          ? { worktree: true, ...(branch.trim() ? { worktreeBranch: branch.trim() } : {}), ...(base.trim() ? { worktreeBase: base.trim() } : {}) }
          : {}),
      });
      close();
    } catch (e) {
      setError(errorMessage(e));
      setBusy(false);
    }
  };

  const jump = (sessionId: string) => {
    store.getState().focusSession(sessionId);
    close();
  };

  return (
    <Modal label="New session" onClose={close} className={dialogBox(true)} backdropTestId="dialog-backdrop">
      <DialogTitle title="New session" sub={project.name} machine={machineName} />
      <div className="nv-tool-row" role="radiogroup" aria-label="Agent">
        {tools.map((t) => (
          <button
            key={t.name}
            type="button"
            role="radio"
            aria-checked={t.name === tool}
            className={"nv-tool-choice" + (toolReady(t) ? "" : " nv-dim")}
            onClick={() => setTool(t.name)}
          >
            <span className="nv-tool-mark">{t.mark}</span>
            {t.label}
          </button>
        ))}
      </div>
      {problem && <p className="nv-error">{problem}</p>}
      <ul className="nv-past" ref={listRef} role="listbox" aria-label="Past conversations">
        <li role="option" aria-selected={chosen === null} className="nv-past-row" onClick={() => setChosen(null)}>
          Start a new conversation
        </li>
        {past.phase === "loading" && <li className="nv-past-note">Looking for past conversations…</li>}
        {past.phase === "failed" && <li className="nv-past-note">Could not load past conversations — {past.reason}</li>}
        {past.phase === "ready" && past.list.length === 0 && <li className="nv-past-note">No past conversations in this folder.</li>}
        {past.phase === "ready" &&
          past.list.map((p) => (
            <li
              key={p.externalId}
              role="option"
              aria-selected={chosen === p.externalId}
              className={"nv-past-row" + (p.importedAs ? " nv-imported" : "")}
              onClick={() => (p.importedAs ? jump(p.importedAs) : setChosen(p.externalId))}
            >
              <span className="nv-past-title">{p.title}</span>
              <span className="nv-faint">last {formatAge(asMs(p.updatedAt), Date.now())}</span>
              {p.branch && <span className="nv-pill">{p.branch}</span>}
              {p.importedAs && <span className="nv-faint">Already open · click to jump</span>}
            </li>
          ))}
      </ul>
      {running > 0 && <p className="nv-warning">{running} sessions are already running in this directory. Editing the same files can lose changes.</p>}
      {isGit && (
        <label className="nv-check">
          <input type="checkbox" checked={worktree} onChange={(e) => setWorktree(e.target.checked)} />
          <span>
            Run in a git worktree<span className="nv-faint"> — own branch and directory, can’t touch the others’ files</span>
          </span>
        </label>
      )}
      {isGit && worktree && (
        <div className="nv-fields">
          <label className="nv-field">
            <span>Branch</span>
            <input value={branch} placeholder="feature/…" onChange={(e) => setBranch(e.target.value)} aria-label="Branch" />
            <small>blank = norvanta/&lt;session id&gt;</small>
          </label>
          <label className="nv-field">
            <span>From</span>
            <input value={base} list="nv-base-branches" onChange={(e) => setBase(e.target.value)} aria-label="From" />
            <small>the new branch forks from here</small>
            <datalist id="nv-base-branches">
              {branches.map((b) => (
                <option key={b} value={b} />
              ))}
            </datalist>
          </label>
          {editing ? (
            <>
              <label className="nv-field">
                <span>Setup command</span>
                <input value={command} placeholder="pnpm install" onChange={(e) => setCommand(e.target.value)} aria-label="Setup command" />
                <small>runs once, in the new worktree</small>
              </label>
              <label className="nv-field">
                <span>Copy from the project</span>
                <input value={copyText} placeholder=".env.local" onChange={(e) => setCopyText(e.target.value)} aria-label="Copy from the project" />
                <small>comma-separated</small>
              </label>
              {ignored.length > 0 && (
                <div className="nv-chips" aria-label="Ignored entries">
                  {ignored.map((e) => (
                    <button key={e.path} type="button" aria-pressed={copyFiles.includes(e.path)} className="nv-chip-toggle" onClick={() => toggleCopy(e.path)}>
                      {e.path}
                      {e.bytes !== null && <span className="nv-faint"> {formatSize(e.bytes)}</span>}
                    </button>
                  ))}
                </div>
              )}
              {copyFiles.length > 0 && (
                <p className="nv-hint" data-testid="copy-total">
                  {copyFiles.length} to copy{chosenBytes > 0 ? " · ~" + formatSize(chosenBytes) : ""}
                  {chosenBytes > copyWarnBytes ? " — every worktree pays this again" : ""}
                </p>
              )}
            </>
          ) : (
            <p className="nv-hint" data-testid="setup-summary">
              setup: {saved?.command ? saved.command : "(none)"}
              {saved && saved.copyFiles.length > 0 ? " · copies: " + saved.copyFiles.join(", ") : ""}
              <button type="button" className="nv-link" onClick={() => setEditing(true)}>
                Edit worktree setup
              </button>
            </p>
          )}
        </div>
      )}
      {error && <p className="nv-error" role="alert">{error}</p>}
      <div className="nv-buttons">
        <button type="button" onClick={close}>
          Cancel
        </button>
        <button type="button" className="nv-primary" disabled={busy || problem !== null || !tool} onClick={() => void confirm()}>
          {chosen !== null ? (busy ? "Loading…" : "Load") : busy ? "Starting…" : "Start"}
        </button>
      </div>
    </Modal>
  );
}
