// The settings window: a modal over the application with the categories on the left and one page at a
// time; Escape or a click outside closes it. Once opened it stays mounted, hidden while closed, so
// the page that was open and what was typed are there again at the next opening. Runs on the page's
// loop.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { AppearancePage } from "../appearance/AppearancePage";
import { MachinesPage } from "../machines/MachinesPage";
import { returnFocus } from "../layout/Modal";
import { AppsPage } from "./AppsPage";
import { BackgroundPage, NotificationsPage, ShortcutsPage, UpdatesPage } from "./SimplePages";
import { OrchestratorPage } from "./OrchestratorPage";
import { PermissionsPage } from "./PermissionsPage";
import { categoriesFor } from "./settingsRules";
import { TrashPage } from "./TrashPage";
import "./settings.css";

const pages: Record<string, (open: boolean) => ReactNode> = {
  orchestrator: () => <OrchestratorPage />,
  apps: () => <AppsPage />,
  notifications: () => <NotificationsPage />,
  background: () => <BackgroundPage />,
  machines: () => <MachinesPage />,
  appearance: () => <AppearancePage />,
  permissions: () => <PermissionsPage />,
  trash: (open) => <TrashPage shown={open} />,
  shortcuts: () => <ShortcutsPage />,
  updates: () => <UpdatesPage />,
};

export function SettingsView({ open }: { open: boolean }) {
  const { store, desktop } = usePlatform();
  const request = useApp((s) => s.settingsRequest);
  const categories = categoriesFor(desktop.mode);
  const known = useCallback(
    (id: string | undefined) => (id && categoriesFor(desktop.mode).some((c) => c.id === id) ? id : "notifications"),
    [desktop.mode],
  );
  const [category, setCategory] = useState(() => known(request?.category));
  useEffect(() => {
    if (request) setCategory(known(request.category));
  }, [request, known]);
  const close = useCallback(() => store.getState().toggleSettings(false), [store]);
  const wasOpen = useRef(open);
  useEffect(() => {
    // Hidden, the focus inside falls to nothing; it goes back to where it was before.
    if (wasOpen.current && !open) setTimeout(returnFocus, 0);
    wasOpen.current = open;
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, close]);
  return (
    <div className="nv-settings-backdrop" data-slot="settings" hidden={!open} inert={!open} onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="nv-settings-window" role="dialog" aria-modal="true" aria-label="Settings">
        <div className="nv-settings-title">
          <h2>Settings</h2>
          <button type="button" className="nv-hint" onClick={close} aria-label="Close">
            <kbd>esc</kbd> Close
          </button>
        </div>
        <div className="nv-settings-body">
          <nav className="nv-settings-nav" aria-label="Categories">
            {categories.map((c) => (
              <button key={c.id} type="button" aria-current={c.id === category ? "page" : undefined} onClick={() => setCategory(c.id)}>
                {c.label}
              </button>
            ))}
          </nav>
          <section className="nv-settings-page" data-page={category}>
            {pages[category](open)}
          </section>
        </div>
      </div>
    </div>
  );
}
