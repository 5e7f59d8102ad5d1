// Applies the preferences' theme side and typography to the root element once the host connection
// has been up (so the cached look stays until the preferences are known), and caches them in local
// storage for the next first paint. Runs on the page's loop.
import { useEffect, useState } from "react";
import type { Prefs } from "../protocol/settingsRecords";
import { useApp } from "./context";
import { applyThemeTokens } from "../views/appearance/themeApply";
import { useSpinAttributes } from "../views/appearance/spinAttributes";

const leading = { compact: 0.88, normal: 1, relaxed: 1.12 } as const;
const sansStack = "-apple-system, BlinkMacSystemFont, 'Apple SD Gothic Neo', 'Pretendard Variable', Pretendard, system-ui, sans-serif";
const monoStack = "ui-monospace, 'SF Mono', 'JetBrains Mono', Menlo, monospace";
const generic = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "ui-monospace", "ui-sans-serif", "ui-serif"]);

/** A user's font list as CSS: quoted or generic names stay, others are quoted with quotes removed. */
export function fontList(list: string): string {
  return list
    .split(",")
    .map((n) => n.trim())
    .filter((n) => n !== "")
    .map((n) => (/^(["']).*\1$/.test(n) || generic.has(n) ? n : '"' + n.replace(/["'\\]/g, "") + '"'))
    .join(", ");
}

export function typographyVars(p: Pick<Prefs, "bodyFont" | "codeFont" | "lineHeight" | "textSize">): Record<string, string> {
  const vars: Record<string, string> = {};
  const body = fontList(p.bodyFont);
  const code = fontList(p.codeFont);
  if (body) vars["--font-sans"] = body + ", " + sansStack;
  if (code) vars["--font-mono"] = code + ", " + monoStack;
  const f = leading[p.lineHeight as keyof typeof leading] ?? 1;
  if (f !== 1) {
    vars["--leading-body"] = String(Math.round(1.65 * f * 1000) / 1000);
    vars["--leading-code"] = String(Math.round(1.5 * f * 1000) / 1000);
  }
  vars["--text-zoom"] = String(p.textSize);
  return vars;
}

function systemDark(): boolean {
  return typeof matchMedia !== "function" || matchMedia("(prefers-color-scheme: dark)").matches;
}

export function useAppearance() {
  const connection = useApp((s) => s.connection);
  const prefs = useApp((s) => s.prefs);
  const themeFiles = useApp((s) => s.themeFiles);
  const [seen, setSeen] = useState(false);
  useSpinAttributes();
  useEffect(() => {
    if (connection === "connected") setSeen(true);
  }, [connection]);
  useEffect(() => {
    if (!seen) return;
    const root = document.documentElement;
    const mode = prefs.themeMode;
    const base = mode === "light" || (mode === "system" && !systemDark()) ? "light" : "dark";
    root.style.removeProperty("background-color");
    root.style.removeProperty("color-scheme");
    root.dataset.themeBase = base;
    applyThemeTokens(root, prefs, themeFiles);
    const vars = typographyVars(prefs);
    for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
    (root.style as CSSStyleDeclaration & { zoom: string }).zoom = String(prefs.textSize);
    try {
      localStorage.setItem(
        "qv-typography",
        JSON.stringify({ bodyFont: prefs.bodyFont, codeFont: prefs.codeFont, lineHeight: prefs.lineHeight, textSize: prefs.textSize }),
      );
    } catch {
      // storage full or refused: the next start paints the default
    }
    window.dispatchEvent(new Event("qv-themechange"));
  }, [seen, prefs, themeFiles]);
}
