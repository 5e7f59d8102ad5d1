// The contrast check over the built-in themes' tokens: every ink that draws text, over every surface
// text sits on, reaches 4.5:1 (WCAG 2, normal text). Pure; the tests run it over every preset.
import { contrastRatio, type Rgba } from "./contrast";
import type { Preset } from "./themePresets";

export const TEXT_CONTRAST = 4.5;

export const TEXT_INKS = ["ink-signal", "ink", "ink-muted", "ink-faint", "danger", "diff-add", "diff-del", "focus"] as const;
export const TEXT_SURFACES = [
  "surface-floor", "surface-side", "surface-raised", "surface-selected", "surface-hover", "surface-deck", "surface-reading", "surface-reading-raised",
] as const;

function hex(value: string): Rgba | null {
  const m = /^#([0-9a-f]{6})$/i.exec(value.trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
}

/** The pairs of a preset that fall short, as "<ink> on <surface>: <ratio>:1". */
export function contrastShortfalls(preset: Preset): string[] {
  const out: string[] = [];
  for (const ink of TEXT_INKS) {
    const fg = hex(preset.tokens[ink] ?? "");
    if (!fg) {
      out.push(ink + ": not a #rrggbb colour");
      continue;
    }
    for (const surface of TEXT_SURFACES) {
      const bg = hex(preset.tokens[surface] ?? "");
      if (!bg) {
        out.push(surface + ": not a #rrggbb colour");
        continue;
      }
      const ratio = contrastRatio(fg, bg);
      if (ratio < TEXT_CONTRAST) out.push(`${ink} ${preset.tokens[ink]} on ${surface} ${preset.tokens[surface]}: ${ratio.toFixed(2)}:1`);
    }
  }
  return out;
}
