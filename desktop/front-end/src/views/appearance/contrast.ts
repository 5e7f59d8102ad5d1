// The urgency check of a theme: WCAG 2 contrast of each ink over each surface, and the findings
// where the ink order (signal, text, secondary, background information) does not strictly fall.
// Pure functions; the colours are read by urgencyCheck.ts. Runs on the page's loop.

/** Red, green, blue 0–255 and alpha 0–1. */
export type Rgba = [number, number, number, number];

export const SURFACES: readonly [key: string, words: string][] = [
  ["surface-floor", "the floor"],
  ["surface-side", "the sidebar"],
  ["surface-raised", "raised surfaces"],
  ["surface-reading", "the conversation"],
  ["surface-reading-raised", "cards in the conversation"],
];

export const INKS: readonly [key: string, words: string][] = [
  ["ink-signal", "signal"],
  ["ink", "text"],
  ["ink-muted", "secondary"],
  ["ink-faint", "background information"],
];

export const URGENCY_BREAKS = "The urgency order breaks: the signal has to stand out most, then text, secondary, background.";

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function relativeLuminance([r, g, b]: Rgba): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

export function contrastRatio(a: Rgba, b: Rgba): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/** `top` painted over an opaque `bottom`. */
export function over(top: Rgba, bottom: Rgba): Rgba {
  const a = top[3];
  const mix = (i: 0 | 1 | 2) => top[i] * a + bottom[i] * (1 - a);
  return [mix(0), mix(1), mix(2), 1];
}

const black: Rgba = [0, 0, 0, 1];

/** The findings for colours read from a theme (a key missing or null is unknown and compares with nothing). */
export function urgencyFindings(colours: Record<string, Rgba | null | undefined>): string[] {
  const findings: string[] = [];
  for (const [surfaceKey, surfaceWords] of SURFACES) {
    const raw = colours[surfaceKey];
    if (!raw) continue;
    const surface = raw[3] < 1 ? over(raw, black) : raw;
    const ratios = INKS.map(([inkKey]) => {
      const ink = colours[inkKey];
      return ink ? contrastRatio(over(ink, surface), surface) : null;
    });
    for (let i = 1; i < INKS.length; i++) {
      const earlier = ratios[i - 1];
      const later = ratios[i];
      if (earlier === null || later === null) continue;
      if (!(earlier > later)) findings.push(`On ${surfaceWords}, ${INKS[i][1]} stands out as much as ${INKS[i - 1][1]} or more.`);
    }
  }
  return findings;
}
