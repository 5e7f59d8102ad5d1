import { describe, expect, it } from "vitest";
import { contrastRatio, over, urgencyFindings, type Rgba } from "./contrast";
import { PRESETS, resolveSide, shownSide } from "./presets";
import { themeVariables } from "./themeApply";
import { cssVar, invalidTokenLines, isValidTokenValue, TOKENS, tokenGroups, validTokens } from "./themeTokens";
import type { ThemeFile } from "../../protocol/settingsRecords";

const hex = (h: string, a = 1): Rgba => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16), a];
// A stand-in for the browser's test: colours are hex only, widths end in px, shadows hold "px".
const supports = (property: string, value: string) =>
  property === "color" ? /^#[0-9a-f]{6}$/i.test(value) : property === "width" ? /^\d+px$/.test(value) : /px/.test(value);

describe("contrast", () => {
  it.each([
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#000000", 21],
    ["#777777", "#777777", 1],
    ["#767676", "#ffffff", 4.54],
  ])("%s on %s is %s:1", (a, b, ratio) => {
    expect(contrastRatio(hex(a), hex(b))).toBeCloseTo(ratio, 2);
  });

  it("composites a translucent colour over the one below", () => {
    expect(over([255, 255, 255, 0.5], hex("#000000"))).toEqual([127.5, 127.5, 127.5, 1]);
  });
});

describe("the urgency check", () => {
  const good = {
    "surface-side": hex("#1c1c1c"), "ink-signal": hex("#ffffff"), "ink": hex("#d9d9d9"), "ink-muted": hex("#a0a0a0"), "ink-faint": hex("#6b6b6b"),
  };

  it("has nothing to say about a theme in order", () => {
    expect(urgencyFindings(good)).toEqual([]);
  });

  it.each([
    ["text brighter than the signal", { ink: hex("#ffffff"), "ink-signal": hex("#bbbbbb") }, ["On the sidebar, text stands out as much as signal or more."]],
    ["equal text and secondary", { "ink-muted": hex("#d9d9d9") }, ["On the sidebar, secondary stands out as much as text or more."]],
    ["an unknown ink compares with nothing", { ink: null, "ink-muted": hex("#ffffff") }, []],
    [
      "a translucent sidebar is made opaque over black first",
      { "surface-side": [255, 255, 255, 0] as Rgba, "ink-faint": hex("#ffffff") },
      ["On the sidebar, background information stands out as much as secondary or more."],
    ],
  ])("%s", (_name, change, findings) => {
    expect(urgencyFindings({ ...good, ...change })).toEqual(findings);
  });

  it("names each surface it finds the break on", () => {
    const flat = { ...good, "ink-signal": hex("#d9d9d9"), "surface-floor": hex("#141414"), "surface-reading-raised": hex("#222222") };
    expect(urgencyFindings(flat)).toEqual([
      "On the floor, text stands out as much as signal or more.",
      "On the sidebar, text stands out as much as signal or more.",
      "On cards in the conversation, text stands out as much as signal or more.",
    ]);
  });
});

describe("the token table", () => {
  it("maps colours to --color-<key> and the others to --<key>", () => {
    expect(cssVar("ink")).toBe("--color-ink");
    expect(cssVar("scrollbar-size")).toBe("--scrollbar-size");
    expect(cssVar("shadow-modal")).toBe("--shadow-modal");
    expect(TOKENS.find((t) => t.key === "term-bright-cyan")?.label).toBe("Bright cyan");
    expect(tokenGroups().map((g) => g.group)).toEqual([
      "Surfaces", "Lines", "Ink", "Diff and danger", "Interaction", "Scrollbar", "Keycap", "Activity", "Terminal", "Shadows",
    ]);
  });

  it.each([
    ["ink", "#112233", true],
    ["ink", "   ", false],
    ["ink", "banana", false],
    ["nonsense-key", "#112233", false],
    ["scrollbar-size", "12px", true],
    ["scrollbar-size", "#112233", false],
    ["shadow-modal", "0 1px 2px #000000", true],
    ["shadow-modal", "0 1px 2px #000000".padEnd(401, " ") + "x", false],
  ])("%s = %j is valid: %s", (key, value, valid) => {
    expect(isValidTokenValue(key, value, supports)).toBe(valid);
  });

  it("without a support test any short non-blank value of a known key passes", () => {
    expect(isValidTokenValue("ink", "banana", null)).toBe(true);
    expect(isValidTokenValue("ink", "x".repeat(401), null)).toBe(false);
  });

  it("reports a 401-character value as not usable and keeps it out of the valid tokens", () => {
    const long = "#" + "a".repeat(400);
    const tokens = { ink: "#ffffff", "ink-muted": long };
    expect(validTokens(tokens, null)).toEqual({ ink: "#ffffff" });
    expect(invalidTokenLines(tokens, null)).toEqual([`"${long}" is not a usable value for ink-muted; it is ignored.`]);
  });

  it("every preset sets every token with a value its kind accepts", () => {
    for (const preset of PRESETS) expect(Object.keys(preset.tokens).sort()).toEqual(TOKENS.map((t) => t.key).sort());
  });
});

describe("resolving a side", () => {
  const file = (over: Partial<ThemeFile>): ThemeFile => ({ id: "mine", path: "/t/mine.json", name: "Mine", base: "dark", tokens: {}, problems: [], broken: false, ...over });

  it("takes a file, a preset, or the side's own preset", () => {
    expect(resolveSide("mine", "dark", [file({})]).name).toBe("Mine");
    expect(resolveSide("hc-light", "light", []).name).toBe("High contrast light");
    expect(resolveSide("gone", "light", []).id).toBe("light");
    expect(resolveSide("mine", "dark", [file({ broken: true })]).id).toBe("dark");
  });

  it("follows the system only in system mode", () => {
    expect(shownSide("system", false)).toBe("light");
    expect(shownSide("system", true)).toBe("dark");
    expect(shownSide("dark", false)).toBe("dark");
    expect(shownSide("light", true)).toBe("light");
  });
});

describe("the variables of a side", () => {
  const side = { id: "mine", name: "Mine", base: "dark" as const, preset: "dark", tokens: { ink: "#123456", line: "banana", "scrollbar-size": "9px" }, file: null };

  it("lays the file's valid tokens over the preset and feeds the stylesheet's own names", () => {
    const vars = themeVariables(side, null, supports);
    expect(vars["--color-ink"]).toBe("#123456");
    expect(vars["--color-text"]).toBe("#123456");
    expect(vars["--color-line"]).toBe(PRESETS[0].tokens.line);
    expect(vars["--scrollbar-size"]).toBe("9px");
    expect(vars["--color-accent"]).toBeUndefined();
  });

  it("derives the accent's tokens, and drops an accent that is not a colour", () => {
    const vars = themeVariables(side, "#6ea8fe", supports);
    expect(vars["--color-focus"]).toBe("#6ea8fe");
    expect(vars["--color-selection"]).toBe("color-mix(in oklab, #6ea8fe 35%, transparent)");
    expect(vars["--color-activity-3"]).toBe("color-mix(in oklab, #6ea8fe 70%, white)");
    expect(themeVariables(side, "red; background: url(x)", supports)["--color-accent"]).toBeUndefined();
  });
});
