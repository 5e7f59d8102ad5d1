// Tool calls in the stream: the tool card (live output tail, a clipped result that expands, the
// subagent's steps), and the rows of the tools that propose a project or a worktree session or ask
// another project. Host text is shown as text. Page's loop.
import { useLayoutEffect, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { useApp, usePlatform } from "../../platform/context";
import { storedToItems } from "../../store/timelineReducer";
import { isSubagentTool } from "../../store/timelineActions";
import type { ItemOf } from "../../store/timelineItems";
import type { SessionSummary } from "../../store/sessionSummary";
import type { RowContext } from "./rowContext";
import { InlineAppView } from "../apps/InlineAppView";
import { clipResult, liveTail } from "./toolText";

function SubagentSteps({ ctx, callId, renderRow }: { ctx: RowContext; callId: string; renderRow: RowRenderer }) {
  const { store } = usePlatform();
  const steps = useApp((s) => s.subagentSteps[ctx.sessionId]?.[callId]);
  const open = steps?.open ?? false;
  const items = steps ? storedToItems(steps.rows) : [];
  return (
    <div className="nv-subagent">
      <button type="button" className="nv-subagent-toggle" aria-expanded={open} onClick={() => store.getState().toggleSubagentSteps(ctx.sessionId, callId)}>
        <span className="nv-caret">{open ? "▾" : "▸"}</span> Subagent's steps
      </button>
      {steps?.open && (
        <div className="nv-subagent-body">
          {items.map((item, i) => (
            <div key={item.seq + "@" + i} className="nv-subagent-row">
              {renderRow(item, { ...ctx, nested: true })}
            </div>
          ))}
          {steps.loading && <p className="nv-hint">Loading the steps…</p>}
          {steps.error !== null && (
            <p className="nv-error">
              Could not load the steps — {steps.error}{" "}
              <button type="button" className="nv-link-button" onClick={() => void store.getState().loadMoreSubagentSteps(ctx.sessionId, callId)}>
                Try again
              </button>
            </p>
          )}
          {!steps.loading && steps.error === null && steps.rows.length === 0 && (
            <p className="nv-hint">No steps were recorded for this agent. One that ran before Norvanta kept them left only its report.</p>
          )}
          {steps.more && !steps.loading && (
            <button type="button" className="nv-link-button" onClick={() => void store.getState().loadMoreSubagentSteps(ctx.sessionId, callId)}>
              Show more steps
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export type RowRenderer = (item: import("../../store/timelineItems").TimelineItem, ctx: RowContext) => React.ReactNode;

function ToolCard({ item, ctx, renderRow }: { item: ItemOf<"tool">; ctx: RowContext; renderRow: RowRenderer }) {
  const [open, setOpen] = useState(false);
  const [heightClips, setHeightClips] = useState(false);
  const pre = useRef<HTMLPreElement>(null);
  const result = item.result !== undefined ? clipResult(item.result) : null;
  useLayoutEffect(() => {
    const el = pre.current;
    setHeightClips(!open && el !== null && el.scrollHeight > el.clientHeight + 1);
  }, [open, result?.shown]);
  const expandable = result !== null && (result.hidden > 0 || heightClips);
  return (
    <div className={"nv-tool" + (item.ok === false ? " nv-tool-failed" : "")} data-testid="tool-card">
      <button type="button" className="nv-tool-toggle" aria-expanded={open} onClick={() => setOpen(!open)} disabled={!expandable && !open}>
        <span className="nv-tool-name">{item.tool}</span>
        {item.title && item.title !== item.tool && <span className="nv-tool-title">{item.title}</span>}
        {item.ok === false && <span className="nv-failed">Failed</span>}
        {result === null && <span className="nv-tool-running" aria-hidden />}
      </button>
      {result === null && item.live && <pre className="nv-tool-live">{liveTail(item.live)}</pre>}
      {result !== null && result.shown !== "" && (
        <>
          <pre ref={pre} className={"nv-tool-result" + (open ? "" : " nv-clipped")}>{open ? item.result!.replace(/\s+$/, "") : result.shown}</pre>
          {!open && expandable && (
            <button type="button" className="nv-more" onClick={() => setOpen(true)}>
              {result.hidden > 0 ? result.hidden + " more lines" : "Show all"}
            </button>
          )}
        </>
      )}
      {isSubagentTool(item) && item.callId && <SubagentSteps ctx={ctx} callId={item.callId} renderRow={renderRow} />}
    </div>
  );
}

function ProposeProject({ item }: { item: ItemOf<"tool"> }) {
  return (
    <div className="nv-tool-note" data-testid="propose-project">
      <span className="nv-glyph">↙</span> <strong>Add project</strong> at the bottom of the sidebar
      {item.title && item.title !== item.tool ? " — " + item.title : ""}
    </div>
  );
}

function ProposeWorktree({ item }: { item: ItemOf<"tool"> }) {
  const named = item.title && item.title !== item.tool;
  return (
    <div className="nv-tool-note" data-testid="propose-worktree">
      <span className="nv-glyph">↖</span> {named ? "Branch " + item.title + " proposed" : "A worktree session was proposed"}
      {" — the "}
      <kbd>+</kbd>
      {" button on this project opens the prefilled dialog"}
    </div>
  );
}

/** The session an ask_project call reached: named in its result, else the latest this one asked there. */
function askedSession(item: ItemOf<"tool">, ctx: RowContext, sessions: Record<string, SessionSummary>, projectId: string | null): SessionSummary | null {
  const named = item.result ? /\[([^\]\s]+)\] in /.exec(item.result) : null;
  if (named && sessions[named[1]]) return sessions[named[1]];
  let best: SessionSummary | null = null;
  for (const s of Object.values(sessions)) {
    if (s.askedBy !== ctx.sessionId || (projectId !== null && s.projectId !== projectId)) continue;
    // Prefer a session that is still busy, then the latest one.
    const rank = (x: SessionSummary) => (x.state === "idle" ? 0 : 1);
    if (!best || rank(s) > rank(best) || (rank(s) === rank(best) && s.lastSeq >= best.lastSeq)) best = s;
  }
  return best;
}

function AskProject({ item, ctx }: { item: ItemOf<"tool">; ctx: RowContext }) {
  const { store } = usePlatform();
  const [open, setOpen] = useState(false);
  const project = useApp((s) => Object.values(s.projects).find((p) => p.name === item.title) ?? null);
  // Of the session asked, only what the row draws: that session is the one answering, so its
  // summary changes at each delta while the row stands still.
  const asked = useApp(
    useShallow((s) => {
      const found = askedSession(item, ctx, s.sessions, project?.id ?? null);
      return found ? { id: found.id, state: found.state } : null;
    }),
  );
  const status =
    item.result === undefined
      ? asked?.state === "waiting_approval" ? "waiting for approval there"
        : asked?.state === "waiting_input" ? "waiting for an answer there"
        : "working…"
      : item.result.includes(" is still working on it in ") ? "still working"
      : item.ok === false ? "did not finish"
      : "answered";
  return (
    <div className="nv-ask-project" data-testid="ask-project">
      <div className="nv-ask-head">
        <span className="nv-glyph">↗</span> Asked <strong>{project?.name ?? "another project"}</strong> · <span className="nv-ask-status">{status}</span>
        {asked && !ctx.nested && (
          <button type="button" className="nv-link-button" onClick={() => store.getState().focusSession(asked.id)}>
            Open session →
          </button>
        )}
        {item.result !== undefined && (
          <button type="button" className="nv-link-button" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? "▾" : "▸"}
          </button>
        )}
      </div>
      {open && item.result !== undefined && <pre className="nv-ask-result">{item.result}</pre>}
    </div>
  );
}

export function ToolRow({ item, ctx, renderRow }: { item: ItemOf<"tool">; ctx: RowContext; renderRow: RowRenderer }) {
  const bare = item.tool.includes("__") ? item.tool.slice(item.tool.lastIndexOf("__") + 2) : item.tool;
  if (item.tool.endsWith("propose_project")) return <ProposeProject item={item} />;
  if (item.tool.endsWith("propose_worktree_session")) return <ProposeWorktree item={item} />;
  if (bare === "ask_project") return <AskProject item={item} ctx={ctx} />;
  return (
    <>
      <ToolCard item={item} ctx={ctx} renderRow={renderRow} />
      {!ctx.nested && item.callId && <InlineApp sessionId={ctx.sessionId} callId={item.callId} />}
    </>
  );
}

/** The app view a tool call opened, drawn under its card. */
function InlineApp({ sessionId, callId }: { sessionId: string; callId: string }) {
  const view = useApp((s) => s.inlineViews[sessionId]?.[callId]);
  return view ? <InlineAppView sessionId={sessionId} view={view} /> : null;
}
