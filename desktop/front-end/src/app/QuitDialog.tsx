// The quit dialog: background mode decides its form; processes the agents started in project
// folders are listed with "Stop them too". Keys are caught before any other handler. Page's loop.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "../desktop/bridge";
import type { HostPlatform } from "../host/platform";
import { useLayer } from "../views/layout/layers";

interface Stray {
  pid: number;
  command: string;
  cwd: string;
}

const stopsAll = "Also stops agents, terminals and running commands.";

export function QuitDialog({ host, keeperMode, onClose }: { host: HostPlatform; keeperMode: boolean; onClose: () => void }) {
  const [background, setBackground] = useState<boolean | null>(null);
  const [strays, setStrays] = useState<Stray[]>([]);
  const [stopStrays, setStopStrays] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const defaultButton = useRef<HTMLButtonElement>(null);
  useLayer();

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    invoke("focus_window").catch(() => {});
    // Only a keeper-mode window has a background mode to ask about.
    if (keeperMode) invoke("background_mode").then((v) => setBackground(v === true), () => setBackground(false));
    else setBackground(false);
    host.processes.strays().then((list) => setStrays(list as Stray[]), () => {});
    defaultButton.current?.focus();
    return () => before?.focus?.();
  }, [host, keeperMode]);

  // Knowing the mode changes the form and its default button: the focus follows to the new one,
  // so it stays in the dialog.
  useEffect(() => {
    if (background !== null && box.current && !box.current.contains(document.activeElement)) defaultButton.current?.focus();
  }, [background]);

  const quit = async (completely: boolean) => {
    if (stopStrays && strays.length > 0) {
      await host.processes.stop(strays.map((s) => s.pid)).catch(() => {});
    }
    if (completely && background === true) {
      try {
        await invoke("quit_and_stop_agents");
      } catch (e) {
        setError(String(e));
      }
      return;
    }
    invoke("quit_app").catch((e) => setError(String(e)));
  };

  // Listening from before the first paint: the window can ask for this dialog outside any event
  // of the page, and an Escape pressed as it shows would otherwise be lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        onClose();
      } else if (e.key === "Enter") {
        e.stopImmediatePropagation();
        const onButton = document.activeElement instanceof HTMLButtonElement;
        if (onButton || e.isComposing) return;
        e.preventDefault();
        void quit(background !== true);
      } else if (e.key === "Tab") {
        e.preventDefault();
        e.stopImmediatePropagation();
        const items = [...(box.current?.querySelectorAll<HTMLElement>("button:not(:disabled), input:not(:disabled)") ?? [])];
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
        items[next].focus();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  const shown = strays.slice(0, 6);
  return (
    <div className="nv-backdrop" data-testid="quit-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="nv-dialog" role="dialog" aria-modal="true" aria-label="Quit Norvanta?" ref={box} data-testid="quit-dialog">
        <h2>Quit Norvanta?</h2>
        {background === true ? (
          <p>Quit closes the window and agents keep running in the background. Open Norvanta again to come back to them, waiting approvals included.</p>
        ) : (
          <p>{stopsAll} Conversations are saved and resume when you come back.</p>
        )}
        {strays.length > 0 && (
          <div className="nv-strays">
            <p>
              {strays.length}
              {strays.length === 1 ? " process" : " processes"} started in your project folders will keep running:
            </p>
            <ul>
              {shown.map((s) => (
                <li key={s.pid} data-tooltip={s.cwd}>
                  {s.pid} · {s.command}
                </li>
              ))}
            </ul>
            {strays.length > 6 && <p>…and {strays.length - 6} more</p>}
            <label>
              <input type="checkbox" checked={stopStrays} onChange={(e) => setStopStrays(e.target.checked)} /> Stop them too
            </label>
          </div>
        )}
        {error !== null && <p className="nv-error" role="alert">{error}</p>}
        <div className="nv-buttons">
          <button type="button" onClick={onClose}>
            Cancel <kbd>esc</kbd>
          </button>
          {background === true ? (
            <>
              <button type="button" data-tooltip={stopsAll} onClick={() => void quit(true)}>
                Quit completely
              </button>
              <button type="button" ref={defaultButton} className="nv-primary" data-tooltip="Close the window; everything keeps running in the background" onClick={() => void quit(false)}>
                Quit <kbd>⏎</kbd>
              </button>
            </>
          ) : (
            <button type="button" ref={defaultButton} className="nv-danger" data-tooltip={stopsAll} onClick={() => void quit(true)}>
              Quit completely
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
