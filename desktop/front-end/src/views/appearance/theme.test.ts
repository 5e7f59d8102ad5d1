import { afterEach, describe, expect, it, vi } from "vitest";
import { accentTokens, applyTheme, chooseSide, PRESETS, resolveSide, resolveThemes, rgbOf, shownSide, themeVariables, type ResolvedTheme } from "./theme";
import { cssVar, invalidTokenLines, isValidTokenValue, TOKENS, tokenDef, tokenGroups, validTokens } from "./themeTokens";
import type { ThemeFile } from "../../protocol/settingsRecords";

// A stand-in for the browser's test: colours are hex only, widths end in px, shadows hold "px".
const supports = (property: string, value: string) =>
  property === "color" ? /^#[0-9a-f]{6}$/i.test(value) : property === "width" ? /^\d+px$/.test(value) : /px/.test(value);

const prefs = { themeMode: "dark", themeDark: "mine", themeLight: "nope", accent: "#ff0000" };
const file = (over: Partial<ThemeFile>): ThemeFile => ({
  id: "mine", path: "/t/mine.json", name: "Mine", base: "dark", tokens: { ink: "#ffffff", "--color-line": "#111111", bogus: "1" }, problems: [], broken: false, ...over,
});

describe("the token table", () => {
  it("maps colours to --color-<key> and the others to --<key>, and knows a key by its variable", () => {
    expect(cssVar("ink")).toBe("--color-ink");
    expect(cssVar("scrollbar-size")).toBe("--scrollbar-size");
    expect(cssVar("shadow-modal")).toBe("--shadow-modal");
    expect(tokenDef("--color-ink")?.key).toBe("ink");
    expect(tokenDef("--scrollbar-size")?.key).toBe("scrollbar-size");
    expect(tokenDef("--color-scrollbar-size")).toBeUndefined();
    expect(tokenDef("--ink")).toBeUndefined();
    expect(TOKENS.find((t) => t.key === "term-bright-cyan")?.label).toBe("Bright cyan");
    expect(tokenGroups().map((g) => g.group)).toEqual([
      "Surfaces", "Lines", "Ink", "Diff and danger", "Interaction", "Scrollbar", "Keycap", "Activity", "Terminal", "Shadows",
    ]);
  });

  it.each([
    ["ink", "#112233", true],
    ["--color-ink", "#112233", true],
    ["--color-unknown", "#112233", false],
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

  it("every preset sets every token", () => {
    for (const preset of PRESETS) expect(Object.keys(preset.tokens).sort()).toEqual(TOKENS.map((t) => t.key).sort());
  });
});

describe("resolving the sides", () => {
  it("takes a file's known valid tokens by variable name, falls back by side and keeps a valid accent", () => {
    const t = resolveThemes(prefs, [file({})], supports);
    expect(t.dark).toEqual({ id: "mine", name: "Mine", base: "dark", preset: "dark", tokens: { "--color-ink": "#ffffff", "--color-line": "#111111" }, accent: "#ff0000" });
    expect(t.light).toMatchObject({ id: "light", preset: "light", tokens: {} });
    expect(resolveThemes(prefs, [file({ broken: true })], supports).dark.id).toBe("dark");
    expect(resolveThemes({ ...prefs, themeDark: "hc-dark" }, [], supports).dark).toMatchObject({ id: "hc-dark", name: "High contrast dark" });
    expect(resolveThemes({ ...prefs, accent: "red; background: url(x)" }, [], supports).dark.accent).toBeNull();
  });

  it("builds a file on the first preset of its base", () => {
    expect(resolveSide("mine", "light", [file({ base: "light" })], null, supports)).toMatchObject({ name: "Mine", base: "light", preset: "light" });
    expect(resolveSide("hc-light", "light", [], null, supports).name).toBe("High contrast light");
    expect(resolveSide("gone", "light", [], null, supports).id).toBe("light");
  });

  it("chooses the side by mode and the system preference", () => {
    const t = resolveThemes({ ...prefs, themeMode: "system" }, [], supports);
    expect(chooseSide(t, true).base).toBe("dark");
    expect(chooseSide(t, false).base).toBe("light");
    expect(resolveThemes({ ...prefs, themeMode: "odd" }, [], supports).mode).toBe("dark");
    expect(shownSide("dark", false)).toBe("dark");
    expect(shownSide("light", true)).toBe("light");
  });
});

describe("the variables of a side", () => {
  const side: ResolvedTheme = {
    id: "mine", name: "Mine", base: "dark", preset: "dark", tokens: { "--color-ink": "#123456", "--color-line": "banana", "--scrollbar-size": "9px" }, accent: null,
  };

  it("lays the side's valid tokens over the preset and feeds the stylesheet's own names", () => {
    const vars = themeVariables(side, supports);
    expect(vars["--color-ink"]).toBe("#123456");
    expect(vars["--color-text"]).toBe("#123456");
    expect(vars["--color-line"]).toBe(PRESETS[0].tokens.line);
    expect(vars["--scrollbar-size"]).toBe("9px");
    expect(vars["--color-accent"]).toBeUndefined();
  });

  it("derives the accent's tokens, and drops an accent that is not a colour", () => {
    const vars = themeVariables({ ...side, accent: "#6ea8fe" }, supports);
    expect(vars["--color-focus"]).toBe("#6ea8fe");
    expect(vars["--color-selection"]).toBe("color-mix(in oklab, #6ea8fe 35%, transparent)");
    expect(vars["--color-activity-3"]).toBe("color-mix(in oklab, #6ea8fe 70%, white)");
    expect(accentTokens("red")["--color-activity-1"]).toBe("color-mix(in oklab, red 60%, black)");
    expect(themeVariables({ ...side, accent: "red; background: url(x)" }, supports)["--color-accent"]).toBeUndefined();
  });

  it("keeps unknown names and refused values of a damaged cache off the page", () => {
    const vars = themeVariables({ ...side, tokens: { "--evil": "url(x)", "--color-ink": "url(x)" }, preset: "nope" }, supports);
    expect(vars["--evil"]).toBeUndefined();
    expect(vars["--color-ink"]).toBe(PRESETS[0].tokens.ink);
  });
});

describe("applying a side", () => {
  afterEach(() => vi.unstubAllGlobals());

  function fakeRoot() {
    const props = new Map<string, string>([["background-color", "#141414"], ["color-scheme", "dark"]]);
    const style = { setProperty: (k: string, v: string) => void props.set(k, v), removeProperty: (k: string) => void props.delete(k) };
    return { props, root: { style, dataset: {} as Record<string, string> } as unknown as HTMLElement };
  }

  it("replaces the first paint's look and what it set before, and tells the page each time", () => {
    const events: string[] = [];
    vi.stubGlobal("window", { dispatchEvent: (e: Event) => events.push(e.type) });
    const { props, root } = fakeRoot();
    applyTheme({ id: "mine", name: "Mine", base: "dark", preset: "dark", tokens: { "--color-ink": "#123456" }, accent: "#ff3366" }, root, supports);
    expect(props.has("background-color")).toBe(false);
    expect(props.has("color-scheme")).toBe(false);
    expect(props.get("--color-ink")).toBe("#123456");
    expect(props.get("--color-accent")).toBe("#ff3366");
    expect(root.dataset).toEqual({ theme: "dark", themeBase: "dark", accent: "#ff3366" });
    applyTheme({ id: "light", name: "Light", base: "light", preset: "light", tokens: {}, accent: null }, root, supports);
    expect(props.has("--color-accent")).toBe(false);
    expect(props.get("--color-ink")).toBe(PRESETS[1].tokens.ink);
    expect(props.get("--color-focus")).toBe(PRESETS[1].tokens.focus);
    expect(root.dataset).toEqual({ theme: "light", themeBase: "light" });
    expect(events).toEqual(["qv-themechange", "qv-themechange"]);
  });
});

describe("the window's background", () => {
  it("reads rgb colours", () => {
    expect(rgbOf("rgb(20, 21, 22)")).toEqual([20, 21, 22]);
    expect(rgbOf("rgba(1, 2, 3, 0.5)")).toEqual([1, 2, 3]);
    expect(rgbOf("#fff")).toBeNull();
  });
});
