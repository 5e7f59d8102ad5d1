// The command palette (Ctrl/⌘+K): sessions, projects, actions and message hits for the query;
// arrows move, Enter opens, Escape closes. Exists only while open. Page's loop.
import { useEffect, useMemo, useState, useLayoutEffect, useRef } from "react";
import { useApp, usePlatform } from "../../platform/context";
import type { NavControls } from "../layout/navigation";
import { Modal } from "../layout/Modal";
import { KIND_NAMES, paletteItems, paletteSessions, searchesMessages, type MessageHit, type PaletteItem } from "./paletteRules";

export function CommandPalette({ nav }: { nav: NavControls }) {
  const { store, host, desktop, timings } = usePlatform();
  const [selectSessions] = useState(paletteSessions);
  const sessions = useApp(selectSessions);
  const projects = useApp((s) => s.projects);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const [hits, setHits] = useState<MessageHit[]>([]);

  useEffect(() => {
    setHits([]);
    if (!searchesMessages(query)) return;
    let live = true;
    const t = setTimeout(() => {
      host.search.messages(query.trim(), 20).then(
        (found) => live && setHits(found),
        () => live && setHits([]),
      );
    }, timings.paletteSearchMs);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query, host, timings.paletteSearchMs]);

  const items = useMemo(
    () => paletteItems(query, Object.values(sessions), Object.values(projects), desktop.shortcutKeys, hits),
    [query, sessions, projects, desktop.shortcutKeys, hits],
  );
  const at = Math.min(selected, Math.max(0, items.length - 1));
  // The selected row stays in view as the keys move it.
  useLayoutEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
  }, [at, items]);

  const close = () => store.getState().togglePalette(false);
  const open = (item: PaletteItem) => {
    const s = store.getState();
    close();
    if (item.kind === "session") s.focusSession(item.id);
    else if (item.kind === "message") s.focusSession(item.sessionId);
    else if (item.kind === "project") {
      const first = Object.values(s.sessions).find((x) => x.projectId === item.id);
      if (first) s.focusSession(first.id);
      else s.focusProject(item.id);
    } else {
      const run: Record<typeof item.id, () => void> = {
        settings: () => s.toggleSettings(true),
        git: () => s.openGit(),
        panel: () => s.togglePanel(),
        back: nav.back,
        forward: nav.forward,
        waiting: () => s.toggleInbox(true),
        "next-waiting": () => window.dispatchEvent(new Event("qv:next-waiting")),
      };
      run[item.id]();
    }
  };

  return (
    <Modal label="Command palette" onClose={close} className="nv-palette" testId="palette">
      <input
        className="nv-palette-input"
        placeholder="Search sessions, projects, messages"
        aria-label="Search sessions, projects, messages"
        value={query}
        data-autofocus
        onChange={(e) => {
          setQuery(e.target.value);
          setSelected(0);
        }}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === "ArrowDown") {
            e.preventDefault();
            setSelected(Math.min(at + 1, items.length - 1));
          } else if (e.key === "ArrowUp") {
            e.preventDefault();
            setSelected(Math.max(at - 1, 0));
          } else if (e.key === "Enter" && items[at]) {
            e.preventDefault();
            open(items[at]);
          }
        }}
      />
      <ul className="nv-palette-list" role="listbox" aria-label="Results" ref={list}>
        {items.length === 0 && <li className="nv-palette-empty">No results</li>}
        {items.map((item, i) => (
          <li
            key={item.kind + ":" + item.id}
            role="option"
            aria-selected={i === at}
            className={i === at ? "nv-selected" : undefined}
            onMouseEnter={() => setSelected(i)}
            onMouseDown={(e) => {
              e.preventDefault();
              open(item);
            }}
          >
            <span className="nv-palette-kind">{KIND_NAMES[item.kind]}</span>
            <span className="nv-palette-label">{item.label}</span>
            <span className="nv-palette-detail">{item.detail}</span>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
