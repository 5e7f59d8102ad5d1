// One row of the conversation per timeline item: user messages, answers and reasoning in Markdown,
// approval log lines, marks and notices, images and tool calls. Host text is always data: it is
// rendered as text or through the Markdown renderer, never as HTML. Runs on the page's loop.
import { memo, useEffect, useState, type ReactNode } from "react";
import type { ItemOf, TimelineItem } from "../../store/timelineItems";
import { HostImage, drawableMime } from "./HostImage";
import { Markdown } from "./Markdown";
import type { RowContext } from "./rowContext";
import { ToolRow } from "./ToolRows";
import { useLayer } from "../layout/layers";

export type { RowContext } from "./rowContext";

/** The origin line of a message another session or an app sent here. */
export function originOf(item: ItemOf<"user">): string | null {
  return item.from ? item.from.name + " ⤷" : item.fromApp ? item.fromApp.name + " app ⤷" : null;
}

function UserRow({ item, ctx }: { item: ItemOf<"user">; ctx: RowContext }) {
  const origin = originOf(item);
  return (
    <div className={"nv-user" + (item.pending ? " nv-pending" : "")} data-testid="user-row">
      {origin && <div className="nv-origin">{origin}</div>}
      {item.attachments && item.attachments.length > 0 && (
        <div className="nv-attachments">
          {item.attachments.map((a, i) =>
            a.kind === "image" ? (
              <span key={a.path + i} className="nv-thumb" data-tooltip={a.name}>
                <HostImage sessionId={ctx.sessionId} path={a.path} alt={a.name} className="nv-thumb-img" />
              </span>
            ) : (
              <span key={a.path + i} className="nv-chip" data-tooltip={a.path}>
                {a.name}
              </span>
            ),
          )}
        </div>
      )}
      <div className="nv-user-text">{item.text}</div>
    </div>
  );
}

/** Text with `backquoted` parts shown as code. */
export function WithCode({ text }: { text: string }) {
  const parts = text.split(/`([^`\n]+)`/);
  return <>{parts.map((p, i) => (i % 2 === 1 ? <code key={i}>{p}</code> : p))}</>;
}

function MarkRow({ item }: { item: ItemOf<"mark"> }) {
  const [open, setOpen] = useState(false);
  const [words, setWords] = useState(false);
  const n = item.notice;
  if (!n) {
    return (
      <div className="nv-mark-row" role="separator">
        <span>{item.text}</span>
      </div>
    );
  }
  const audience = n.audience === "you" ? "for you" : "for Norvanta";
  const more = (n.items !== undefined && n.items.length > 0) || !!n.hint || !!n.original;
  return (
    <div className="nv-notice" data-testid="notice">
      <button type="button" className="nv-notice-head" aria-expanded={open} disabled={!more} onClick={() => setOpen(!open)}>
        {more && <span className="nv-caret">{open ? "▾" : "▸"}</span>}
        <strong>{n.head}</strong> · <span className="nv-audience">{audience}</span> — <WithCode text={n.summary ?? n.body} />
      </button>
      {open && (
        <div className="nv-notice-body">
          {n.items && n.items.length > 0 && (
            <ul>
              {n.items.map((x, i) => (
                <li key={i}>
                  <WithCode text={x} />
                </li>
              ))}
            </ul>
          )}
          {n.hint && (
            <p className="nv-hint">
              <WithCode text={n.hint} />
            </p>
          )}
          {n.original && (
            <>
              <button type="button" className="nv-link-button" aria-expanded={words} onClick={() => setWords(!words)}>
                {n.from}'s words
              </button>
              {words && <blockquote className="nv-original">{n.original}</blockquote>}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function Lightbox({ src, alt, onClose }: { src: string; alt: string; onClose: () => void }) {
  useLayer();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="nv-backdrop nv-lightbox" role="dialog" aria-label={alt || "Image"} onClick={onClose}>
      <img src={src} alt={alt} />
    </div>
  );
}

function ImageRow({ item }: { item: ItemOf<"image"> }) {
  const [broken, setBroken] = useState(false);
  const [zoom, setZoom] = useState(false);
  if (!drawableMime(item.mime) || broken || !item.data) {
    return (
      <div className="nv-image-missing" data-testid="image-missing">
        The image could not be displayed{item.note ? " — " + item.note : ""}
        {item.path && <code className="nv-image-path">{item.path}</code>}
      </div>
    );
  }
  const src = "data:" + item.mime + ";base64," + item.data;
  return (
    <>
      <button type="button" className="nv-image-button" onClick={() => setZoom(true)}>
        <img className="nv-image" alt={item.path ?? ""} src={src} onError={() => setBroken(true)} />
      </button>
      {zoom && <Lightbox src={src} alt={item.path ?? ""} onClose={() => setZoom(false)} />}
    </>
  );
}

// Memoised: while an answer streams the stream renders every frame, and only the growing row's item
// is a new object; the others keep theirs and need no render.
// `growing`: the row is the newest of a session whose agent is at work, so its text may still grow.
export const Row = memo(function Row({ item, ctx, growing = false }: { item: TimelineItem; ctx: RowContext; growing?: boolean }): ReactNode {
  switch (item.kind) {
    case "user":
      return <UserRow item={item} ctx={ctx} />;
    case "assistant":
      return (
        <div className="nv-assistant" data-testid="assistant-row">
          <Markdown text={item.text} sessionId={ctx.sessionId} root={ctx.root} projectId={ctx.projectId} growing={growing} />
        </div>
      );
    case "reasoning":
      return (
        <div className="nv-reasoning">
          <Markdown text={item.text} sessionId={ctx.sessionId} root={ctx.root} projectId={ctx.projectId} muted growing={growing} />
        </div>
      );
    case "approval":
      if (!item.decision) return null;
      return (
        <div className={"nv-approval-log nv-approval-" + (item.decision === "deny" ? "denied" : "allowed")}>
          {item.decision === "deny" ? "Denied" : "Allowed"} · {item.summary}
        </div>
      );
    case "mark":
      return <MarkRow item={item} />;
    case "image":
      return <ImageRow item={item} />;
    case "tool":
      return <ToolRow item={item} ctx={ctx} renderRow={renderRow} />;
    default:
      return null;
  }
});

function renderRow(item: TimelineItem, ctx: RowContext): ReactNode {
  return <Row item={item} ctx={ctx} />;
}
