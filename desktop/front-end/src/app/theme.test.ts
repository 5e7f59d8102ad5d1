import { describe, expect, it } from "vitest";
import { accentTokens, chooseSide, resolveThemes, rgbOf, validToken } from "./theme";
import type { ThemeFile } from "../protocol/settingsRecords";

const prefs = { themeMode: "dark", themeDark: "mine", themeLight: "nope", accent: "#ff0000" };
const file = (over: Partial<ThemeFile>): ThemeFile => ({ id: "mine", path: "/t", name: "Mine", base: "dark", tokens: { ink: "#fff", "--color-line": "#111", bogus: "1" }, problems: [], broken: false, ...over });

describe("themes", () => {
  it("takes a file's known tokens, falls back by side and keeps a valid accent", () => {
    const t = resolveThemes(prefs, [file({})]);
    expect(t.dark).toEqual({ id: "mine", name: "Mine", base: "dark", preset: "dark", tokens: { "--color-ink": "#fff", "--color-line": "#111" }, accent: "#ff0000" });
    expect(t.light).toMatchObject({ id: "light", preset: "light", tokens: {} });
    expect(resolveThemes(prefs, [file({ broken: true })]).dark.id).toBe("dark");
    expect(resolveThemes({ ...prefs, themeDark: "hc-dark" }, []).dark).toMatchObject({ id: "hc-dark", name: "High contrast dark" });
  });
  it("chooses the side by mode and the system preference", () => {
    const t = resolveThemes({ ...prefs, themeMode: "system" }, []);
    expect(chooseSide(t, true).base).toBe("dark");
    expect(chooseSide(t, false).base).toBe("light");
  });
  it("derives the accent tokens", () => {
    expect(accentTokens("red")["--color-selection"]).toBe("color-mix(in oklab, red 35%, transparent)");
    expect(accentTokens("red")["--color-activity-3"]).toBe("color-mix(in oklab, red 70%, white)");
  });
  it("checks tokens by the table", () => {
    expect(validToken("--color-ink", "#fff")).toBe(true);
    expect(validToken("--color-unknown", "#fff")).toBe(false);
    expect(validToken("--color-ink", " ")).toBe(false);
    expect(validToken("--color-ink", "x".repeat(401))).toBe(false);
  });
  it("reads rgb colours for the window", () => {
    expect(rgbOf("rgb(20, 21, 22)")).toEqual([20, 21, 22]);
    expect(rgbOf("rgba(1, 2, 3, 0.5)")).toEqual([1, 2, 3]);
    expect(rgbOf("#fff")).toBeNull();
  });
});
