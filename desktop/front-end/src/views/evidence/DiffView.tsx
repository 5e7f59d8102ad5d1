// A diff, virtualised (17 px rows): file headers, hunks, added and removed lines with their marker
// in a column of its own, a band naming the file at the top, "Open in IDE" at the first visible
// line and "Show all" in the code viewer. Copying takes the code text with the markers. Page's loop.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { usePlatform } from "../../platform/context";
import { errorMessage } from "../../host/hostCallError";
import type { Project } from "../../protocol/projectRecords";
import { useRemoteOpen } from "../machines/openRemote";
import { diffRows, fileHeaderText, type DiffRow } from "./gitRules";
import { openInIde, selectedText } from "./viewerSupport";
import "./evidence.css";

const ROW = 17;
export const DIFF_CUT_TEXT = "…diff is too large; showing part of it. Open in your IDE to see the rest.";

function Line({ row }: { row: DiffRow }) {
  if (row.kind === "file") return <span className="nv-ev-diff-file">{fileHeaderText(row.text)}</span>;
  if (row.kind === "add" || row.kind === "del") {
    return (
      <>
        <span className="nv-ev-diff-marker">{row.text[0]}</span>
        <span className="nv-ev-code">{row.text.slice(1)}</span>
      </>
    );
  }
  return (
    <>
      <span className="nv-ev-diff-marker" />
      <span className="nv-ev-code">{row.kind === "context" && row.text.startsWith(" ") ? row.text.slice(1) : row.text}</span>
    </>
  );
}

export function DiffView({ project, diff, truncated, binary }: { project: Project; diff: string; truncated: boolean; binary: boolean }) {
  const { store } = usePlatform();
  const rows = useMemo(() => diffRows(diff), [diff]);
  const scroller = useRef<HTMLDivElement>(null);
  const [all, setAll] = useState(false);
  const remote = useRemoteOpen(project);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 24 });
  const items = virtualizer.getVirtualItems();
  // The first row in view (the rendered ones include the overscan above it).
  const first = rows[Math.min(rows.length - 1, Math.max(0, Math.floor((virtualizer.scrollOffset ?? 0) / ROW)))];
  const toast = (t: string) => store.getState().setToast(t);

  if (binary) return <p className="nv-ev-note">Binary file</p>;
  if (diff === "") return <p className="nv-ev-note">Select a file to see its diff</p>;

  const ide = async () => {
    const row = first ?? null;
    if (!row || row.file === null) {
      toast("Could not tell which file this line belongs to");
      return;
    }
    if (remote) return remote.open(row.file, row.line);
    try {
      await openInIde(store.getState().platform!, project.id, row.file, row.line ?? undefined);
    } catch (e) {
      toast("Could not open in IDE: " + errorMessage(e));
    }
  };
  const copy = (e: ClipboardEvent) => {
    const text = all ? rows.map((r) => r.text).join("\n") + (truncated ? "\n" + DIFF_CUT_TEXT : "") : selectedText(
          rows.map((r) => r.text),
          scroller.current,
          (i) => (rows[i]!.kind === "add" || rows[i]!.kind === "del" || (rows[i]!.kind === "context" && rows[i]!.text.startsWith(" ")) ? 1 : 0),
        );
    if (text === null) return;
    e.preventDefault();
    e.clipboardData.setData("text/plain", text);
  };
  const keys = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      setAll(true);
      const sel = window.getSelection();
      if (sel && scroller.current) sel.selectAllChildren(scroller.current);
    }
  };
  return (
    <div className="nv-ev-diff" data-testid="diff-view">
      <div className="nv-ev-band">
        <span className="nv-ev-band-file">{first?.file ?? ""}</span>
        <button type="button" className="nv-ev-small" data-tooltip={remote?.title} disabled={project.machine != null && remote === null} onClick={() => void ide()}>
          Open in IDE
        </button>
        {first?.file && (
          <button type="button" className="nv-ev-small" onClick={() => store.getState().openFile(first.file!, project.id)}>
            Show all
          </button>
        )}
      </div>
      {truncated && <p className="nv-ev-cut">{DIFF_CUT_TEXT}</p>}
      <div ref={scroller} className="nv-ev-diff-scroll" tabIndex={0} onCopy={copy} onKeyDown={keys} onMouseDown={() => setAll(false)}>
        <div style={{ height: virtualizer.getTotalSize(), position: "relative", minWidth: "100%", width: "max-content" }}>
          {items.map((item) => {
            const row = rows[item.index]!;
            return (
              <div key={item.key} data-row={item.index} className={"nv-ev-diff-row nv-ev-diff-" + row.kind} style={{ position: "absolute", top: item.start, height: ROW, left: 0, right: 0 }}>
                <Line row={row} />
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
