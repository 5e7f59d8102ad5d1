// Records of the user's preferences, the update status and themes.
// Plain data schemas: no React, no DOM. A preferences answer is read key by key over the defaults.
import { z } from "zod";
import { LineHeight, ThemeId, ThemeMode } from "./ids";

export const TEXT_SIZES = [0.85, 0.925, 1, 1.1, 1.25] as const;

/** The text size nearest to `value`; on a tie 1 wins when it is one of the two, else the smaller. */
export function snapTextSize(value: number): number {
  let best: number = TEXT_SIZES[0];
  let bestDistance = Math.abs(value - best);
  for (const size of TEXT_SIZES.slice(1)) {
    const distance = Math.abs(value - size);
    if (distance < bestDistance || (distance === bestDistance && size === 1)) {
      best = size;
      bestDistance = distance;
    }
  }
  return best;
}

export const PREFS_DEFAULTS = {
  sendWithModifierEnter: false,
  themeMode: "dark",
  themeDark: "dark",
  themeLight: "light",
  accent: null,
  bodyFont: "",
  codeFont: "",
  lineHeight: "normal",
  textSize: 1,
  sessionTools: true,
} as const;

/** The rule of each preference key, without its default. */
export const prefsRules = {
  sendWithModifierEnter: z.boolean(),
  themeMode: ThemeMode,
  themeDark: z.string().max(80),
  themeLight: z.string().max(80),
  accent: z.string().max(80).nullable(),
  bodyFont: z.string().max(200),
  codeFont: z.string().max(200),
  lineHeight: LineHeight,
  textSize: z.number().transform(snapTextSize),
  sessionTools: z.boolean(),
};

type PrefsShape = { [K in keyof typeof prefsRules]: z.output<(typeof prefsRules)[K]> };
export type Prefs = PrefsShape;

function readPrefs(value: unknown): Prefs {
  const prefs: Prefs = { ...PREFS_DEFAULTS };
  if (value === null || typeof value !== "object" || Array.isArray(value)) return prefs;
  const record = value as Record<string, unknown>;
  const out = prefs as Record<string, unknown>;
  for (const key of Object.keys(prefsRules) as (keyof Prefs)[]) {
    if (!Object.prototype.hasOwnProperty.call(record, key)) continue;
    const parsed = prefsRules[key].safeParse(record[key]);
    if (parsed.success) out[key] = parsed.data;
  }
  return prefs;
}

/** Any answer reads as preferences: valid keys taken, every other key at its default. */
export const Prefs = z.unknown().transform(readPrefs);

export const PrefsPatch = z.object({
  sendWithModifierEnter: prefsRules.sendWithModifierEnter.optional(),
  themeMode: prefsRules.themeMode.optional(),
  themeDark: prefsRules.themeDark.optional(),
  themeLight: prefsRules.themeLight.optional(),
  accent: prefsRules.accent.optional(),
  bodyFont: prefsRules.bodyFont.optional(),
  codeFont: prefsRules.codeFont.optional(),
  lineHeight: prefsRules.lineHeight.optional(),
  textSize: z.number().optional(),
  sessionTools: prefsRules.sessionTools.optional(),
});
export type PrefsPatch = z.infer<typeof PrefsPatch>;

export const UpdateStatus = z.object({
  current: z.string(),
  latest: z.string().nullable().default(null),
  newer: z.boolean().default(false),
  auto: z.boolean().default(true),
  autoApply: z.boolean().default(false),
  phase: z.enum(["idle", "checking", "updating", "restart_required", "failed"]).default("idle"),
  error: z.string().nullable().default(null),
  checkedAt: z.number().nullable().default(null),
});
export type UpdateStatus = z.infer<typeof UpdateStatus>;

export const ThemeContent = z.object({
  name: z.string().min(1).max(80),
  base: z.enum(["dark", "light"]),
  tokens: z.record(z.string().max(60), z.string().max(400)),
});

export const ThemeFile = z.object({
  id: ThemeId,
  path: z.string(),
  name: z.string(),
  base: z.enum(["dark", "light"]),
  tokens: z.record(z.string(), z.string()),
  problems: z.array(z.string()),
  broken: z.boolean(),
});
export type ThemeFile = z.infer<typeof ThemeFile>;
