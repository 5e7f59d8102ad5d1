// A small actions menu anchored under its button and kept inside the window; a click outside or
// Escape closes it. Runs on the page's loop.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useLayer } from "../layout/layers";

export interface MenuItem {
  label: string;
  /** The item's tooltip, shown by the shared tooltip layer. */
  title?: string;
  run(): void;
  danger?: boolean;
}

export function ActionsMenu({ anchor, items, label, onClose }: { anchor: HTMLElement; items: MenuItem[]; label: string; onClose(): void }) {
  const box = useRef<HTMLDivElement>(null);
  useLayer();
  const [at, setAt] = useState<{ left: number; top: number }>(() => {
    const r = anchor.getBoundingClientRect();
    return { left: r.left, top: r.bottom + 4 };
  });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = anchor.getBoundingClientRect();
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const left = Math.max(4, Math.min(r.left, window.innerWidth - w - 4));
    const below = r.bottom + 4;
    const top = below + h > window.innerHeight - 4 ? Math.max(4, r.top - h - 4) : below;
    setAt({ left, top });
  }, [anchor]);
  useEffect(() => {
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !anchor.contains(t)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [anchor, onClose]);
  return createPortal(
    <div ref={box} className="nv-menu" role="menu" aria-label={label} style={{ left: at.left, top: at.top }}>
      {items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          data-tooltip={item.title}
          className={item.danger ? "nv-menu-danger" : undefined}
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>,
    document.body,
  );
}

/** A menu button's state: the element it anchors to while open. */
export function useMenu() {
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  return {
    anchor,
    toggle: (e: React.MouseEvent<HTMLElement>) => {
      e.stopPropagation();
      const el = e.currentTarget;
      setAnchor((a) => (a ? null : el));
    },
    close: () => setAnchor(null),
  };
}
