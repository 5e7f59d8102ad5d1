// The terminal colours and font from the theme's CSS variables, read again on every "qv-themechange".
// Runs on the page's loop.
import type { ITheme } from "@xterm/xterm";

export type TerminalKind = "shell" | "log";

const colours = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"] as const;
const capital = (s: string) => s[0].toUpperCase() + s.slice(1);

export interface TerminalLook {
  theme: ITheme;
  fontFamily: string | undefined;
  fontSize: number | undefined;
}

/** `read` gives a variable's value or "" (tests pass a table; the page reads computed style). */
export function terminalLook(kind: TerminalKind, read: (name: string) => string, rootFontPx = 16): TerminalLook {
  const v = (name: string) => {
    const value = read(name).trim();
    return value === "" ? undefined : value;
  };
  const background = v(kind === "log" ? "--color-term-log-bg" : "--color-term-bg");
  const theme: ITheme = {
    foreground: v("--color-term-fg"),
    background,
    selectionBackground: v("--color-term-selection"),
    // A log has no input, so its cursor disappears into its background.
    cursor: kind === "log" ? background : v("--color-term-cursor"),
  };
  const palette = theme as Record<string, string | undefined>;
  for (const c of colours) {
    palette[c] = v("--color-term-" + c);
    palette["bright" + capital(c)] = v("--color-term-bright-" + c);
  }
  return { theme, fontFamily: v("--font-mono"), fontSize: cssPixels(v("--text-xs"), rootFontPx) };
}

function cssPixels(value: string | undefined, rootFontPx: number): number | undefined {
  if (!value) return undefined;
  const m = /^([0-9.]+)(px|rem|em)?$/.exec(value);
  if (!m) return undefined;
  const n = Number(m[1]);
  if (!Number.isFinite(n) || n <= 0) return undefined;
  return m[2] === "rem" || m[2] === "em" ? n * rootFontPx : n;
}

export function pageTerminalLook(kind: TerminalKind): TerminalLook {
  const style = getComputedStyle(document.documentElement);
  const rootPx = parseFloat(style.fontSize) || 16;
  return terminalLook(kind, (name) => style.getPropertyValue(name), rootPx);
}

export const themeChangeEvent = "qv-themechange";
