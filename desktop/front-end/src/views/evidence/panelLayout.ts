// The evidence panel's tab groups as pure rules: normalising a saved layout, fitting a tab bar with
// its overflow button, and where a dropped tab lands. Runs on the page's loop.

export const PANEL_TAB_IDS = ["git", "history", "files", "terminal"] as const;
export type PanelTabId = (typeof PANEL_TAB_IDS)[number];

export interface TabGroup {
  tabs: PanelTabId[];
  active: PanelTabId;
}
export interface PanelLayout {
  groups: TabGroup[];
}

export const TAB_NAMES: Record<PanelTabId, string> = { git: "Git", history: "History", files: "Files", terminal: "Terminal" };
export const TAB_MIME = "application/x-qv-panel-tab";
export const PATH_MIME = "application/x-qv-path";

export function defaultLayout(): PanelLayout {
  return { groups: [{ tabs: [...PANEL_TAB_IDS], active: "git" }] };
}

const isTab = (t: unknown): t is PanelTabId => typeof t === "string" && (PANEL_TAB_IDS as readonly string[]).includes(t);

/** A saved layout made sound: two groups at most, known tabs once each, none missing, active in its group. */
export function normalizeLayout(saved: unknown): PanelLayout {
  const raw = (saved as { groups?: unknown } | null)?.groups;
  if (!Array.isArray(raw)) return defaultLayout();
  const seen = new Set<PanelTabId>();
  const groups: TabGroup[] = [];
  for (const g of raw.slice(0, 2)) {
    const tabsIn = (g as { tabs?: unknown } | null)?.tabs;
    const tabs = (Array.isArray(tabsIn) ? tabsIn : []).filter((t): t is PanelTabId => {
      if (!isTab(t) || seen.has(t)) return false;
      seen.add(t);
      return true;
    });
    if (tabs.length === 0) continue;
    const active = (g as { active?: unknown }).active;
    groups.push({ tabs, active: isTab(active) && tabs.includes(active) ? active : tabs[0]! });
  }
  if (groups.length === 0) return defaultLayout();
  for (const t of PANEL_TAB_IDS) if (!seen.has(t)) groups[0]!.tabs.push(t);
  return { groups };
}

/** Which tabs a bar of `width` shows (in order, the active one always) and which go behind "…". */
export function fitTabs(tabs: PanelTabId[], widths: number[], active: PanelTabId, width: number): { shown: PanelTabId[]; hidden: PanelTabId[] } {
  const GAP = 2;
  const MORE = 26;
  const total = widths.reduce((a, w) => a + w, 0) + GAP * Math.max(0, tabs.length - 1);
  if (total <= width) return { shown: [...tabs], hidden: [] };
  const shown: PanelTabId[] = [];
  let used = 0;
  for (let i = 0; i < tabs.length; i++) {
    const need = (shown.length > 0 ? GAP : 0) + widths[i]!;
    if (used + need > width - MORE) break;
    shown.push(tabs[i]!);
    used += need;
  }
  if (!shown.includes(active)) {
    if (shown.length > 0) shown.pop();
    // The active tab takes the last fitted place, kept in its order among the shown ones.
    shown.push(active);
    shown.sort((a, b) => tabs.indexOf(a) - tabs.indexOf(b));
  }
  return { shown, hidden: tabs.filter((t) => !shown.includes(t)) };
}

export type DropTarget =
  | { kind: "tab"; group: number; tab: PanelTabId; after: boolean }
  | { kind: "bar"; group: number }
  | { kind: "body"; group: number; lowerHalf: boolean };

/** The layout after dropping `tab` on `target`; the same object when nothing changes. */
export function dropTab(layout: PanelLayout, tab: PanelTabId, target: DropTarget): PanelLayout {
  const from = layout.groups.findIndex((g) => g.tabs.includes(tab));
  if (from < 0) return layout;
  if (target.kind === "body" && layout.groups.length === 1) {
    if (!target.lowerHalf || layout.groups[0]!.tabs.length < 2) return layout;
    const rest = layout.groups[0]!.tabs.filter((t) => t !== tab);
    const first = { tabs: rest, active: layout.groups[0]!.active === tab ? rest[0]! : layout.groups[0]!.active };
    return { groups: [first, { tabs: [tab], active: tab }] };
  }
  if (target.kind === "tab" && target.tab === tab) return layout;
  const groups = layout.groups.map((g) => ({ tabs: g.tabs.filter((t) => t !== tab), active: g.active }));
  const into = groups[target.group];
  if (!into) return layout;
  if (target.kind === "tab") {
    const at = into.tabs.indexOf(target.tab);
    into.tabs.splice(at + (target.after ? 1 : 0), 0, tab);
  } else {
    into.tabs.push(tab);
  }
  into.active = tab;
  const kept = groups.filter((g) => g.tabs.length > 0);
  for (const g of kept) if (!g.tabs.includes(g.active)) g.active = g.tabs[0]!;
  return { groups: kept };
}
