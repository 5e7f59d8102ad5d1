// What a test or benchmark page needs to look into the xterm.js terminals it shows, whichever
// renderer draws them (the WebGL renderer puts no text in the document). Page's loop.
import { Terminal as Xterm } from "@xterm/xterm";

/** Every terminal opened from now on, in the order they opened. */
export function watchTerminals(): Xterm[] {
  const terminals: Xterm[] = [];
  const open = Xterm.prototype.open;
  Xterm.prototype.open = function (this: Xterm, parent: HTMLElement) {
    terminals.push(this);
    open.call(this, parent);
  };
  return terminals;
}

/** The rows `term` shows, read from its buffer. */
export function shownRows(term: Xterm | undefined): string {
  if (!term) return "";
  const buffer = term.buffer.active;
  const rows: string[] = [];
  for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) rows.push(buffer.getLine(y)?.translateToString(true) ?? "");
  return rows.join("\n");
}

/**
 * The engine's software WebGL (SwiftShader in headless Chromium) passes for a graphics processor
 * from now on, so the terminal view takes xterm.js's WebGL renderer as it would on a machine with one.
 */
export function claimGraphicsProcessor(): void {
  const getParameter = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (this: WebGL2RenderingContext, name: number) {
    const info = this.getExtension("WEBGL_debug_renderer_info");
    if (info && name === info.UNMASKED_RENDERER_WEBGL) return "Test GPU (hardware)";
    return getParameter.call(this, name) as unknown;
  };
}
