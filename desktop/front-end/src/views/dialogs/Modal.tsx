// The modal layer every session and project dialog sits in: a backdrop that cancels on a click
// outside the box, Escape to cancel, and the store's count of open layers (which keeps the global
// and answer keys away while a dialog is up). Runs on the page's loop.
import { useEffect, type ReactNode } from "react";
import { usePlatform } from "../../app/context";
import "./dialogs.css";

export function Modal({ label, onClose, children, wide }: { label: string; onClose(): void; children: ReactNode; wide?: boolean }) {
  const { store } = usePlatform();
  useEffect(() => {
    store.setState((s) => ({ openLayers: s.openLayers + 1 }));
    return () => store.setState((s) => ({ openLayers: Math.max(0, s.openLayers - 1) }));
  }, [store]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return (
    <div className="nv-backdrop" data-testid="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={"nv-dialog nv-modal" + (wide ? " nv-modal-wide" : "")} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

export function DialogTitle({ title, sub, machine }: { title: string; sub?: string; machine?: string | null }) {
  return (
    <h3 className="nv-modal-title">
      {title}
      {sub !== undefined && (
        <>
          <span className="nv-faint"> · </span>
          <span>{sub}</span>
        </>
      )}
      {machine ? <span className="nv-pill nv-modal-machine">{machine}</span> : null}
    </h3>
  );
}
