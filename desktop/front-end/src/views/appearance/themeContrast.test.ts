import { describe, expect, it } from "vitest";
import { PRESETS } from "./themePresets";
import { contrastShortfalls } from "./themeContrast";
import { urgencyFindings, type Rgba } from "./contrast";

describe("text contrast of the built-in themes", () => {
  it.each(PRESETS.map((p) => [p.id, p] as const))("%s: every text ink reaches 4.5:1 on every surface", (_id, preset) => {
    expect(contrastShortfalls(preset)).toEqual([]);
  });

  it.each(PRESETS.map((p) => [p.id, p] as const))("%s: the urgency order still falls", (_id, preset) => {
    const colours: Record<string, Rgba> = {};
    for (const [k, v] of Object.entries(preset.tokens)) {
      const m = /^#([0-9a-f]{6})$/i.exec(v);
      if (m) colours[k] = [parseInt(m[1].slice(0, 2), 16), parseInt(m[1].slice(2, 4), 16), parseInt(m[1].slice(4), 16), 1];
    }
    expect(urgencyFindings(colours)).toEqual([]);
  });

  it("names the pairs that fall short", () => {
    const dim = { ...PRESETS[0], tokens: { ...PRESETS[0].tokens, "ink-faint": "#4b5f8e" } };
    expect(contrastShortfalls(dim)).toContain("ink-faint #4b5f8e on surface-side #1c1c1c: 2.70:1");
  });
});
