// Puts the theme showing now onto the root element: the side's preset with the file's valid tokens as
// CSS variables, the accent with the tokens derived from it, and the names today's stylesheet reads.
// Values go in only through style.setProperty after the validity test, never into stylesheet text.
// Runs on the page's loop.
import type { Prefs, ThemeFile } from "../../protocol/settingsRecords";
import { presetById, resolveSide, shownSide, type ResolvedSide } from "./presets";
import { browserSupports, cssVar, isValidColour, validTokens, type Supports } from "./themeTokens";

/** The stylesheet's own colour names and the token each one follows. */
const STYLESHEET_NAMES: Record<string, string> = {
  "--color-surface": "surface-side",
  "--color-text": "ink",
  "--color-muted": "ink-muted",
  "--color-faint": "ink-faint",
};

/** The variables of one side: preset, file tokens, accent, and the stylesheet's names. */
export function themeVariables(side: ResolvedSide, accent: string | null, supports: Supports): Record<string, string> {
  const tokens = { ...presetById(side.preset)!.tokens, ...validTokens(side.tokens, supports) };
  const vars: Record<string, string> = {};
  for (const [key, value] of Object.entries(tokens)) vars[cssVar(key)] = value;
  if (accent !== null && isValidColour(accent, supports)) {
    const mix = (p: number, other: string) => `color-mix(in oklab, ${accent} ${p}%, ${other})`;
    vars["--color-accent"] = accent;
    vars["--color-focus"] = accent;
    vars["--color-selection"] = mix(35, "transparent");
    vars["--color-activity-1"] = mix(60, "black");
    vars["--color-activity-2"] = accent;
    vars["--color-activity-3"] = mix(70, "white");
    vars["--color-activity-4"] = accent;
    vars["--color-activity-5"] = mix(60, "black");
  }
  for (const [name, key] of Object.entries(STYLESHEET_NAMES)) vars[name] = tokens[key];
  return vars;
}

let applied: string[] = [];

export function systemPrefersDark(): boolean {
  return typeof matchMedia !== "function" || matchMedia("(prefers-color-scheme: dark)").matches;
}

/** Applies the side chosen by the preferences; answers whether any variable changed. */
export function applyThemeTokens(root: HTMLElement, prefs: Prefs, files: readonly ThemeFile[], systemDark = systemPrefersDark()): boolean {
  const sideName = shownSide(prefs.themeMode, systemDark);
  const side = resolveSide(sideName === "dark" ? prefs.themeDark : prefs.themeLight, sideName, files);
  const vars = themeVariables(side, prefs.accent, browserSupports());
  let changed = false;
  for (const name of applied) {
    if (!(name in vars)) {
      root.style.removeProperty(name);
      changed = true;
    }
  }
  for (const [name, value] of Object.entries(vars)) {
    if (root.style.getPropertyValue(name) !== value) {
      root.style.setProperty(name, value);
      changed = true;
    }
  }
  applied = Object.keys(vars);
  root.dataset.theme = side.preset;
  root.dataset.themeBase = side.base;
  if (prefs.accent !== null && isValidColour(prefs.accent, browserSupports())) root.dataset.accent = "";
  else delete root.dataset.accent;
  return changed;
}
