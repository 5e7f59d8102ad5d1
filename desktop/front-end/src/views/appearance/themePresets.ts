// The built-in theme presets with the value of every token (keyed by the token table's keys). Pure
// data; runs on the page's loop.

export interface Preset {
  id: string;
  name: string;
  base: "dark" | "light";
  tokens: Record<string, string>;
}

const terminalDark = {
  "term-black": "#1c1c1c", "term-red": "#ff6b6b", "term-green": "#7ad67a", "term-yellow": "#e8c76a", "term-blue": "#7aa2ff",
  "term-magenta": "#d08cff", "term-cyan": "#6fd3d8", "term-white": "#d6d6d6", "term-bright-black": "#5c5c5c",
  "term-bright-red": "#ff8f8f", "term-bright-green": "#9be89b", "term-bright-yellow": "#f5da8c", "term-bright-blue": "#9cbaff",
  "term-bright-magenta": "#e2afff", "term-bright-cyan": "#93e6ea", "term-bright-white": "#ffffff",
};

const terminalLight = {
  "term-black": "#1d1d1d", "term-red": "#c4302b", "term-green": "#2e7d32", "term-yellow": "#8a6d00", "term-blue": "#2b5fd9",
  "term-magenta": "#8e3bbf", "term-cyan": "#00838f", "term-white": "#bdbdbd", "term-bright-black": "#616161",
  "term-bright-red": "#e0463f", "term-bright-green": "#43a047", "term-bright-yellow": "#b08900", "term-bright-blue": "#4a7cf0",
  "term-bright-magenta": "#a957d6", "term-bright-cyan": "#00a3b0", "term-bright-white": "#f5f5f5",
};

const shape = {
  "scrollbar-size": "10px", "scrollbar-thumb-inset": "2px", "scrollbar-radius": "6px",
};

const dark: Record<string, string> = {
  "surface-floor": "#141414", "surface-side": "#1c1c1c", "surface-raised": "#262626", "surface-selected": "#2f2f2f",
  "surface-hover": "#232323", "surface-deck": "#101010", "surface-reading": "#181818", "surface-reading-raised": "#222222",
  "line": "#333333", "line-strong": "#4a4a4a",
  "ink-signal": "#ffffff", "ink": "#d9d9d9", "ink-muted": "#a0a0a0", "ink-faint": "#969696",
  "diff-add": "#7ad67a", "diff-add-bg": "rgb(122 214 122 / 0.12)", "diff-del": "#ff7b7b", "diff-del-bg": "rgb(255 123 123 / 0.12)",
  "danger": "#ff6060", "danger-bg": "rgb(255 93 93 / 0.14)",
  "focus": "#7aa2ff", "selection": "rgb(122 162 255 / 0.35)", "scrim": "rgb(0 0 0 / 0.55)", "scrim-thin": "rgb(0 0 0 / 0.25)",
  "signal-glow": "rgb(255 255 255 / 0.35)",
  "scrollbar-track": "transparent", "scrollbar-thumb": "#3a3a3a", "scrollbar-thumb-hover": "#4f4f4f", ...shape,
  "keycap-top": "#2e2e2e", "keycap-bottom": "#222222", "keycap-border": "#444444",
  "activity-1": "#3d5a99", "activity-2": "#7aa2ff", "activity-3": "#a9c2ff", "activity-4": "#7aa2ff", "activity-5": "#3d5a99",
  "term-bg": "#141414", "term-log-bg": "#101010", "term-fg": "#d9d9d9", "term-cursor": "#ffffff", "term-selection": "rgb(122 162 255 / 0.35)",
  ...terminalDark,
  "shadow-popover": "0 8px 24px rgb(0 0 0 / 0.5)", "shadow-popover-up": "0 -8px 24px rgb(0 0 0 / 0.5)",
  "shadow-dropdown": "0 6px 18px rgb(0 0 0 / 0.45)", "shadow-notice": "0 4px 14px rgb(0 0 0 / 0.45)",
  "shadow-modal": "0 18px 48px rgb(0 0 0 / 0.6)", "shadow-sticky": "0 2px 10px rgb(0 0 0 / 0.4)",
  "shadow-dock": "0 -4px 16px rgb(0 0 0 / 0.4)", "shadow-dock-raised": "0 -8px 28px rgb(0 0 0 / 0.55)",
  "shadow-key": "0 1px 0 rgb(0 0 0 / 0.6)", "shadow-chip": "0 1px 3px rgb(0 0 0 / 0.4)",
};

const light: Record<string, string> = {
  "surface-floor": "#e8e8e8", "surface-side": "#f4f4f4", "surface-raised": "#ffffff", "surface-selected": "#dcdcdc",
  "surface-hover": "#ececec", "surface-deck": "#dedede", "surface-reading": "#fafafa", "surface-reading-raised": "#ffffff",
  "line": "#d0d0d0", "line-strong": "#b0b0b0",
  "ink-signal": "#000000", "ink": "#1d1d1d", "ink-muted": "#555555", "ink-faint": "#616161",
  "diff-add": "#286e2c", "diff-add-bg": "rgb(46 125 50 / 0.12)", "diff-del": "#b42c28", "diff-del-bg": "rgb(196 48 43 / 0.12)",
  "danger": "#b42c28", "danger-bg": "rgb(196 48 43 / 0.1)",
  "focus": "#2858ca", "selection": "rgb(43 95 217 / 0.25)", "scrim": "rgb(0 0 0 / 0.35)", "scrim-thin": "rgb(0 0 0 / 0.15)",
  "signal-glow": "rgb(0 0 0 / 0.2)",
  "scrollbar-track": "transparent", "scrollbar-thumb": "#c2c2c2", "scrollbar-thumb-hover": "#a8a8a8", ...shape,
  "keycap-top": "#ffffff", "keycap-bottom": "#ececec", "keycap-border": "#c8c8c8",
  "activity-1": "#9db6ef", "activity-2": "#2b5fd9", "activity-3": "#1d46a8", "activity-4": "#2b5fd9", "activity-5": "#9db6ef",
  "term-bg": "#fafafa", "term-log-bg": "#f0f0f0", "term-fg": "#1d1d1d", "term-cursor": "#000000", "term-selection": "rgb(43 95 217 / 0.25)",
  ...terminalLight,
  "shadow-popover": "0 8px 24px rgb(0 0 0 / 0.15)", "shadow-popover-up": "0 -8px 24px rgb(0 0 0 / 0.15)",
  "shadow-dropdown": "0 6px 18px rgb(0 0 0 / 0.14)", "shadow-notice": "0 4px 14px rgb(0 0 0 / 0.14)",
  "shadow-modal": "0 18px 48px rgb(0 0 0 / 0.22)", "shadow-sticky": "0 2px 10px rgb(0 0 0 / 0.12)",
  "shadow-dock": "0 -4px 16px rgb(0 0 0 / 0.12)", "shadow-dock-raised": "0 -8px 28px rgb(0 0 0 / 0.18)",
  "shadow-key": "0 1px 0 rgb(0 0 0 / 0.2)", "shadow-chip": "0 1px 3px rgb(0 0 0 / 0.15)",
};

export const PRESETS: readonly Preset[] = [
  { id: "dark", name: "Dark", base: "dark", tokens: dark },
  { id: "light", name: "Light", base: "light", tokens: light },
  {
    id: "hc-dark", name: "High contrast dark", base: "dark",
    tokens: { ...dark, "surface-floor": "#000000", "surface-side": "#000000", "surface-raised": "#111111", "surface-reading": "#000000",
      "surface-reading-raised": "#111111", "line": "#7a7a7a", "line-strong": "#bdbdbd", "ink": "#f0f0f0", "ink-muted": "#c8c8c8",
      "ink-faint": "#9a9a9a", "term-bg": "#000000" },
  },
  {
    id: "hc-light", name: "High contrast light", base: "light",
    tokens: { ...light, "surface-floor": "#ffffff", "surface-side": "#ffffff", "surface-raised": "#ffffff", "surface-reading": "#ffffff",
      "surface-reading-raised": "#f4f4f4", "line": "#5c5c5c", "line-strong": "#1d1d1d", "ink": "#111111", "ink-muted": "#3a3a3a",
      "ink-faint": "#5e5e5e", "term-bg": "#ffffff" },
  },
];

export function presetById(id: string): Preset | undefined {
  return PRESETS.find((p) => p.id === id);
}

/** The first preset of a base: what a theme file of that base builds on. */
export function basePreset(base: "dark" | "light"): Preset {
  return PRESETS.find((p) => p.base === base)!;
}
