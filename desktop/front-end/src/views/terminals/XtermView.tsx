// One xterm.js terminal in an element: output written through a queue that joins what arrives while
// the terminal parses, fitting (one resize per animation frame), the theme from CSS variables,
// http(s) links opened with Ctrl/Cmd-click through the desktop opener, and disposal. Drawn by
// xterm.js's WebGL renderer where the engine gives a hardware WebGL2 context (a flood of output then
// costs the page a few draws per frame), else, or when the context is lost, by its DOM renderer.
// (On headless Chromium's software WebGL the WebGL renderer drew a flood at less than half the DOM
// renderer's rate, with a long task on most frames; xterm.js 6 has no canvas renderer.)
// Runs on the page's loop.
import { useEffect, useRef } from "react";
import { Terminal as Xterm, type ILink, type ILinkProvider } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { ResizeGate, type TerminalSize } from "./resizeGate";
import { findTerminalLinks } from "./terminalLinks";
import { pageTerminalLook, themeChangeEvent, type TerminalKind } from "./terminalTheme";
import { terminalTexts } from "./terminalTexts";
import { inPieces, WriteQueue } from "./writeQueue";

export interface XtermHandle {
  /** `frameChars`: how many characters of the host's terminal frames `text` carries (see onDrawn). */
  write(text: string, frameChars?: number): void;
  reset(): void;
  size(): TerminalSize;
  /** The host now knows this size; it is not sent again. */
  sizeKnown(size: TerminalSize): void;
}

export interface XtermViewProps {
  kind: TerminalKind;
  /** The size the host gave the terminal when it was made. */
  initialSize: TerminalSize;
  /** Called once the terminal exists; the returned function runs on unmount. */
  onReady(handle: XtermHandle): (() => void) | void;
  onInput?(data: string): void;
  onResize(size: TerminalSize): void;
  /** The terminal has parsed (or dropped unseen) this many more frame characters written to it. */
  onDrawn?(frameChars: number): void;
  openUrl(url: string): Promise<void>;
  onNotice(text: string): void;
}

function linkProvider(term: Xterm, props: { current: XtermViewProps }, host: HTMLElement): ILinkProvider {
  return {
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1)?.translateToString(true) ?? "";
      const links: ILink[] = findTerminalLinks(line).map((found) => ({
        range: { start: { x: found.start + 1, y }, end: { x: found.end, y } },
        text: found.url,
        decorations: { underline: true, pointerCursor: true },
        activate(event) {
          if (!(event.ctrlKey || event.metaKey)) return;
          props.current.openUrl(found.url).catch((e: unknown) => {
            props.current.onNotice(terminalTexts.couldNotOpen(found.url, e instanceof Error ? e.message : String(e)));
          });
        },
        hover() {
          host.title = terminalTexts.openLinkHint;
        },
        leave() {
          host.removeAttribute("title");
        },
      }));
      callback(links.length > 0 ? links : undefined);
    },
  };
}

let hardware: boolean | undefined;

/**
 * Whether the engine gives a WebGL2 context drawn by a graphics processor. A software one (llvmpipe,
 * SwiftShader) draws glyphs slower than the DOM renderer, so the DOM renderer stays there.
 */
function hardwareWebgl(): boolean {
  if (hardware !== undefined) return hardware;
  hardware = false;
  try {
    const gl = document.createElement("canvas").getContext("webgl2");
    if (gl) {
      // WebKit masks the renderer's name ("Apple GPU" whatever draws, llvmpipe under a headless X
      // server included), so a masked or missing name counts as software: only a named graphics
      // processor gets the WebGL renderer.
      const info = gl.getExtension("WEBGL_debug_renderer_info");
      const name = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : "";
      hardware = name !== "" && !/swiftshader|llvmpipe|softpipe|software|^apple gpu$|^webkit/i.test(name);
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    }
  } catch {
    // No WebGL: the DOM renderer draws.
  }
  return hardware;
}

/**
 * Loads the WebGL renderer into `term` unless it is gone by then; a failure or a lost context leaves
 * the DOM renderer drawing. Its module is fetched only here: most engines the page runs on draw with
 * the DOM renderer and never need it, and it would otherwise weigh on every start of the page.
 */
function loadWebgl(term: Xterm, gone: () => boolean): void {
  import("@xterm/addon-webgl").then(
    ({ WebglAddon }) => {
      if (gone()) return;
      try {
        const addon = new WebglAddon();
        addon.onContextLoss(() => addon.dispose());
        term.loadAddon(addon);
      } catch {
        // The DOM renderer keeps drawing.
      }
    },
    () => {
      // Not loaded: the DOM renderer keeps drawing.
    },
  );
}

export function XtermView(props: XtermViewProps) {
  const element = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const host = element.current;
    if (!host) return;
    const look = pageTerminalLook(props.kind);
    const term = new Xterm({
      cols: props.initialSize.cols,
      rows: props.initialSize.rows,
      cursorBlink: props.kind === "shell",
      disableStdin: props.kind === "log",
      scrollback: 5_000,
      theme: look.theme,
      ...(look.fontFamily ? { fontFamily: look.fontFamily } : {}),
      ...(look.fontSize ? { fontSize: look.fontSize } : {}),
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    let disposed = false;
    // Disposed with the terminal.
    if (hardwareWebgl()) loadWebgl(term, () => disposed);
    const gate = new ResizeGate(
      () => {
        const proposed = fit.proposeDimensions();
        if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return undefined;
        const size = { cols: Math.max(2, proposed.cols), rows: Math.max(1, proposed.rows) };
        if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
        return size;
      },
      (size) => latest.current.onResize(size),
      undefined,
      props.initialSize,
    );
    const links = term.registerLinkProvider(linkProvider(term, latest, host));
    const input = term.onData((data) => latest.current.onInput?.(data));
    const observer = new ResizeObserver(() => gate.resized());
    observer.observe(host);
    const onTheme = () => {
      const next = pageTerminalLook(props.kind);
      const fontChanged = next.fontFamily !== term.options.fontFamily || next.fontSize !== term.options.fontSize;
      term.options.theme = next.theme;
      if (next.fontFamily) term.options.fontFamily = next.fontFamily;
      if (next.fontSize) term.options.fontSize = next.fontSize;
      if (fontChanged) gate.apply();
    };
    window.addEventListener(themeChangeEvent, onTheme);
    const output = new WriteQueue(inPieces(term), undefined, (n) => latest.current.onDrawn?.(n));
    const release = props.onReady({
      write: (text, frameChars) => output.write(text, frameChars),
      reset: () => {
        output.clear();
        term.reset();
      },
      size: () => ({ cols: term.cols, rows: term.rows }),
      sizeKnown: (size) => gate.known(size),
    });
    gate.resized();
    return () => {
      disposed = true;
      release?.();
      output.clear();
      window.removeEventListener(themeChangeEvent, onTheme);
      observer.disconnect();
      gate.dispose();
      input.dispose();
      links.dispose();
      term.dispose();
    };
    // The terminal lives as long as the element; later prop changes are read through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.kind]);

  return <div ref={element} className="qv-xterm h-full w-full min-h-0 min-w-0" />;
}
