// Agent text as Markdown: split into stable blocks, each parsed once (memoised by its text), with
// react-markdown's escaping (no raw HTML), links opened only through the desktop opener, project
// file references turned into file links, and everything else shown as plain text. Page's loop.
import { Fragment, memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components, type UrlTransform } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isOpenableUrl, openUrl } from "../../platform/desktop";
import { useCapability, usePlatform } from "../../platform/context";
import { BlockSplitter } from "./blocks";
import { Pace } from "./pace";
import { PieceVerdicts, splitFence, splitList, splitParagraph, splitTable } from "./pieces";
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
  const { store } = usePlatform();
  const fileManager = useCapability("fileManagerName");
  const title = "Open " + target.path + (target.line !== undefined ? " at line " + target.line : "") + " · Right-click: Reveal in " + fileManager;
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

/** Longer blocks are not parsed: parsing megabytes would hold the page for seconds. */
export const MARKDOWN_BLOCK_MAX = 100_000;
/**
 * How much of such a block is drawn at first and added by each "Show more". The browser lays out
 * one long unbroken word in time that grows much faster than its length (tens of seconds for
 * 100,000 letters), so text is drawn in steps with a line break offered every few hundred
 * characters; copying gives the whole block unchanged.
 */
export const PLAIN_SHOWN = 20_000;
const PLAIN_PIECE = 200;
/** A long code block is drawn this many lines (or about this many characters) at a time. */
export const CODE_LINES_SHOWN = 500;
const CODE_CHARS_SHOWN = 60_000;

function CopyAll({ text }: { text: string }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  return (
    <button type="button" className="nv-small-button" data-tooltip="Copy the whole block" onClick={() => copyText(text).then(setCopied)}>
      {copied === null ? "Copy all" : copied ? "Copied" : "Could not copy"}
    </button>
  );
}

/** Puts text on the clipboard: the clipboard interface, or the selection copy where it is missing. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    try {
      return document.execCommand("copy");
    } finally {
      area.remove();
    }
  }
}

function LongText({ text }: { text: string }) {
  const [end, setEnd] = useState(PLAIN_SHOWN);
  const shown = text.slice(0, end);
  const pieces: ReactNode[] = [];
  for (let i = 0; i < shown.length; i += PLAIN_PIECE) {
    pieces.push(shown.slice(i, i + PLAIN_PIECE), <wbr key={i} />);
  }
  const rest = Math.max(0, text.length - end);
  // The count of what is not shown stands beside the button, outside the paragraph: while the answer
  // streams it changes every frame, and the engine lays out a paragraph whole when anything in it
  // changes (the shown 20,000 characters each frame cost the real window one frame in three).
  return (
    <div className="nv-long-block">
      <p className="nv-plain-block">{pieces}</p>
      <div className="nv-long-actions">
        {rest > 0 && (
          <>
            <button type="button" className="nv-small-button" onClick={() => setEnd(end + PLAIN_SHOWN)}>
              Show more
            </button>
            <span className="nv-hint">{rest} more characters not shown</span>
          </>
        )}
        <CopyAll text={text} />
      </div>
    </div>
  );
}

/** The end (exclusive) of the next step of lines from `from`: a number of lines, or fewer long ones. */
function nextStep(lines: string[], from: number): number {
  let chars = 0;
  let at = from;
  while (at < lines.length && at - from < CODE_LINES_SHOWN && (at === from || chars + lines[at].length <= CODE_CHARS_SHOWN)) {
    chars += lines[at].length + 1;
    at++;
  }
  return at;
}

function LongCode({ lang, text }: { lang: string | null; text: string }) {
  const lines = useMemo(() => text.replace(/\n$/, "").split("\n"), [text]);
  const [end, setEnd] = useState(() => nextStep(lines, 0));
  const shownEnd = Math.min(end, lines.length);
  // Each step is its own text node, so showing more never redraws what is shown already.
  const steps: string[] = [];
  for (let from = 0; from < shownEnd; ) {
    const to = Math.min(nextStep(lines, from), shownEnd);
    steps.push(lines.slice(from, to).join("\n") + "\n");
    from = to;
  }
  const rest = lines.length - shownEnd;
  const next = nextStep(lines, shownEnd) - shownEnd;
  return (
    <div className="nv-long-block">
      <pre className="nv-long-code">
        <code className={lang === null ? undefined : "language-" + lang}>{steps}</code>
      </pre>
      <div className="nv-long-actions">
        {rest > 0 && (
          <>
            <button type="button" className="nv-small-button" onClick={() => setEnd(shownEnd + next)}>
              Show {next} more {next === 1 ? "line" : "lines"}
            </button>
            <span className="nv-hint">
              {rest} of {lines.length} lines not shown yet
            </span>
          </>
        )}
        <CopyAll text={text} />
      </div>
    </div>
  );
}

interface BlockProps {
  text: string;
  sessionId: string;
  root: string | null;
  projectId: string | null;
  /** The last block of an answer that is still streaming. */
  growing?: boolean;
}

// A long paragraph is parsed in pieces (see pieces.ts), so that while it grows only its last piece
// is parsed again; the pieces' contents share one paragraph, as a whole parse would give them. A
// fenced code block needs no parse: its lines are its text, in pieces so that the browser keeps
// the pieces that did not change.
// The browser lays out a paragraph as a whole, shaping all of its text again whenever any of it
// changes: a paragraph of tens of thousands of characters growing every frame costs more than the
// frame has. While the paragraph grows, its pieces are therefore drawn as blocks of their own, so
// that a change lays out only the last one (each piece's last line then ends short); once it stops
// growing they flow as one paragraph again. Each piece keeps its own element throughout, so the
// change of layout renders no piece again.
const Block = memo(function Block({ text, sessionId, root, projectId, growing = false }: BlockProps) {
  // Hooks before any return: the same block may be long, fenced or a paragraph as it grows.
  const [verdicts] = useState(() => new PieceVerdicts());
  const [grew, setGrew] = useState(false);
  const [pace] = useState(() => new Pace());
  const [, wake] = useReducer((n: number) => n + 1, 0);
  useEffect(() => () => pace.stop(), [pace]);
  if (growing && !grew) setGrew(true);
  const fenced = splitFence(text);
  if (text.length > MARKDOWN_BLOCK_MAX) return fenced ? <LongCode lang={fenced.lang} text={fenced.pieces.join("")} /> : <LongText text={text} />;
  // While a code block grows its pieces are blocks of their own too: WebKit lays out all the text of
  // a <pre> again when any of it changes. Once it stops growing they are plain text again, which a
  // selection copies without a line break added between blocks.
  if (fenced) {
    return (
      <pre>
        <code className={fenced.lang === null ? undefined : "language-" + fenced.lang}>
          {growing
            ? fenced.pieces.map((p, i) => (
                <span key={i} className="nv-code-piece">
                  {p}
                </span>
              ))
            : fenced.pieces}
        </code>
      </pre>
    );
  }
  const pieces = splitParagraph(text, verdicts);
  if (pieces && (growing || grew)) {
    return (
      <p className={growing ? "nv-pieces nv-pieces-apart" : "nv-pieces"}>
        {pieces.map((p, i) => (
          <span key={i} className="nv-piece">
            <Part part="inline" text={p.text} sessionId={sessionId} root={root} projectId={projectId} />
            {p.gap}
          </span>
        ))}
      </p>
    );
  }
  if (pieces) {
    return (
      <p>
        {pieces.map((p, i) => (
          <Fragment key={i}>
            <Part part="inline" text={p.text} sessionId={sessionId} root={root} projectId={projectId} />
            {p.gap}
          </Fragment>
        ))}
      </p>
    );
  }
  // A long list is drawn as one list element holding its pieces' items.
  const list = splitList(text);
  if (list) {
    const items = list.pieces.map((p, i) => <Part key={i} part="items" text={p} sessionId={sessionId} root={root} projectId={projectId} />);
    const className = list.tasks ? "contains-task-list" : undefined;
    return list.ordered ? (
      <ol start={list.start === 1 ? undefined : list.start} className={className}>
        {items}
      </ol>
    ) : (
      <ul className={className}>{items}</ul>
    );
  }
  // A long table is drawn as one table element: its head, then its pieces' rows.
  const table = splitTable(text);
  if (table) {
    return (
      <table>
        <Part text={table.head} part="head" sessionId={sessionId} root={root} projectId={projectId} />
        <tbody>
          {table.pieces.map((p, i) => (
            <Part key={i} text={p} part="rows" sessionId={sessionId} root={root} projectId={projectId} />
          ))}
        </tbody>
      </table>
    );
  }
  return <Parsed text={pace.text(text, growing, wake)} sessionId={sessionId} root={root} projectId={projectId} pace={pace} />;
});

/** A block parsed whole; tells `pace` how long its parse and render took, up to their commit. */
const Parsed = memo(function Parsed({ text, sessionId, root, projectId, pace }: BlockProps & { pace: Pace }) {
  parseCounter.count += 1;
  const began = useRef(0);
  began.current = performance.now();
  useLayoutEffect(() => {
    pace.cost = performance.now() - began.current;
  });
  return (
    <ReactMarkdown remarkPlugins={plugins} urlTransform={urlTransform} components={components({ sessionId, root, projectId })}>
      {text}
    </ReactMarkdown>
  );
});

const Contents = ({ children }: { children?: ReactNode }) => <>{children}</>;
const Nothing = () => null;

/** What a piece's parse keeps of its own tree, by kind of piece. */
const PART_OPTIONS = {
  // A piece of a paragraph: what its parse puts inside the paragraph, without the paragraph.
  inline: { disallowedElements: ["p"], unwrapDisallowed: true },
  // A piece of a list: its items, without their list (which then stand at the top themselves).
  items: {
    allowElement: (element: { tagName: string }, _: number, parent: { type: string } | undefined) =>
      parent?.type !== "root" || (element.tagName !== "ul" && element.tagName !== "ol"),
    unwrapDisallowed: true,
  },
  // A table's head, given alone.
  head: { components: { table: Contents } },
  // A piece of a table's rows, given under the head: the rows alone.
  rows: { components: { table: Contents, thead: Nothing, tbody: Contents } },
} satisfies Record<string, { components?: Components; disallowedElements?: string[]; allowElement?: unknown; unwrapDisallowed?: boolean }>;

/** A piece of a block, parsed on its own, of which the block keeps what `part` names. */
const Part = memo(function Part({ text, part, sessionId, root, projectId }: BlockProps & { part: keyof typeof PART_OPTIONS }) {
  parseCounter.count += 1;
  const { components: partComponents, ...options } = { components: undefined, ...PART_OPTIONS[part] };
  return (
    <ReactMarkdown remarkPlugins={plugins} urlTransform={urlTransform} components={{ ...components({ sessionId, root, projectId }), ...partComponents }} {...options}>
      {text}
    </ReactMarkdown>
  );
});

/**
 * The GitHub-flavoured Markdown plugin with its syntax made once. react-markdown sets up its
 * processor on each render, and the plugin's own set-up builds and combines its syntax extensions
 * every time: a good share of a block's render when a long session opens. The extensions hold no
 * state of a parse, so the same ones serve every processor.
 */
type Extensions = { micromarkExtensions?: unknown[]; fromMarkdownExtensions?: unknown[]; toMarkdownExtensions?: unknown[] };
let gfmMade: Required<Extensions> | null = null;
export function remarkGfmOnce(this: { data(): Extensions }) {
  if (!gfmMade) {
    const made: Extensions = {};
    (remarkGfm as (this: { data(): Extensions }) => void).call({ data: () => made });
    gfmMade = { micromarkExtensions: made.micromarkExtensions ?? [], fromMarkdownExtensions: made.fromMarkdownExtensions ?? [], toMarkdownExtensions: made.toMarkdownExtensions ?? [] };
  }
  const data = this.data();
  for (const key of ["micromarkExtensions", "fromMarkdownExtensions", "toMarkdownExtensions"] as const) (data[key] ??= []).push(...gfmMade[key]);
}

const plugins = [remarkGfmOnce];

export function Markdown({ text, sessionId, root, projectId, muted, growing = false }: {
  text: string;
  sessionId: string;
  root: string | null;
  projectId: string | null;
  muted?: boolean;
  /** The text is an answer still streaming: its last block grows. */
  growing?: boolean;
}) {
  // Finished blocks keep their string objects, so their memoised renders are never redone.
  const [splitter] = useState(() => new BlockSplitter());
  const blocks = splitter.split(text);
  const groups: ReactNode[] = [];
  for (let start = 0; start < blocks.length; start += GROUP_BLOCKS) {
    const texts = blocks.slice(start, start + GROUP_BLOCKS);
    const last = start + GROUP_BLOCKS >= blocks.length;
    groups.push(<Group key={start} texts={texts} sessionId={sessionId} root={root} projectId={projectId} growing={growing && last} />);
  }
  return <div className={"nv-markdown" + (muted ? " nv-muted" : "")}>{groups}</div>;
}

/**
 * Blocks are drawn in groups of this many, each group an element of its own: an answer of thousands
 * of paragraphs then costs each frame the groups rather than every block, both in the render (a
 * finished group is not drawn again) and in the browser's layout (a group that did not change is
 * passed over whole). The group adds no box of its own: the blocks' margins meet across it as they
 * would without it.
 */
export const GROUP_BLOCKS = 64;

interface GroupProps {
  texts: string[];
  sessionId: string;
  root: string | null;
  projectId: string | null;
  /** The group holds the last block of an answer still streaming. */
  growing: boolean;
}

const Group = memo(
  function Group({ texts, sessionId, root, projectId, growing }: GroupProps) {
    return (
      <div className="nv-block-group">
        {texts.map((b, i) => (
          <Block key={i} text={b} sessionId={sessionId} root={root} projectId={projectId} growing={growing && i === texts.length - 1} />
        ))}
      </div>
    );
  },
  (a, b) =>
    a.sessionId === b.sessionId &&
    a.root === b.root &&
    a.projectId === b.projectId &&
    a.growing === b.growing &&
    a.texts.length === b.texts.length &&
    a.texts.every((t, i) => t === b.texts[i]),
);
