// Agent text as Markdown: split into stable blocks, each parsed once (memoised by its text), with
// react-markdown's escaping (no raw HTML), links opened only through the desktop opener, project
// file references turned into file links, and everything else shown as plain text. Page's loop.
import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isOpenableUrl, openUrl } from "../../app/desktop";
import { usePlatform } from "../../app/context";
import { splitBlocks } from "./blocks";
import { fileRef, linkFileRef, type FileRef } from "./fileRefs";

/** Counts block parses; the streaming benchmark reads it. */
export const parseCounter = { count: 0 };

interface LinkContext {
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
      title={title}
      onClick={() => projectId && store.getState().openFile(target.path, projectId)}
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
    // Remote pictures are not fetched (the page's policy forbids it, and it would tell a server
    // what is being read); the alt text and the address show instead.
    img({ alt, src }) {
      return (
        <span className="nv-image-missing">
          {alt ? "Image not shown: " + alt : "Image not shown"}
          {typeof src === "string" && src !== "" ? " — " + src : ""}
        </span>
      );
    },
  };
}

/**
 * Longer blocks are shown as plain text, cut at this length: parsing or laying out megabytes would
 * hold the page for seconds.
 */
export const MARKDOWN_BLOCK_MAX = 100_000;

function LongBlock({ text }: { text: string }) {
  return (
    <p className="nv-plain-block">
      {text.slice(0, MARKDOWN_BLOCK_MAX)}
      <span className="nv-hint"> … {text.length - MARKDOWN_BLOCK_MAX} more characters not shown</span>
    </p>
  );
}

const Block = memo(function Block({ text, root, projectId }: { text: string; root: string | null; projectId: string | null }) {
  if (text.length > MARKDOWN_BLOCK_MAX) return <LongBlock text={text} />;
  parseCounter.count += 1;
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} components={components({ root, projectId })}>
      {text}
    </ReactMarkdown>
  );
});

export function Markdown({ text, root, projectId, muted }: { text: string; root: string | null; projectId: string | null; muted?: boolean }) {
  const blocks = splitBlocks(text);
  return (
    <div className={"nv-markdown" + (muted ? " nv-muted" : "")}>
      {blocks.map((b, i) => (
        <Block key={i} text={b} root={root} projectId={projectId} />
      ))}
    </div>
  );
}
