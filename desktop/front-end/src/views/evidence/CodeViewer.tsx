// The code viewer over the main area (loaded on first use): one project file, numbered and
// virtualised (18 px rows), images previewed, search in file, a pending line jump, "Open in IDE" (or the editor's remote open),
// and a search of the project by name when the path does not open. Page's loop.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { shortcutLabel } from "../../platform/desktop";
import { errorMessage } from "../../host/hostCallError";
import type { Project } from "../../protocol/projectRecords";
import { openInVsCodeLabel, useRemoteOpen } from "../machines/openRemote";
import { fallbackCandidates, matchingLines } from "./viewerRules";
import { openInIde, selectedText } from "./viewerSupport";
import "./evidence.css";

const ROW = 18;
export const FILE_CUT_TEXT = "…file is large; showing part of it. Open in your IDE to see the rest.";

interface Read {
  text: string;
  truncated: boolean;
  binary: boolean;
  bytes: number;
  image?: { mime: string; data: string };
  previewError?: string;
}

type State = { kind: "loading" } | { kind: "file"; read: Read } | { kind: "choose"; name: string; paths: string[] } | { kind: "failed"; message: string };

/** `line` is the pending jump of a file link, made once the file is loaded. */
export default function CodeViewer({ project, path, line }: { project: Project; path: string | null; line?: number }) {
  const { store, desktop } = usePlatform();
  const platform = useApp((s) => s.platform);
  const [state, setState] = useState<State>({ kind: "loading" });
  const [jump, setJump] = useState<number | undefined>(line);
  const tried = useRef(new Set<string>());
  const remote = useRemoteOpen(project);
  // Read by the name search below, which must not restart when the jump is used up.
  const pendingJump = useRef(jump);
  pendingJump.current = jump;

  useEffect(() => {
    if (!platform || path === null) return;
    let current = true;
    setState({ kind: "loading" });
    tried.current.add(path);
    platform.fs.readFile(project.id, path).then(
      (read) => current && setState({ kind: "file", read }),
      async (e: unknown) => {
        const message = errorMessage(e);
        const name = path.split("/").pop() ?? path;
        const found = await platform.fs.search(project.id, name, 20).catch(() => []);
        if (!current) return;
        const paths = fallbackCandidates(path, found.map((f) => f.path)).filter((p) => !tried.current.has(p));
        if (paths.length === 1) store.getState().openFile(paths[0]!, project.id, pendingJump.current);
        else if (paths.length > 1) setState({ kind: "choose", name: path, paths: paths.slice(0, 8) });
        else {
          setState({ kind: "failed", message });
          store.getState().setToast("Could not open this file — " + message);
        }
      },
    );
    return () => {
      current = false;
    };
  }, [platform, project.id, path, store]);

  if (path === null) {
    return (
      <div className="nv-ev-empty">
        <p>Select a file</p>
        <p className="nv-ev-faint">
          <kbd>{shortcutLabel(desktop.shortcutKeys, "mod", "⇧", "3")}</kbd> pick a file in the tree to open it here
        </p>
      </div>
    );
  }
  const ide = async () => {
    try {
      await openInIde(platform!, project.id, path);
    } catch (e) {
      store.getState().setToast("Could not open in IDE: " + errorMessage(e));
    }
  };
  const head = (
    <div className="nv-ev-band">
      <span className="nv-ev-band-file" data-tooltip={path}>
        {path}
      </span>
      {state.kind === "file" && <span className="nv-ev-faint">{Math.max(1, Math.round(state.read.bytes / 1024))}KB</span>}
      {!project.machine && (
        <button type="button" className="nv-ev-small" onClick={() => void ide()}>
          Open in IDE
        </button>
      )}
      {remote && (
        <button type="button" className="nv-ev-small" data-tooltip={remote.title} onClick={() => void remote.open(path)}>
          {openInVsCodeLabel}
        </button>
      )}
    </div>
  );
  if (state.kind === "loading") return <div className="nv-ev-viewer">{head}<p className="nv-ev-note">Loading…</p></div>;
  if (state.kind === "failed") return <div className="nv-ev-viewer">{head}<p className="nv-ev-note">Could not open this file — {state.message}</p></div>;
  if (state.kind === "choose") {
    return (
      <div className="nv-ev-viewer">
        {head}
        <div className="nv-ev-choose">
          <p>Files ending in {state.name} — did you mean:</p>
          {state.paths.map((p) => (
            <button key={p} type="button" className="nv-ev-small" onClick={() => store.getState().openFile(p, project.id, jump)}>
              {p}
            </button>
          ))}
        </div>
      </div>
    );
  }
  return (
    <div className="nv-ev-viewer" data-testid="code-viewer">
      {head}
      <FileBody read={state.read} jump={jump} onJumped={() => setJump(undefined)} />
    </div>
  );
}

function FileBody({ read, jump, onJumped }: { read: Read; jump?: number; onJumped(): void }) {
  const svg = read.image?.mime === "image/svg+xml";
  const [asText, setAsText] = useState(false);
  if (read.image && !(svg && asText)) {
    return (
      <div className="nv-ev-image">
        {svg && (
          <div className="nv-ev-toggle">
            <button type="button" className="nv-ev-small" onClick={() => setAsText(true)}>
              Text
            </button>
          </div>
        )}
        <img alt="" src={`data:${read.image.mime};base64,${read.image.data}`} />
        <span className="nv-ev-faint">{Math.max(1, Math.round(read.bytes / 1024))} KB</span>
      </div>
    );
  }
  if (read.binary) return <p className="nv-ev-note">{read.previewError ?? `Binary file (${Math.round(read.bytes / 1024)}KB)`}</p>;
  return (
    <>
      {svg && (
        <div className="nv-ev-toggle">
          <button type="button" className="nv-ev-small" onClick={() => setAsText(false)}>
            Preview
          </button>
        </div>
      )}
      <TextBody text={read.text} truncated={read.truncated} jump={jump} onJumped={onJumped} />
    </>
  );
}

function TextBody({ text, truncated, jump, onJumped }: { text: string; truncated: boolean; jump?: number; onJumped(): void }) {
  const lines = useMemo(() => {
    const l = text.split("\n");
    if (l.length > 1 && l[l.length - 1] === "") l.pop();
    return l;
  }, [text]);
  const scroller = useRef<HTMLDivElement>(null);
  const [query, setQuery] = useState("");
  const [at, setAt] = useState<number | null>(null);
  const [all, setAll] = useState(false);
  const [marked, setMarked] = useState<number | null>(null);
  const matches = useMemo(() => matchingLines(lines, query), [lines, query]);
  const matchSet = useMemo(() => new Set(matches), [matches]);
  const widest = useMemo(() => lines.reduce((m, l) => Math.max(m, l.length), 0), [lines]);
  const virtualizer = useVirtualizer({ count: lines.length + (truncated ? 1 : 0), getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 30 });
  useEffect(() => {
    if (jump === undefined || lines.length === 0) return;
    const i = Math.min(lines.length, Math.max(1, jump)) - 1;
    virtualizer.scrollToIndex(i, { align: "center" });
    setMarked(i);
    onJumped();
  }, [jump, lines.length, virtualizer, onJumped]);
  useEffect(() => setAt(null), [query]);
  const step = (back: boolean) => {
    if (matches.length === 0) return;
    const next = at === null ? (back ? matches.length - 1 : 0) : (at + (back ? matches.length - 1 : 1)) % matches.length;
    setAt(next);
    virtualizer.scrollToIndex(matches[next]!, { align: "center" });
  };
  const copy = (e: ClipboardEvent) => {
    const t = all ? lines.join("\n") + (truncated ? "\n" + FILE_CUT_TEXT : "") : selectedText(lines, scroller.current);
    if (t === null) return;
    e.preventDefault();
    e.clipboardData.setData("text/plain", t);
  };
  const keys = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      setAll(true);
      if (scroller.current) window.getSelection()?.selectAllChildren(scroller.current);
    }
  };
  const numberWidth = String(lines.length).length + 1;
  return (
    <>
      <div className="nv-ev-search">
        <input
          type="search"
          placeholder="Search in file"
          aria-label="Search in file"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              step(e.shiftKey);
            }
          }}
        />
        {query !== "" && <span className="nv-ev-faint">{at !== null ? at + 1 + "/" + matches.length : matches.length + " lines"}</span>}
      </div>
      <div ref={scroller} className="nv-ev-code-scroll" tabIndex={0} onCopy={copy} onKeyDown={keys} onMouseDown={() => setAll(false)}>
        <div style={{ height: virtualizer.getTotalSize(), position: "relative", width: `calc(${widest + numberWidth + 3}ch + 1rem)`, minWidth: "100%" }}>
          {virtualizer.getVirtualItems().map((item) => {
            if (item.index === lines.length) {
              return (
                <div key={item.key} className="nv-ev-cut" style={{ position: "absolute", top: item.start, height: ROW }}>
                  {FILE_CUT_TEXT}
                </div>
              );
            }
            const cls = "nv-ev-code-row" + (matchSet.has(item.index) ? " nv-ev-match" : "") + (marked === item.index || (at !== null && matches[at] === item.index) ? " nv-ev-current" : "");
            return (
              <div key={item.key} data-row={item.index} className={cls} style={{ position: "absolute", top: item.start, height: ROW, left: 0, right: 0 }}>
                <span className="nv-ev-lineno" style={{ width: numberWidth + "ch" }}>
                  {item.index + 1}
                </span>
                <span className="nv-ev-code">{lines[item.index]}</span>
              </div>
            );
          })}
        </div>
      </div>
    </>
  );
}
