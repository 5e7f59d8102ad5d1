// One row of the conversation per timeline item: user messages, answers and reasoning in Markdown,
// approval log lines, marks and notices, images and tool cards. Host text is always data: it is
// rendered as text or through the Markdown renderer, never as HTML. Runs on the page's loop.
import { useState } from "react";
import { useApp, usePlatform } from "../../app/context";
import { isSubagentTool } from "../../store/timelineActions";
import type { ItemOf, TimelineItem } from "../../store/timelineItems";
import { Markdown } from "./Markdown";
import { clipResult, liveTail } from "./toolText";

export interface RowContext {
  sessionId: string;
  root: string | null;
  projectId: string | null;
}

function SubagentSteps({ ctx, callId }: { ctx: RowContext; callId: string }) {
  const { store } = usePlatform();
  const steps = useApp((s) => s.subagentSteps[ctx.sessionId]?.[callId]);
  return (
    <div className="nv-subagent">
      <button type="button" onClick={() => store.getState().toggleSubagentSteps(ctx.sessionId, callId)}>
        Subagent's steps
      </button>
      {steps?.open && (
        <div>
          {steps.loading && <p>Loading the steps…</p>}
          {steps.error !== null && (
            <p>
              Could not load the steps — {steps.error}{" "}
              <button type="button" onClick={() => void store.getState().loadMoreSubagentSteps(ctx.sessionId, callId)}>
                Try again
              </button>
            </p>
          )}
          {!steps.loading && steps.error === null && steps.rows.length === 0 && (
            <p>No steps were recorded for this agent. One that ran before Norvanta kept them left only its report.</p>
          )}
          <ul>
            {steps.rows.map((r) => (
              <li key={r.seq}>{"text" in r && typeof (r as { text?: unknown }).text === "string" ? (r as { text: string }).text : r.kind}</li>
            ))}
          </ul>
          {steps.more && (
            <button type="button" onClick={() => void store.getState().loadMoreSubagentSteps(ctx.sessionId, callId)}>
              Show more steps
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function ToolCard({ item, ctx }: { item: ItemOf<"tool">; ctx: RowContext }) {
  const [open, setOpen] = useState(false);
  const result = item.result !== undefined ? clipResult(item.result) : null;
  return (
    <div className="nv-tool" data-testid="tool-card">
      <button type="button" className="nv-tool-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <strong>{item.tool}</strong> {item.title !== item.tool && <span>{item.title}</span>}
        {item.ok === false && <span className="nv-failed"> Failed</span>}
      </button>
      {result === null && item.live && <pre className="nv-tool-live">{liveTail(item.live)}</pre>}
      {result !== null && (
        <>
          <pre className={"nv-tool-result" + (open ? "" : " nv-clipped")}>{open ? item.result!.replace(/\s+$/, "") : result.shown}</pre>
          {!open && result.hidden > 0 && (
            <button type="button" className="nv-more" onClick={() => setOpen(true)}>
              {result.hidden} more lines
            </button>
          )}
        </>
      )}
      {isSubagentTool(item) && item.callId && <SubagentSteps ctx={ctx} callId={item.callId} />}
    </div>
  );
}

function UserRow({ item }: { item: ItemOf<"user"> }) {
  const origin = item.from ? item.from.name + " ⤷" : item.fromApp ? item.fromApp.name + " app ⤷" : null;
  return (
    <div className={"nv-user" + (item.pending ? " nv-pending" : "")} data-testid="user-row">
      {origin && <div className="nv-origin">{origin}</div>}
      {item.attachments && item.attachments.length > 0 && (
        <div className="nv-attachments">
          {item.attachments.map((a) => (
            <span key={a.path} className="nv-chip">
              {a.kind === "image" ? "IMG" : "DOC"} {a.name}
            </span>
          ))}
        </div>
      )}
      <div className="nv-user-text">{item.text}</div>
    </div>
  );
}

function MarkRow({ item }: { item: ItemOf<"mark"> }) {
  const [open, setOpen] = useState(false);
  const n = item.notice;
  if (!n) return <div className="nv-mark-row" role="separator"><span>{item.text}</span></div>;
  const audience = n.audience === "you" ? "for you" : "for Norvanta";
  const more = (n.items && n.items.length > 0) || n.hint || n.original;
  return (
    <div className="nv-notice">
      <button type="button" disabled={!more} onClick={() => setOpen(!open)}>
        {n.head} · {audience} — {n.summary ?? n.body}
      </button>
      {open && (
        <div>
          {n.items && <ul>{n.items.map((x, i) => <li key={i}>{x}</li>)}</ul>}
          {n.hint && <p>{n.hint}</p>}
          {n.original && <p>{n.from}'s words: {n.original}</p>}
        </div>
      )}
    </div>
  );
}

function ImageRow({ item }: { item: ItemOf<"image"> }) {
  const [broken, setBroken] = useState(false);
  const safeMime = /^image\/(png|jpeg|gif|webp)$/.test(item.mime);
  if (!safeMime || broken || !item.data) {
    return (
      <div className="nv-image-missing">
        The image could not be displayed{item.note ? " — " + item.note : ""} {item.path ?? ""}
      </div>
    );
  }
  return <img className="nv-image" alt={item.path ?? ""} src={"data:" + item.mime + ";base64," + item.data} onError={() => setBroken(true)} />;
}

export function Row({ item, ctx }: { item: TimelineItem; ctx: RowContext }) {
  switch (item.kind) {
    case "user":
      return <UserRow item={item} />;
    case "assistant":
      return <div className="nv-assistant" data-testid="assistant-row"><Markdown text={item.text} root={ctx.root} projectId={ctx.projectId} /></div>;
    case "reasoning":
      return <div className="nv-reasoning"><Markdown text={item.text} root={ctx.root} projectId={ctx.projectId} muted /></div>;
    case "approval":
      if (!item.decision) return null;
      return <div className="nv-approval-log">{item.decision === "deny" ? "Denied" : "Allowed"} · {item.summary}</div>;
    case "mark":
      return <MarkRow item={item} />;
    case "image":
      return <ImageRow item={item} />;
    case "tool":
      return <ToolCard item={item} ctx={ctx} />;
    default:
      return null;
  }
}
