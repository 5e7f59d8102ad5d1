// What an app frame is told about its host: identity, capabilities and the host context with the
// current theme's style variables. Reads the page's computed style; runs on the page's loop.
import { APP_VERSION } from "../../desktop/version";

export const HOST_INFO = { name: "Norvanta", version: APP_VERSION };
export const CHANGED_NOTIFICATION = "norvanta/notifications/changed";

export interface FrameSandbox {
  csp: Record<string, string[]>;
  permissions: Record<string, object>;
}

export function hostCapabilities(sandbox: FrameSandbox, canMessage: boolean): Record<string, unknown> {
  return {
    openLinks: {},
    serverTools: {},
    serverResources: {},
    logging: {},
    ...(canMessage ? { message: { text: {} } } : {}),
    sandbox: { csp: sandbox.csp, permissions: sandbox.permissions },
    experimental: { [CHANGED_NOTIFICATION]: {} },
  };
}

// Token names of the theme, with the older names this page's styles still use as fallbacks.
const TOKEN_FALLBACK: Record<string, string> = {
  "surface-floor": "surface-floor", "surface-raised": "surface-raised", "surface-hover": "surface-raised",
  "surface-selected": "surface-raised", ink: "text", "ink-muted": "muted", "ink-faint": "faint", "ink-signal": "signal",
  line: "line", "line-strong": "line", focus: "accent", danger: "danger", "danger-bg": "surface-raised",
  "diff-add": "accent", "diff-add-bg": "surface-raised",
};

type Read = (name: string) => string;

function color(read: Read, key: string): string {
  return read("--color-" + key) || (TOKEN_FALLBACK[key] ? read("--color-" + TOKEN_FALLBACK[key]) : "");
}

/** The standard and vendor style variables, from the page's current values (empty ones left out). */
export function styleVariables(read: Read): { variables: Record<string, string>; vendor: Record<string, string> } {
  const c = (key: string) => color(read, key);
  const warningBg = c("ink-signal") ? `color-mix(in srgb, ${c("ink-signal")} 12%, transparent)` : "";
  const v: Record<string, string> = {
    "--color-background-primary": c("surface-floor"), "--color-background-secondary": c("surface-raised"),
    "--color-background-tertiary": c("surface-hover"), "--color-background-inverse": c("ink"),
    "--color-background-ghost": "transparent", "--color-background-info": c("surface-selected"),
    "--color-background-danger": c("danger-bg"), "--color-background-success": c("diff-add-bg"),
    "--color-background-warning": warningBg, "--color-background-disabled": c("surface-raised"),
    "--color-text-primary": c("ink"), "--color-text-secondary": c("ink-muted"), "--color-text-tertiary": c("ink-faint"),
    "--color-text-inverse": c("surface-floor"), "--color-text-ghost": c("ink-muted"), "--color-text-info": c("ink"),
    "--color-text-danger": c("danger"), "--color-text-success": c("diff-add"), "--color-text-warning": c("ink-signal"),
    "--color-text-disabled": c("ink-faint"),
    "--color-border-primary": c("line"), "--color-border-secondary": c("line-strong"), "--color-border-tertiary": c("surface-selected"),
    "--color-border-inverse": c("ink"), "--color-border-ghost": "transparent", "--color-border-info": c("line-strong"),
    "--color-border-danger": c("danger"), "--color-border-success": c("diff-add"), "--color-border-warning": c("ink-signal"),
    "--color-border-disabled": c("line"),
    "--color-ring-primary": c("focus"), "--color-ring-secondary": c("line-strong"), "--color-ring-inverse": c("surface-floor"),
    "--color-ring-info": c("focus"), "--color-ring-danger": c("danger"), "--color-ring-success": c("diff-add"),
    "--color-ring-warning": c("ink-signal"),
    "--font-sans": read("--font-sans"), "--font-mono": read("--font-mono"),
    "--font-weight-normal": "400", "--font-weight-medium": read("--font-weight-medium"),
    "--font-weight-semibold": read("--font-weight-semibold"), "--font-weight-bold": "700",
    "--font-text-xs-size": read("--text-xs"), "--font-text-sm-size": read("--text-sm"), "--font-text-md-size": read("--text-md"),
    "--font-text-lg-size": "15px",
    "--font-heading-xs-size": read("--text-md"), "--font-heading-sm-size": "15px", "--font-heading-md-size": "17px",
    "--font-heading-lg-size": read("--text-display"), "--font-heading-xl-size": "23px", "--font-heading-2xl-size": "28px",
    "--font-heading-3xl-size": "34px",
    "--border-radius-xs": read("--radius-sm"), "--border-radius-sm": read("--radius-sm"), "--border-radius-md": read("--radius-md"),
    "--border-radius-lg": read("--radius-lg"), "--border-radius-xl": read("--radius-lg"), "--border-radius-full": read("--radius-full"),
    "--border-width-regular": "1px",
    "--shadow-hairline": c("line") ? "0 0 0 1px " + c("line") : "", "--shadow-sm": read("--shadow-sticky"),
    "--shadow-md": read("--shadow-popover"), "--shadow-lg": read("--shadow-modal"),
  };
  for (const size of ["xs", "sm", "md", "lg"]) v[`--font-text-${size}-line-height`] = read("--leading-body");
  for (const size of ["xs", "sm", "md", "lg", "xl", "2xl", "3xl"]) v[`--font-heading-${size}-line-height`] = read("--leading-tight");
  const vendor: Record<string, string> = {
    "--norvanta-signal": c("ink-signal"),
    "--norvanta-scrollbar-thumb": read("--scrollbar-thumb"), "--norvanta-scrollbar-thumb-hover": read("--scrollbar-thumb-hover"),
    "--norvanta-scrollbar-track": read("--scrollbar-track"), "--norvanta-scrollbar-size": read("--scrollbar-size"),
    "--norvanta-scrollbar-inset": read("--scrollbar-thumb-inset"), "--norvanta-scrollbar-radius": read("--scrollbar-radius"),
  };
  const keep = (o: Record<string, string>) => Object.fromEntries(Object.entries(o).filter(([, value]) => value !== ""));
  return { variables: keep(v), vendor: keep(vendor) };
}

export function pageTheme(): "dark" | "light" {
  return document.documentElement.dataset.themeBase === "light" ? "light" : "dark";
}

export function hostContext(options: { fontScale: number; container: { width: number; height: number } | null }): Record<string, unknown> {
  const style = getComputedStyle(document.documentElement);
  const { variables, vendor } = styleVariables((name) => style.getPropertyValue(name).trim());
  return {
    theme: pageTheme(),
    platform: "desktop",
    displayMode: "inline",
    availableDisplayModes: ["inline"],
    containerDimensions: options.container ?? { maxHeight: 2000 },
    locale: navigator.language,
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    styles: { variables, norvanta: { fontScale: options.fontScale, variables: vendor } },
  };
}
