// Themes on the page, for start-up and the appearance page alike: resolving the preferences and theme
// files into the dark and light sides, choosing the side showing now, applying it to the root element
// (preset, valid tokens, accent with its derived tokens) and caching it for the next first paint.
// The token table is in themeTokens.ts, the presets in themePresets.ts. Values go in only through
// style.setProperty after the validity test, never into stylesheet text. Runs on the page's loop.
import type { ThemeFile } from "../../protocol/settingsRecords";
import { basePreset, presetById } from "./themePresets";
import { browserSupports, cssVar, isValidColour, validTokens, type Supports } from "./themeTokens";

export { PRESETS, presetById, basePreset, type Preset } from "./themePresets";

export interface ResolvedTheme {
  id: string;
  name: string;
  base: "dark" | "light";
  preset: string;
  /** The file's valid tokens by CSS variable name; a preset has none of its own. */
  tokens: Record<string, string>;
  accent: string | null;
}

export interface CachedTheme {
  mode: "dark" | "light" | "system";
  dark: ResolvedTheme;
  light: ResolvedTheme;
}

export function validColour(value: unknown, supports: Supports = browserSupports()): value is string {
  return isValidColour(value, supports);
}

/** A side's theme id read against the theme files and the presets; anything else falls back to the side's own preset. */
export function resolveSide(
  id: string,
  side: "dark" | "light",
  files: readonly ThemeFile[],
  accent: string | null = null,
  supports: Supports = browserSupports(),
): ResolvedTheme {
  const cleanAccent = accent !== null && isValidColour(accent, supports) ? accent : null;
  const file = files.find((f) => f.id === id && !f.broken);
  if (file) {
    const tokens: Record<string, string> = {};
    for (const [k, v] of Object.entries(validTokens(file.tokens, supports))) tokens[cssVar(k)] = v;
    return { id, name: file.name, base: file.base, preset: basePreset(file.base).id, tokens, accent: cleanAccent };
  }
  const preset = presetById(id) ?? presetById(side)!;
  return { id: preset.id, name: preset.name, base: preset.base, preset: preset.id, tokens: {}, accent: cleanAccent };
}

export function resolveThemes(
  prefs: { themeMode: string; themeDark: string; themeLight: string; accent: string | null },
  files: readonly ThemeFile[],
  supports: Supports = browserSupports(),
): CachedTheme {
  const mode = prefs.themeMode === "light" || prefs.themeMode === "system" ? prefs.themeMode : "dark";
  return {
    mode,
    dark: resolveSide(prefs.themeDark, "dark", files, prefs.accent, supports),
    light: resolveSide(prefs.themeLight, "light", files, prefs.accent, supports),
  };
}

export function systemPrefersDark(): boolean {
  return typeof matchMedia !== "function" || matchMedia("(prefers-color-scheme: dark)").matches;
}

/** Which side shows now: "dark", "light", or by the system's preference. */
export function shownSide(mode: string, systemDark: boolean): "dark" | "light" {
  return mode === "light" || (mode === "system" && !systemDark) ? "light" : "dark";
}

export function chooseSide(theme: CachedTheme, prefersDark = systemPrefersDark()): ResolvedTheme {
  return shownSide(theme.mode, prefersDark) === "light" ? theme.light : theme.dark;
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

/** The stylesheet's own colour names and the token each one follows. */
const STYLESHEET_NAMES: Record<string, string> = {
  "--color-surface": "surface-side",
  "--color-text": "ink",
  "--color-muted": "ink-muted",
  "--color-faint": "ink-faint",
};

/**
 * The variables of one side: its preset's tokens, the side's valid tokens over them, a valid accent
 * with its derived tokens, and the stylesheet's names. A cached side is read again here, so a damaged
 * cache cannot put an unknown name or a refused value on the page.
 */
export function themeVariables(side: ResolvedTheme, supports: Supports = browserSupports()): Record<string, string> {
  const vars: Record<string, string> = {};
  const preset = presetById(side.preset) ?? basePreset(side.base === "light" ? "light" : "dark");
  for (const [key, value] of Object.entries(preset.tokens)) vars[cssVar(key)] = value;
  const own = side.tokens && typeof side.tokens === "object" ? side.tokens : {};
  for (const [key, value] of Object.entries(validTokens(own, supports))) vars[cssVar(key)] = value;
  if (side.accent !== null && side.accent !== undefined && isValidColour(side.accent, supports)) Object.assign(vars, accentTokens(side.accent));
  for (const [name, key] of Object.entries(STYLESHEET_NAMES)) vars[name] = vars[cssVar(key)];
  return vars;
}

let setLast: string[] = [];

/** Replaces the variables the previous call set with this side's, and tells the page. */
export function applyTheme(side: ResolvedTheme, root: HTMLElement = document.documentElement, supports: Supports = browserSupports()): void {
  const vars = themeVariables(side, supports);
  for (const name of setLast) if (!(name in vars)) root.style.removeProperty(name);
  root.style.removeProperty("background-color");
  root.style.removeProperty("color-scheme");
  const preset = presetById(side.preset) ?? basePreset(side.base === "light" ? "light" : "dark");
  root.dataset.theme = preset.id;
  root.dataset.themeBase = preset.base;
  if (side.accent !== null && side.accent !== undefined && isValidColour(side.accent, supports)) root.dataset.accent = side.accent;
  else delete root.dataset.accent;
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
