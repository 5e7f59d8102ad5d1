// The theme token table (every key a theme may set, by group, with its kind and label), the CSS
// variable each key drives, and the validity rule of a token value, shared by start-up and the
// appearance page. Pure data and functions; runs on the page's loop.

export type TokenKind = "colour" | "length" | "shadow";

export interface TokenDef {
  key: string;
  label: string;
  kind: TokenKind;
  group: string;
}

const table: [group: string, kind: TokenKind, entries: [string, string][]][] = [
  ["Surfaces", "colour", [
    ["surface-floor", "Floor"], ["surface-side", "Sidebar"], ["surface-raised", "Raised: cards, menus, dialogs, inputs"],
    ["surface-selected", "Selected"], ["surface-hover", "Hover"], ["surface-deck", "Grid floor"],
    ["surface-reading", "Conversation"], ["surface-reading-raised", "Conversation, raised"],
  ]],
  ["Lines", "colour", [["line", "Line"], ["line-strong", "Strong line"]]],
  ["Ink", "colour", [
    ["ink-signal", "Signal: waiting for you"], ["ink", "Text"], ["ink-muted", "Secondary"], ["ink-faint", "Background information"],
  ]],
  ["Diff and danger", "colour", [
    ["diff-add", "Added"], ["diff-add-bg", "Added, background"], ["diff-del", "Deleted"], ["diff-del-bg", "Deleted, background"],
    ["danger", "Danger"], ["danger-bg", "Danger, background"],
  ]],
  ["Interaction", "colour", [
    ["focus", "Focus"], ["selection", "Selection"], ["scrim", "Scrim"], ["scrim-thin", "Thin scrim"], ["signal-glow", "Signal glow"],
  ]],
  ["Scrollbar", "colour", [["scrollbar-track", "Track"], ["scrollbar-thumb", "Thumb"], ["scrollbar-thumb-hover", "Thumb, hover"]]],
  ["Scrollbar", "length", [["scrollbar-size", "Size"], ["scrollbar-thumb-inset", "Thumb inset"], ["scrollbar-radius", "Radius"]]],
  ["Keycap", "colour", [["keycap-top", "Top"], ["keycap-bottom", "Bottom"], ["keycap-border", "Border"]]],
  ["Activity", "colour", [1, 2, 3, 4, 5].map((n) => ["activity-" + n, "Activity " + n])],
  ["Terminal", "colour", [
    ["term-bg", "Background"], ["term-log-bg", "Log background"], ["term-fg", "Text"], ["term-cursor", "Cursor"], ["term-selection", "Selection"],
    ...["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"].map((c): [string, string] => ["term-" + c, c[0].toUpperCase() + c.slice(1)]),
    ...["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"].map((c): [string, string] => ["term-bright-" + c, "Bright " + c]),
  ]],
  ["Shadows", "shadow", [
    ["shadow-popover", "Popover"], ["shadow-popover-up", "Popover, upward"], ["shadow-dropdown", "Dropdown"], ["shadow-notice", "Notice"],
    ["shadow-modal", "Dialog"], ["shadow-sticky", "Pinned question"], ["shadow-dock", "Folded composer"],
    ["shadow-dock-raised", "Folded composer, raised"], ["shadow-key", "Keycap"], ["shadow-chip", "Session chip"],
  ]],
];

export const TOKENS: readonly TokenDef[] = table.flatMap(([group, kind, entries]) => entries.map(([key, label]) => ({ key, label, kind, group })));

const byKey = new Map(TOKENS.map((t) => [t.key, t]));

/** The table's entry for a key ("ink") or for the CSS variable it drives ("--color-ink"). */
export function tokenDef(key: string): TokenDef | undefined {
  const direct = byKey.get(key);
  if (direct || !key.startsWith("--")) return direct;
  const bare = key.startsWith("--color-") ? key.slice("--color-".length) : key.slice(2);
  const def = byKey.get(bare);
  return def && cssVar(def.key) === key ? def : undefined;
}

/** The CSS variable a key drives: colours are "--color-<key>", the others "--<key>". */
export function cssVar(key: string): string {
  if (key.startsWith("--")) return key;
  return byKey.get(key)?.kind === "colour" ? "--color-" + key : "--" + key;
}

/** The groups in table order, each with its tokens (the editor's headings). */
export function tokenGroups(): { group: string; tokens: TokenDef[] }[] {
  const out: { group: string; tokens: TokenDef[] }[] = [];
  for (const t of TOKENS) {
    const last = out[out.length - 1];
    if (last && last.group === t.group) last.tokens.push(t);
    else out.push({ group: t.group, tokens: [t] });
  }
  return out;
}

/** The browser's CSS support test; absent (no `CSS.supports`), every value of the right shape passes. */
export type Supports = ((property: string, value: string) => boolean) | null;

export function browserSupports(): Supports {
  return typeof CSS !== "undefined" && typeof CSS.supports === "function" ? (p, v) => CSS.supports(p, v) : null;
}

const propertyOfKind: Record<TokenKind, string> = { colour: "color", shadow: "box-shadow", length: "width" };

export const TOKEN_VALUE_MAX = 400;

/** A value is usable when its key is known, it is not blank, at most 400 characters, and the browser takes it. */
export function isValidTokenValue(key: string, value: unknown, supports: Supports): value is string {
  const def = tokenDef(key);
  if (!def || typeof value !== "string" || value.trim() === "" || value.length > TOKEN_VALUE_MAX) return false;
  return supports === null || supports(propertyOfKind[def.kind], value);
}

export function isValidColour(value: unknown, supports: Supports): boolean {
  return typeof value === "string" && value.trim() !== "" && value.length <= TOKEN_VALUE_MAX && (supports === null || supports("color", value));
}

/** The usable tokens of a file: unknown keys and refused values are left out. */
export function validTokens(tokens: Record<string, unknown>, supports: Supports): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(tokens)) if (isValidTokenValue(key, value, supports)) out[key] = value;
  return out;
}

/** One line per token value the browser does not take, in the file's order. */
export function invalidTokenLines(tokens: Record<string, string>, supports: Supports): string[] {
  return Object.entries(tokens)
    .filter(([key, value]) => !isValidTokenValue(key, value, supports))
    .map(([key, value]) => `"${value}" is not a usable value for ${key}; it is ignored.`);
}

export function isHexColour(value: string | undefined | null): value is string {
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value);
}
