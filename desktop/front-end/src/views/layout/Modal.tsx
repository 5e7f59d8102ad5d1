// The one modal layer of the front end: every dialog, the palette and the command runner sit in it.
// While mounted it raises the store's open-layer count (which keeps the global and answer keys away),
// takes the focus into its box, closes on Escape (caught before any other handler, and only by the
// topmost of several open modals) and on a press on the backdrop, and gives the focus back when it
// closes and the focus fell to nothing. Page's loop.
import { useLayoutEffect, useRef, type ReactNode } from "react";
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

// Open modals in the order they opened; Escape belongs to the last.
const stack: { current: () => void }[] = [];
let escapeInstalled = false;

function installEscape() {
  if (escapeInstalled || typeof window === "undefined") return;
  escapeInstalled = true;
  window.addEventListener(
    "keydown",
    (e) => {
      const top = stack.at(-1);
      if (!top || e.key !== "Escape" || e.isComposing) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      top.current();
    },
    true,
  );
}

export interface ModalProps {
  label: string;
  /** Escape and a press on the backdrop; the caller decides what closing means. */
  onClose: () => void;
  children: ReactNode;
  className?: string;
  testId?: string;
  backdropTestId?: string;
  backdropClassName?: string;
  role?: "dialog" | "alertdialog";
}

export function Modal({ label, onClose, children, className = "nv-dialog", testId, backdropTestId, backdropClassName, role = "dialog" }: ModalProps) {
  useLayer();
  const close = useRef(onClose);
  close.current = onClose;
  const box = useRef<HTMLDivElement>(null);
  watchFocus();
  installEscape();
  // Before the dialog is first painted: an Escape pressed the moment it shows is its own, and never
  // reaches what lies beneath it.
  useLayoutEffect(() => {
    const entry = { current: () => close.current() };
    stack.push(entry);
    const el = box.current;
    if (el && !el.contains(document.activeElement)) {
      // The marked element first; a selector list would take whichever comes first in the page.
      const first =
        el.querySelector<HTMLElement>("[data-autofocus]") ??
        el.querySelector<HTMLElement>("[autofocus], input, textarea, select, button");
      (first ?? el).focus();
    }
    return () => {
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      // After React has removed the dialog, the focus may have fallen to the body.
      setTimeout(returnFocus, 0);
    };
  }, []);
  return (
    <div
      className={"nv-backdrop" + (backdropClassName ? " " + backdropClassName : "")}
      data-testid={backdropTestId}
      onMouseDown={(e) => e.target === e.currentTarget && close.current()}
    >
      <div className={className} role={role} aria-modal="true" aria-label={label} ref={box} tabIndex={-1} data-testid={testId}>
        {children}
      </div>
    </div>
  );
}
