// The shared modal layer: counts as open above the page while mounted, closes on Escape
// (caught before any other handler) and on a click on the backdrop, and gives the focus back when
// it closes and the focus fell to nothing. Page's loop.
import { useEffect, useRef, type ReactNode } from "react";
import { useLayer } from "./layers";

const remembered: Element[] = [];
let watching = false;

// The last 16 focused elements, so a closing modal can hand the focus back.
function watchFocus() {
  if (watching || typeof document === "undefined") return;
  watching = true;
  document.addEventListener(
    "focusin",
    (e) => {
      if (!(e.target instanceof Element)) return;
      const at = remembered.indexOf(e.target);
      if (at >= 0) remembered.splice(at, 1);
      remembered.push(e.target);
      if (remembered.length > 16) remembered.shift();
    },
    true,
  );
}

export function returnFocus() {
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return;
  for (let i = remembered.length - 1; i >= 0; i--) {
    const el = remembered[i];
    if (el.isConnected && el.closest("[inert]") === null && el instanceof HTMLElement) {
      el.focus();
      return;
    }
  }
}

export function Modal({
  label,
  onClose,
  children,
  className = "nv-dialog",
  testId,
  role = "dialog",
}: {
  label: string;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  testId?: string;
  role?: "dialog" | "alertdialog";
}) {
  useLayer();
  const close = useRef(onClose);
  close.current = onClose;
  const box = useRef<HTMLDivElement>(null);
  watchFocus();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close.current();
    };
    window.addEventListener("keydown", onKey, true);
    // The marked element first; a selector list would take whichever comes first in the page.
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>("input, button");
    first?.focus();
    return () => {
      window.removeEventListener("keydown", onKey, true);
      // After React has removed the dialog, the focus may have fallen to the body.
      setTimeout(returnFocus, 0);
    };
  }, []);
  return (
    <div className="nv-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close.current()}>
      <div className={className} role={role} aria-modal="true" aria-label={label} ref={box} data-testid={testId}>
        {children}
      </div>
    </div>
  );
}
