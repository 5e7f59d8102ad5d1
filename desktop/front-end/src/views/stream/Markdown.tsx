// Agent text as Markdown: split into stable blocks, each parsed once (memoised by its text), with
// react-markdown's escaping (no raw HTML), links opened only through the desktop opener, project
// file references turned into file links, and everything else shown as plain text. Page's loop.
import { Fragment, memo, useState, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components, type UrlTransform } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isOpenableUrl, openUrl } from "../../app/desktop";
import { usePlatform } from "../../app/context";
import { splitBlocks } from "./blocks";
import { PieceVerdicts, splitFence, splitParagraph } from "./pieces";
import { fileRef, linkFileRef, type FileRef } from "./fileRefs";
import { HostImage, ImageRefused } from "./HostImage";

/** Counts block parses; the streaming benchmark reads it. */
export const parseCounter = { count: 0 };

interface LinkContext {
  sessionId: string;
  root: string | null;
  projectId: string | null;
}

function FileLink({ target, projectId, children }: { target: FileRef; projectId: string | null; children: ReactNode }) {
  const { store, desktop } = usePlatform();
  const title = "Open " + target.path + (target.line !== undefined ? " at line " + target.line : "") + " · Right-click: Reveal in " + desktop.fileManagerName;
  return (
    <button
      type="button"
      className="nv-file-link"
      data-tooltip={title}
      onClick={() => projectId && store.getState().openFile(target.path, projectId, target.line)}
      onContextMenu={(e) => {
        e.preventDefault();
        void store.getState().revealFile(target.path, projectId ?? undefined);
      }}
    >
      {children}
    </button>
  );
}

function components(ctx: LinkContext): Components {
  return {
    a({ href, children }) {
      const target = href ?? "";
      const file = target ? linkFileRef(target, ctx.root) : null;
      if (file) return <FileLink target={file} projectId={ctx.projectId}>{children}</FileLink>;
      if (target && isOpenableUrl(target) && /^(https?|mailto):/i.test(target)) {
        return (
          <a
            href={target}
            rel="noreferrer"
            onClick={(e) => {
              e.preventDefault();
              openUrl(target).catch((err) => console.error("[norvanta] could not open a link:", err));
            }}
          >
            {children}
          </a>
        );
      }
      return <span className="nv-plain-link">{children}</span>;
    },
    code({ className, children }) {
      const text = typeof children === "string" ? children : null;
      const file = !className && text !== null && !text.includes("\n") ? fileRef(text, ctx.root) : null;
      if (file) {
        return (
          <FileLink target={file} projectId={ctx.projectId}>
            <code>{text}</code>
          </FileLink>
        );
      }
      return <code className={className}>{children}</code>;
    },
    // Pictures by path come from the host. Remote pictures are not fetched: the page's policy
    // allows no remote images, and fetching would tell a server what is being read.
    img({ alt, src }) {
      const source = typeof src === "string" ? src : "";
      const path = imagePath(source);
      if (path !== null) return <HostImage sessionId={ctx.sessionId} path={path} alt={alt ?? ""} />;
      return <ImageRefused alt={alt ?? ""} path={source} reason="The window could not draw this image" />;
    },
  };
}

/** The host path an image source names: no scheme, or a file address; null for anything else. */
export function imagePath(source: string): string | null {
  if (source === "") return null;
  let raw: string;
  if (/^file:/i.test(source)) raw = source.replace(/^file:(\/\/[^/]*)?/i, "");
  else if (/^[a-z][a-z0-9+.-]*:/i.test(source) || source.startsWith("//")) return null;
  else raw = source;
  try {
    return decodeURIComponent(raw) || null;
  } catch {
    return raw;
  }
}

// react-markdown's own rule (web, mail and relative addresses only) with file addresses allowed for
// pictures, which the host then serves.
// A file link "a.ts:12" would be blanked as an unknown scheme; it only ever becomes a file link button.
const urlTransform: UrlTransform = (url, key) =>
  (key === "src" && /^file:\/\//i.test(url)) || (key === "href" && linkFileRef(url, null) !== null) ? url : defaultUrlTransform(url);

/** Longer blocks are shown as plain text: parsing megabytes would hold the page for seconds. */
export const MARKDOWN_BLOCK_MAX = 100_000;
/**
 * How much of such a block is shown. The browser lays out one long unbroken word in time that grows
 * much faster than its length (tens of seconds for 100,000 letters), so the shown part is shorter
 * and offers a line break every few hundred characters; copying it gives the text unchanged.
 */
export const PLAIN_SHOWN = 20_000;
const PLAIN_PIECE = 200;

function LongBlock({ text }: { text: string }) {
  const shown = text.slice(0, PLAIN_SHOWN);
  const pieces: ReactNode[] = [];
  for (let i = 0; i < shown.length; i += PLAIN_PIECE) {
    pieces.push(shown.slice(i, i + PLAIN_PIECE), <wbr key={i} />);
  }
  return (
    <p className="nv-plain-block">
      {pieces}
      <span className="nv-hint"> … {text.length - PLAIN_SHOWN} more characters not shown</span>
    </p>
  );
}

interface BlockProps {
  text: string;
  sessionId: string;
  root: string | null;
  projectId: string | null;
}

// A long paragraph is parsed in pieces (see pieces.ts), so that while it grows only its last piece
// is parsed again; the pieces' contents share one paragraph, as a whole parse would give them. A
// fenced code block needs no parse: its lines are its text, in pieces so that the browser keeps
// the pieces that did not change.
const Block = memo(function Block({ text, sessionId, root, projectId }: BlockProps) {
  // Hooks before any return: the same block may be long, fenced or a paragraph as it grows.
  const [verdicts] = useState(() => new PieceVerdicts());
  if (text.length > MARKDOWN_BLOCK_MAX) return <LongBlock text={text} />;
  const fenced = splitFence(text);
  if (fenced) {
    return (
      <pre>
        <code className={fenced.lang === null ? undefined : "language-" + fenced.lang}>{fenced.pieces}</code>
      </pre>
    );
  }
  const pieces = splitParagraph(text, verdicts);
  if (pieces) {
    return (
      <p>
        {pieces.map((p, i) => (
          <Fragment key={i}>
            <Inline text={p.text} sessionId={sessionId} root={root} projectId={projectId} />
            {p.gap}
          </Fragment>
        ))}
      </p>
    );
  }
  parseCounter.count += 1;
  return (
    <ReactMarkdown remarkPlugins={plugins} urlTransform={urlTransform} components={components({ sessionId, root, projectId })}>
      {text}
    </ReactMarkdown>
  );
});

const paragraphOnly = ["p"];

/** A piece of a paragraph: what its parse puts inside the paragraph, without the paragraph. */
const Inline = memo(function Inline({ text, sessionId, root, projectId }: BlockProps) {
  parseCounter.count += 1;
  return (
    <ReactMarkdown
      remarkPlugins={plugins}
      urlTransform={urlTransform}
      components={components({ sessionId, root, projectId })}
      disallowedElements={paragraphOnly}
      unwrapDisallowed
    >
      {text}
    </ReactMarkdown>
  );
});

const plugins = [remarkGfm];

export function Markdown({ text, sessionId, root, projectId, muted }: { text: string; sessionId: string; root: string | null; projectId: string | null; muted?: boolean }) {
  const blocks = splitBlocks(text);
  return (
    <div className={"nv-markdown" + (muted ? " nv-muted" : "")}>
      {blocks.map((b, i) => (
        <Block key={i} text={b} sessionId={sessionId} root={root} projectId={projectId} />
      ))}
    </div>
  );
}
