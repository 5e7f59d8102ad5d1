// App frames in one layer over the main area. Each pinned view that keeps a frame has one place in
// the layer for the view's whole life: over the slot that shows the view (the app's own screen, a
// panel of the grid or of a project screen), following it on every move and resize, or alive out of
// sight (inert, never focused) while no slot shows it. A place is never re-parented nor moved among
// its siblings, so leaving a screen or re-laying panels never reloads a frame. Keyboard focus passes
// between a slot and its frame; during a drag the frames let drops through to the page beneath, the
// dragged panel's frame dimmed. Runs on the page's loop.
import "./frameLayer.css";
import { createContext, useContext, useLayoutEffect, useRef, useState, useSyncExternalStore, type FocusEvent, type ReactNode } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { panelDrag, useDragShield } from "./dragShield";
import { PinnedAppView } from "./PinnedAppView";
import { boxOver, clipOver, draggedView, keptViews, layerZoom, type FrameMode } from "./frameSlots";

type SlotMode = Exclude<FrameMode, "hidden">;

interface Slot {
  el: HTMLElement;
  mode: SlotMode;
}

const TABBABLE = [
  "a[href]", "button", "input:not([type=hidden])", "select", "textarea", "iframe", "[contenteditable]:not([contenteditable=false])", "[tabindex]",
].join(", ");

/** Elements under `root` that Tab can reach, in document order. */
function tabbables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.closest("[inert]") === null && el.getClientRects().length > 0,
  );
}

/**
 * Focuses the element Tab would reach before or after `from`, outside the layer. Past either end of
 * the page it wraps around, as the window's own tabbing does.
 */
function focusBeside(from: HTMLElement, direction: "before" | "after", layer: HTMLElement | null) {
  const all = tabbables(document.body).filter((el) => !layer?.contains(el) && !from.contains(el));
  const before = all.filter((el) => (el.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
  const after = all.filter((el) => (from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && !el.contains(from));
  const target = direction === "before" ? (before.at(-1) ?? after.at(-1)) : (after[0] ?? before[0]);
  if (target) target.focus({ preventScroll: true });
  else (document.activeElement as HTMLElement | null)?.blur();
}

/** The slots that are shown now and the places of the layer, shared by the slots and the layer. */
class SlotBoard {
  private slots = new Map<string, Slot>();
  private modes: Readonly<Record<string, SlotMode>> = {};
  private listeners = new Set<() => void>();
  private queued = false;
  readonly places = new Map<string, HTMLElement>();
  layer: HTMLElement | null = null;
  follow: (() => void) | null = null;

  attach(key: string, slot: Slot): () => void {
    this.slots.set(key, slot);
    this.publish();
    return () => {
      if (this.slots.get(key) !== slot) return;
      this.slots.delete(key);
      this.publish();
    };
  }

  slot(key: string): HTMLElement | null {
    return this.slots.get(key)?.el ?? null;
  }

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly snapshot = () => this.modes;

  /** Something may have moved a slot: the places follow before the next paint. */
  moved() {
    if (this.queued) return;
    this.queued = true;
    queueMicrotask(() => {
      this.queued = false;
      this.follow?.();
    });
  }

  /** Focus arrived on a slot: into its frame, or back out before the slot when it came from the frame. */
  enter(key: string, e: FocusEvent) {
    const place = this.places.get(key);
    const slot = this.slot(key);
    if (!place || !slot) return;
    const from = e.relatedTarget as Node | null;
    if (from !== null && place.contains(from)) return focusBeside(slot, "before", this.layer);
    tabbables(place).find((el) => !el.classList.contains("nv-focus-edge"))?.focus({ preventScroll: true });
  }

  /**
   * Focus reached an edge of a place. From inside the frame (a frame's own focus moves carry no
   * related element) it goes on beside the slot; tabbing from the page's last elements passes over
   * the layer instead, so the layer is never a trap.
   */
  edge(key: string, which: "before" | "after", e: FocusEvent) {
    const place = this.places.get(key);
    const slot = this.slot(key);
    const from = e.relatedTarget as Node | null;
    if (place && slot && (from === null || place.contains(from))) return focusBeside(slot, which, this.layer);
    if (this.layer) focusBeside(this.layer, which === "before" ? "after" : "before", this.layer);
  }

  private publish() {
    this.modes = Object.fromEntries([...this.slots].map(([k, s]) => [k, s.mode]));
    for (const l of this.listeners) l();
    this.moved();
  }
}

const Board = createContext<SlotBoard | null>(null);

/** The element a pinned view's frame is placed over; it takes the room the frame should have. */
export function FrameSlot({ viewKey, mode = "slot" }: { viewKey: string; mode?: SlotMode }) {
  const board = useContext(Board);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!board || !el) return;
    const detach = board.attach(viewKey, { el, mode });
    const observer = new ResizeObserver(() => board.moved());
    observer.observe(el);
    return () => {
      observer.disconnect();
      detach();
    };
  }, [board, viewKey, mode]);
  // The panels around may have moved this slot without resizing it.
  useLayoutEffect(() => board?.moved());
  return <div ref={ref} className="nv-frame-slot" data-frame-slot={viewKey} tabIndex={0} onFocus={(e) => board?.enter(viewKey, e)} />;
}

/** Provides the slots to `children` and holds the frames over them; lives as long as the window's layout. */
export function FrameLayer({ children }: { children: ReactNode }) {
  const [board] = useState(() => new SlotBoard());
  return (
    <Board.Provider value={board}>
      {children}
      <FramePlaces board={board} />
    </Board.Provider>
  );
}

function FramePlaces({ board }: { board: SlotBoard }) {
  const { store } = usePlatform();
  const views = useApp((s) => s.pinnedViews);
  const grid = useApp((s) => s.gridPanels);
  const apps = useApp((s) => s.externalApps);
  const modes = useSyncExternalStore(board.subscribe, board.snapshot);
  const shielded = useDragShield();
  const layer = useRef<HTMLDivElement>(null);
  const kept = keptViews(views, grid);

  useLayoutEffect(() => {
    const root = layer.current;
    if (!root) return;
    board.layer = root;
    board.follow = () => {
      const box = root.getBoundingClientRect();
      const zoom = layerZoom(box.width, root.offsetWidth, store.getState().prefs.textSize);
      for (const [key, place] of board.places) {
        const slot = board.slot(key);
        // Out of sight a frame keeps its last size, so the app is not re-laid for nothing.
        if (!slot) continue;
        const slotBox = slot.getBoundingClientRect();
        const b = boxOver(slotBox, box, zoom);
        place.style.left = b.left + "px";
        place.style.top = b.top + "px";
        place.style.width = b.width + "px";
        place.style.height = b.height + "px";
        place.style.clipPath = clipOver(slotBox, slot.closest("[data-frame-clip]")?.getBoundingClientRect() ?? null, zoom);
      }
    };
    const moved = () => board.moved();
    const observer = new ResizeObserver(moved);
    observer.observe(root);
    window.addEventListener("resize", moved);
    document.addEventListener("scroll", moved, true);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", moved);
      document.removeEventListener("scroll", moved, true);
      board.follow = null;
      board.layer = null;
    };
  }, [board, store]);

  useLayoutEffect(() => {
    board.follow?.();
    // A frame that goes out of sight gives up the focus it held.
    const active = document.activeElement as HTMLElement | null;
    const holder = active ? [...board.places.values()].find((p) => p.contains(active)) : undefined;
    if (holder?.dataset.frameMode === "hidden") active!.blur();
  });

  return (
    <div ref={layer} className="nv-frame-layer">
      {kept.map((v) => {
        const mode: FrameMode = (modes[v.key] as SlotMode | undefined) ?? "hidden";
        const hidden = mode === "hidden";
        const app = apps.find((a) => a.appId === v.appId && a.projectId === v.projectId);
        return (
          <div
            key={v.key}
            ref={(el) => {
              if (el) board.places.set(v.key, el);
              return () => {
                if (board.places.get(v.key) === el) board.places.delete(v.key);
              };
            }}
            className={"nv-frame-place" + (shielded ? " nv-dragging" : "")}
            data-frame-place={v.key}
            data-frame-mode={mode}
            inert={hidden}
            aria-hidden={hidden || undefined}
          >
            <span className="nv-focus-edge" tabIndex={0} onFocus={(e) => board.edge(v.key, "before", e)} />
            <PinnedAppView view={v} app={app} hidden={hidden} />
            <span className="nv-focus-edge" tabIndex={0} onFocus={(e) => board.edge(v.key, "after", e)} />
            {shielded && !hidden && <div className={"nv-drag-shield" + (draggedView(v.key, panelDrag.key) ? " nv-dimmed" : "")} data-drag-shield={v.key} />}
          </div>
        );
      })}
    </div>
  );
}
