// Themes on the page: the token table (which CSS variables a theme may set and of which kind), the
// built-in presets, resolving the preferences and theme files into the dark and light sides,
// checking token values, and applying a side to the root element with the accent's derived tokens.
// Runs on the page's loop.
import type { ThemeFile } from "../protocol/settingsRecords";

type TokenKind = "colour" | "length" | "shadow";

const colourKeys = [
  "surface-floor", "surface-side", "surface-raised", "surface-selected", "surface-hover", "surface-deck", "surface-reading",
  "surface-reading-raised", "line", "line-strong", "ink-signal", "ink", "ink-muted", "ink-faint", "diff-add", "diff-add-bg",
  "diff-del", "diff-del-bg", "danger", "danger-bg", "focus", "selection", "scrim", "scrim-thin", "signal-glow",
  "scrollbar-track", "scrollbar-thumb", "scrollbar-thumb-hover", "keycap-top", "keycap-bottom", "keycap-border",
  "activity-1", "activity-2", "activity-3", "activity-4", "activity-5", "term-bg", "term-log-bg", "term-fg", "term-cursor",
  "term-selection", "term-black", "term-red", "term-green", "term-yellow", "term-blue", "term-magenta", "term-cyan",
  "term-white", "term-bright-black", "term-bright-red", "term-bright-green", "term-bright-yellow", "term-bright-blue",
  "term-bright-magenta", "term-bright-cyan", "term-bright-white",
];
const lengthKeys = ["scrollbar-size", "scrollbar-thumb-inset", "scrollbar-radius"];
const shadowKeys = [
  "shadow-popover", "shadow-popover-up", "shadow-dropdown", "shadow-notice", "shadow-modal", "shadow-sticky", "shadow-dock",
  "shadow-dock-raised", "shadow-key", "shadow-chip",
];

/** CSS variable name to the kind of value it takes. */
export const TOKENS: ReadonlyMap<string, TokenKind> = new Map<string, TokenKind>([
  ...colourKeys.map((k) => ["--color-" + k, "colour"] as [string, TokenKind]),
  ...lengthKeys.map((k) => ["--" + k, "length"] as [string, TokenKind]),
  ...shadowKeys.map((k) => ["--" + k, "shadow"] as [string, TokenKind]),
]);

export interface Preset {
  id: string;
  name: string;
  base: "dark" | "light";
  floor: string;
}

export const PRESETS: Preset[] = [
  { id: "dark", name: "Dark", base: "dark", floor: "#141414" },
  { id: "light", name: "Light", base: "light", floor: "#e8e8e8" },
  { id: "hc-dark", name: "High contrast dark", base: "dark", floor: "#000000" },
  { id: "hc-light", name: "High contrast light", base: "light", floor: "#ffffff" },
];

export interface ResolvedTheme {
  id: string;
  name: string;
  base: "dark" | "light";
  preset: string;
  tokens: Record<string, string>;
  accent: string | null;
}

export interface CachedTheme {
  mode: "dark" | "light" | "system";
  dark: ResolvedTheme;
  light: ResolvedTheme;
}

function supports(property: string, value: string): boolean {
  if (typeof CSS === "undefined" || typeof CSS.supports !== "function") return true;
  return CSS.supports(property, value);
}

export function validColour(value: string): boolean {
  return value.trim() !== "" && value.length <= 400 && supports("color", value);
}

export function validToken(name: string, value: unknown): value is string {
  const kind = TOKENS.get(name);
  if (!kind || typeof value !== "string" || value.trim() === "" || value.length > 400) return false;
  return supports(kind === "colour" ? "color" : kind === "shadow" ? "box-shadow" : "width", value);
}

export function validTokens(tokens: Record<string, unknown>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(tokens)) if (validToken(k, v)) out[k] = v;
  return out;
}

/** A file's tokens come keyed by the table's key ("ink"); the page's variables carry the CSS name. */
function cssName(key: string): string {
  if (key.startsWith("--")) return key;
  return TOKENS.has("--color-" + key) ? "--color-" + key : "--" + key;
}

function resolveSide(id: string, side: "dark" | "light", files: ThemeFile[], accent: string | null): ResolvedTheme {
  const file = files.find((f) => f.id === id && !f.broken);
  const cleanAccent = accent !== null && validColour(accent) ? accent : null;
  if (file) {
    const preset = PRESETS.find((p) => p.base === file.base)!;
    const tokens: Record<string, string> = {};
    for (const [k, v] of Object.entries(file.tokens)) tokens[cssName(k)] = v;
    return { id, name: file.name, base: file.base, preset: preset.id, tokens: validTokens(tokens), accent: cleanAccent };
  }
  const preset = PRESETS.find((p) => p.id === id) ?? PRESETS.find((p) => p.id === side)!;
  return { id: preset.id, name: preset.name, base: preset.base, preset: preset.id, tokens: {}, accent: cleanAccent };
}

export function resolveThemes(
  prefs: { themeMode: string; themeDark: string; themeLight: string; accent: string | null },
  files: ThemeFile[],
): CachedTheme {
  const mode = prefs.themeMode === "light" || prefs.themeMode === "system" ? prefs.themeMode : "dark";
  return { mode, dark: resolveSide(prefs.themeDark, "dark", files, prefs.accent), light: resolveSide(prefs.themeLight, "light", files, prefs.accent) };
}

export function systemPrefersDark(): boolean {
  return typeof matchMedia !== "function" || matchMedia("(prefers-color-scheme: dark)").matches;
}

export function chooseSide(theme: CachedTheme, prefersDark = systemPrefersDark()): ResolvedTheme {
  return theme.mode === "light" || (theme.mode === "system" && !prefersDark) ? theme.light : theme.dark;
}

export function accentTokens(accent: string): Record<string, string> {
  const mix = (p: number, other: string) => `color-mix(in oklab, ${accent} ${p}%, ${other})`;
  return {
    "--color-accent": accent,
    "--color-focus": accent,
    "--color-selection": mix(35, "transparent"),
    "--color-activity-1": mix(60, "black"),
    "--color-activity-2": accent,
    "--color-activity-3": mix(70, "white"),
    "--color-activity-4": accent,
    "--color-activity-5": mix(60, "black"),
  };
}

let setLast: string[] = [];

/** Replaces the variables the previous call set with this side's, and tells the page. */
export function applyTheme(side: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  for (const name of setLast) root.style.removeProperty(name);
  root.style.removeProperty("background-color");
  root.style.removeProperty("color-scheme");
  root.dataset.theme = side.preset;
  root.dataset.themeBase = side.base;
  if (side.accent) root.dataset.accent = side.accent;
  else delete root.dataset.accent;
  const vars = { ...validTokens(side.tokens), ...(side.accent && validColour(side.accent) ? accentTokens(side.accent) : {}) };
  for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
  setLast = Object.keys(vars);
  window.dispatchEvent(new Event("qv-themechange"));
}

export function readCachedTheme(): CachedTheme | null {
  try {
    const raw = localStorage.getItem("qv-theme");
    return raw ? (JSON.parse(raw) as CachedTheme) : null;
  } catch {
    return null;
  }
}

export function storeTheme(theme: CachedTheme): void {
  try {
    localStorage.setItem("qv-theme", JSON.stringify(theme));
  } catch {
    // storage full or refused: the next start paints the default floor
  }
}

/** The first three numbers of an "rgb(" or "rgba(" colour. */
export function rgbOf(colour: string): [number, number, number] | null {
  if (!/^rgba?\(/.test(colour)) return null;
  const nums = colour.match(/[\d.]+/g);
  if (!nums || nums.length < 3) return null;
  return [0, 1, 2].map((i) => Math.max(0, Math.min(255, Math.round(Number(nums[i]))))) as [number, number, number];
}
