// The shared tooltip: an element carrying a `data-tooltip` text shows it after the pointer rests
// on it, or at once when the keyboard focuses it; leaving, a press, Escape, any scroll or the
// element going away hides it. One layer per page listens on the document, so a view only names
// the text, and the text stays readable on the element when nothing is shown. Page's loop.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { usePlatform } from "../../platform/context";
import { placeTooltip, tooltipEdge } from "./tooltipPlacement";
import "./tooltip.css";

export const tooltipId = "nv-tooltip";
const anchorSelector = '[data-tooltip]:not([data-tooltip=""])';

interface Shown {
  anchor: HTMLElement;
  text: string;
}

function anchorOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? target.closest<HTMLElement>(anchorSelector) : null;
}

function focusVisible(el: Element): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return true;
  }
}

// The zoom the text size puts on the page; the tooltip's own lengths are scaled by it.
function textZoom(): number {
  const z = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("zoom"));
  return z > 0 ? z : 1;
}

export function TooltipLayer() {
  const { timings } = usePlatform();
  const delayMs = timings.tooltipMs;
  const [shown, setShown] = useState<Shown | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | undefined;
    // The anchor shown or waiting to be, and whether the pointer or the focus brought it.
    let current: HTMLElement | null = null;
    let by: "pointer" | "focus" = "pointer";
    const hide = () => {
      clearTimeout(pending);
      pending = undefined;
      current = null;
      setShown(null);
    };
    const show = (anchor: HTMLElement) => {
      pending = undefined;
      if (!anchor.isConnected || !anchor.dataset.tooltip) return hide();
      setShown({ anchor, text: anchor.dataset.tooltip });
    };
    const onOver = (e: PointerEvent) => {
      if (e.pointerType === "touch") return;
      const anchor = anchorOf(e.target);
      if (anchor === null || anchor === current) return;
      hide();
      current = anchor;
      by = "pointer";
      pending = setTimeout(() => show(anchor), delayMs);
    };
    const onOut = (e: PointerEvent) => {
      if (current === null || !(e.target instanceof Node) || !current.contains(e.target)) return;
      if (e.relatedTarget instanceof Node && current.contains(e.relatedTarget)) return;
      hide();
    };
    const onFocusIn = (e: FocusEvent) => {
      const anchor = anchorOf(e.target);
      if (anchor === null || !(e.target instanceof Element) || !focusVisible(e.target)) return;
      if (anchor === current && pending === undefined) return;
      hide();
      current = anchor;
      by = "focus";
      show(anchor);
    };
    const onFocusOut = (e: FocusEvent) => {
      if (current === null || by !== "focus") return;
      if (e.relatedTarget instanceof Node && current.contains(e.relatedTarget)) return;
      hide();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && current !== null) hide();
    };
    const onAnything = () => {
      if (current !== null) hide();
    };
    const capture = { capture: true, passive: true } as const;
    // Scroll events do not bubble; caught on the way down, every scroller's reach the document.
    const listeners: [EventTarget, string, EventListener, AddEventListenerOptions | undefined][] = [
      [document, "pointerover", onOver as EventListener, capture],
      [document, "pointerout", onOut as EventListener, capture],
      [document, "focusin", onFocusIn as EventListener, capture],
      [document, "focusout", onFocusOut as EventListener, capture],
      [document, "keydown", onKey as EventListener, capture],
      [document, "pointerdown", onAnything, capture],
      [document, "scroll", onAnything, capture],
      [window, "resize", onAnything, undefined],
      [window, "blur", onAnything, undefined],
    ];
    for (const [target, type, listener, options] of listeners) target.addEventListener(type, listener, options);
    return () => {
      clearTimeout(pending);
      for (const [target, type, listener, options] of listeners) target.removeEventListener(type, listener, options);
    };
  }, [delayMs]);

  // While shown: follow the anchor's text, and go when the anchor or its text does.
  useEffect(() => {
    if (shown === null) return;
    const { anchor } = shown;
    const watch = new MutationObserver(() => {
      const text = anchor.isConnected ? anchor.dataset.tooltip : undefined;
      if (!text) setShown(null);
      else if (text !== shown.text) setShown({ anchor, text });
    });
    watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-tooltip"] });
    // The render that showed it may also have taken the anchor away, before anything watched.
    if (!anchor.isConnected) setShown(null);
    return () => watch.disconnect();
  }, [shown]);

  // Described by the tooltip only while it shows: an id that names nothing would be read as empty.
  useLayoutEffect(() => {
    if (shown === null) return;
    const { anchor } = shown;
    const before = anchor.getAttribute("aria-describedby");
    anchor.setAttribute("aria-describedby", before ? before + " " + tooltipId : tooltipId);
    return () => {
      if (before === null) anchor.removeAttribute("aria-describedby");
      else anchor.setAttribute("aria-describedby", before);
    };
  }, [shown]);

  // Measured and placed before the first paint, so it never shows where it does not belong.
  useLayoutEffect(() => {
    const el = box.current;
    if (shown === null || el === null) return;
    const zoom = textZoom();
    el.style.maxWidth = `min(24rem, ${(window.innerWidth - 2 * tooltipEdge) / zoom}px)`;
    el.style.top = "0px";
    el.style.left = "100px";
    const moved = el.getBoundingClientRect().left;
    el.style.left = "0px";
    const own = el.getBoundingClientRect();
    // Engines differ in the units of a zoomed element's box: Chromium reports what the window
    // shows, WebKit divides that by the zoom. A known move of the tooltip tells which, so that
    // every box is taken in page units.
    const perStylePx = (moved - own.left) / 100;
    const page = perStylePx > 0 ? zoom / perStylePx : 1;
    const a = shown.anchor.getBoundingClientRect();
    const anchor = { left: a.left * page, top: a.top * page, right: a.right * page, bottom: a.bottom * page };
    const size = { width: own.width * page, height: own.height * page };
    const at = placeTooltip(anchor, size, { width: window.innerWidth, height: window.innerHeight }, zoom);
    el.style.left = at.left + "px";
    el.style.top = at.top + "px";
    el.dataset.side = at.side;
  }, [shown]);

  if (shown === null) return null;
  return createPortal(
    <div ref={box} id={tooltipId} role="tooltip" className="nv-tooltip">
      {shown.text}
    </div>,
    document.body,
  );
}
