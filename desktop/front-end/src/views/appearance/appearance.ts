// Applies the preferences' theme side and typography to the root element once the host connection
// has been up (so the cached look stays until the preferences are known), and caches them in local
// storage for the next first paint. Runs on the page's loop.
import { useEffect, useState } from "react";
import type { Prefs } from "../../protocol/settingsRecords";
import { useApp, usePlatform } from "../../platform/context";
import { applyTheme, chooseSide, readCachedTheme, resolveThemes, storeTheme, systemPrefersDark } from "./theme";
import { useSpinAttributes } from "./spinAttributes";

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

const zoomSteps = [1, 0.85, 0.925, 1.1, 1.25];

/** A cached or preferred typography record with every field of the right kind. */
export function normalTypography(v: unknown): Typography {
  const r = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
  let textSize = 1;
  if (typeof r.textSize === "number" && Number.isFinite(r.textSize)) {
    const size = r.textSize;
    textSize = zoomSteps.reduce((best, z) => (Math.abs(z - size) < Math.abs(best - size) ? z : best), zoomSteps[0]);
  }
  return {
    bodyFont: typeof r.bodyFont === "string" ? r.bodyFont : "",
    codeFont: typeof r.codeFont === "string" ? r.codeFont : "",
    lineHeight: r.lineHeight === "compact" || r.lineHeight === "relaxed" || r.lineHeight === "normal" ? r.lineHeight : "normal",
    textSize,
  };
}

type Typography = Pick<Prefs, "bodyFont" | "codeFont" | "lineHeight" | "textSize">;

let typographySet: Record<string, string> = {};

export function applyTypography(t: Typography, root: HTMLElement = document.documentElement): void {
  const vars = typographyVars(t);
  for (const name of ["--font-sans", "--font-mono"]) {
    if (vars[name] && typeof CSS !== "undefined" && typeof CSS.supports === "function" && !CSS.supports("font-family", vars[name])) delete vars[name];
  }
  const changed = JSON.stringify(vars) !== JSON.stringify(typographySet);
  for (const name of Object.keys(typographySet)) if (!(name in vars)) root.style.removeProperty(name);
  for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
  (root.style as CSSStyleDeclaration & { zoom: string }).zoom = String(t.textSize);
  typographySet = vars;
  try {
    localStorage.setItem("qv-typography", JSON.stringify(t));
  } catch {
    // storage full or refused: the next start paints the default
  }
  if (changed) window.dispatchEvent(new Event("qv-themechange"));
}

/** Module start: the cached look, before the host is known. Errors leave the default look. */
export function applyCachedAppearance(): void {
  try {
    const cached = readCachedTheme();
    if (cached && cached.dark && cached.light) applyTheme(chooseSide(cached));
  } catch {
    // a damaged cache keeps the first paint's look
  }
  try {
    const raw = localStorage.getItem("qv-typography");
    if (raw) applyTypography(normalTypography(JSON.parse(raw)));
  } catch {
    // as above
  }
}

export function useAppearance() {
  const { system } = usePlatform();
  const connection = useApp((s) => s.connection);
  const prefs = useApp((s) => s.prefs);
  const files = useApp((s) => s.themeFiles);
  const [seen, setSeen] = useState(false);
  const [prefersDark, setPrefersDark] = useState(systemPrefersDark);
  useSpinAttributes();
  useEffect(() => {
    if (connection === "connected") setSeen(true);
  }, [connection]);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const query = matchMedia("(prefers-color-scheme: dark)");
    const follow = () => setPrefersDark(query.matches);
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
  useEffect(() => {
    if (!seen) return;
    const theme = resolveThemes(prefs, files);
    const side = chooseSide(theme, prefersDark);
    applyTheme(side);
    storeTheme(theme);
    system.setWindowAppearance(theme.mode === "system" ? null : side.base === "light" ? "light" : "dark", getComputedStyle(document.body).backgroundColor);
    // Prefs is a new object whenever any preference changes; only the theme's own fields decide here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [system, seen, prefs.themeMode, prefs.themeDark, prefs.themeLight, prefs.accent, files, prefersDark]);
  useEffect(() => {
    if (!seen) return;
    applyTypography(normalTypography(prefs));
    // Only the typography fields decide, not every change of the preferences.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seen, prefs.bodyFont, prefs.codeFont, prefs.lineHeight, prefs.textSize]);
}
