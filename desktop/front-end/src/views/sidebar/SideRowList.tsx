// A list of the sidebar's rows (a project's sessions and apps, the user's apps) of which only those
// in view of the sidebar's scroller, and a few around them, are in the document. With thousands of
// sessions the sidebar held a row each: the first draw drew them all, and every frame the page drew
// while a session worked cost the engine time that grew with them. Runs on the page's loop.
import { createContext, Fragment, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { defaultRangeExtractor, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";

/** The sidebar's scroller, and word of anything in it changing size, which moves the lists after it. */
export interface SideScroller {
  element: HTMLElement | null;
  onResize(listener: () => void): () => void;
}

// No default: a list outside the sidebar's scroller would have nothing to scroll with, and would
// draw its first rows only.
export const SideScrollerContext = createContext<SideScroller | null>(null);

/** Watches the sections of the sidebar's scroller for the lists in it. */
export function useSideScroller(element: HTMLElement | null): SideScroller {
  const [listeners] = useState(() => new Set<() => void>());
  useEffect(() => {
    if (!element) return;
    const sizes = new ResizeObserver(() => listeners.forEach((l) => l()));
    const watch = () => {
      sizes.disconnect();
      for (const section of element.children) sizes.observe(section);
    };
    watch();
    const sections = new MutationObserver(watch);
    sections.observe(element, { childList: true });
    return () => {
      sizes.disconnect();
      sections.disconnect();
    };
  }, [element, listeners]);
  return useMemo(
    () => ({
      element,
      onResize(listener: () => void) {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    }),
    [element, listeners],
  );
}

// Rows are one line each, all of one height, which the drawn rows tell.
const ROW_ESTIMATE = 28;
const GAP = 1;
const OVERSCAN = 10;

export interface SideRowListProps {
  className: string;
  count: number;
  rowKey(index: number): string;
  row(index: number): ReactNode;
}

interface Place {
  /** Where the first row is in the scroller's content. */
  start: number;
  height: number;
}

/** Whether any of a list is in the scroller's view. */
function inView(v: Virtualizer<HTMLElement, Element>, place: Place, count: number): boolean {
  if (!v.scrollRect) return true;
  const top = v.scrollOffset ?? 0;
  const end = place.start + count * (place.height + GAP);
  return place.start < top + v.scrollRect.height && end > top;
}

function indexOf(count: number, rowKey: (index: number) => string, key: string): number {
  for (let i = 0; i < count; i++) if (rowKey(i) === key) return i;
  return -1;
}

export function SideRowList({ className, count, rowKey, row }: SideRowListProps) {
  const scroller = useContext(SideScrollerContext);
  if (!scroller) throw new Error("a list of sidebar rows outside the sidebar's scroller");
  const { element, onResize } = scroller;
  const list = useRef<HTMLUListElement>(null);
  const [place, setPlace] = useState<Place>({ start: 0, height: ROW_ESTIMATE });
  // The row that holds the focus (a row chosen by keys, a name being edited) stays in the document
  // when scrolled away, so that the focus and what was typed are not lost with it.
  const [held, setHeld] = useState<string | null>(null);
  const heldIndex = useMemo(() => (held === null ? -1 : indexOf(count, rowKey, held)), [count, rowKey, held]);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => element,
    estimateSize: () => place.height,
    getItemKey: rowKey,
    gap: GAP,
    overscan: OVERSCAN,
    scrollMargin: place.start,
    // A list that comes into the sidebar (a project unfolded) sets the scroller to where it starts
    // reading: where the sidebar already is, not its top.
    initialOffset: () => element?.scrollTop ?? 0,
    rangeExtractor: (range) => {
      // A list wholly out of the view draws only its row nearest the view, which the virtualiser
      // keeps at any scroll, rather than ten more: with a hundred projects that was a thousand rows.
      // The scroll that brings the list in changes its range, and the rows around come with it.
      const shown = defaultRangeExtractor(inView(virtualizer, place, count) ? range : { ...range, overscan: 0 });
      if (heldIndex < 0 || shown.includes(heldIndex)) return shown;
      return [...shown, heldIndex].sort((a, b) => a - b);
    },
  });
  const measure = () => {
    const ul = list.current;
    if (!ul || !element) return;
    const start = ul.getBoundingClientRect().top - element.getBoundingClientRect().top + element.scrollTop;
    // The smallest of the first and the last drawn rows: a row whose name is being edited may be
    // a little taller than the others.
    const rows = ul.querySelectorAll(":scope > :not(.nv-row-gap)");
    const height = rows.length > 0 ? Math.min(rows[0].getBoundingClientRect().height, rows[rows.length - 1].getBoundingClientRect().height) : place.height;
    if (Math.abs(place.start - start) < 0.5 && Math.abs(place.height - height) < 0.01) return;
    setPlace({ start, height });
  };
  const measureRef = useRef(measure);
  measureRef.current = measure;
  useLayoutEffect(() => measureRef.current());
  // The virtualiser keeps the rows' places until told that their height changed.
  const measured = useRef(place.height);
  useLayoutEffect(() => {
    if (measured.current === place.height) return;
    measured.current = place.height;
    virtualizer.measure();
  }, [place.height, virtualizer]);
  useEffect(() => onResize(() => measureRef.current()), [onResize]);

  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const drawn: ReactNode[] = [];
  // The key of each element of the list, null for a gap.
  const keys: (string | null)[] = [];
  let end = 0;
  items.forEach((v, k) => {
    const at = v.start - place.start;
    // A held row far from the others: the rows between them are a gap of their height.
    if (k > 0 && v.index > items[k - 1].index + 1) {
      drawn.push(<li key={"gap " + String(v.key)} className="nv-row-gap" aria-hidden style={{ height: at - end - 2 * GAP }} />);
      keys.push(null);
    }
    drawn.push(<Fragment key={v.key}>{row(v.index)}</Fragment>);
    keys.push(String(v.key));
    end = at + v.size;
  });
  const before = items.length > 0 ? items[0].start - place.start : 0;
  return (
    <ul
      ref={list}
      className={className}
      style={{ paddingTop: before, paddingBottom: Math.max(0, total - end) }}
      onFocus={(e) => {
        const at = [...e.currentTarget.children].findIndex((c) => c.contains(e.target));
        const key = keys[at];
        if (key) setHeld(key);
      }}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHeld(null);
      }}
    >
      {drawn}
    </ul>
  );
}
