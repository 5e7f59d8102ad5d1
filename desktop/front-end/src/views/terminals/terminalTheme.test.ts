import { describe, expect, it } from "vitest";
import { terminalLook } from "./terminalTheme";

const vars: Record<string, string> = {
  "--color-term-fg": "#ddd",
  "--color-term-bg": "#111",
  "--color-term-log-bg": "#222",
  "--color-term-cursor": "#f0f",
  "--color-term-red": "#e00",
  "--color-term-bright-red": " #f55 ",
  "--font-mono": "Mono",
  "--text-xs": "0.75rem",
};

describe("terminal look", () => {
  it("a shell takes its own background and cursor", () => {
    const look = terminalLook("shell", (n) => vars[n] ?? "", 16);
    expect(look.theme).toMatchObject({ foreground: "#ddd", background: "#111", cursor: "#f0f", red: "#e00", brightRed: "#f55" });
    expect(look.theme.green).toBeUndefined();
    expect(look).toMatchObject({ fontFamily: "Mono", fontSize: 12 });
  });

  it("a log takes the log background, also as its cursor", () => {
    expect(terminalLook("log", (n) => vars[n] ?? "").theme).toMatchObject({ background: "#222", cursor: "#222" });
  });

  it.each([["13px", 13], ["13", 13], ["calc(1px)", undefined], ["-2px", undefined], ["", undefined]])("font size %s", (text, px) => {
    expect(terminalLook("shell", (n) => (n === "--text-xs" ? text : "")).fontSize).toBe(px);
  });
});
