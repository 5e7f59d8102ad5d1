// The latest user message above the top edge of the stream, pinned at the top while the reader is
// below it: its text (or the names of its attachments), prefixed by where it came from; a click
// shows it at full height. It slides away as the next user message passes underneath. Page's loop.
import { useLayoutEffect, useRef, useState } from "react";
import type { ItemOf } from "../../store/timelineItems";

export function stickyText(item: ItemOf<"user">): string | null {
  const prefix = item.from ? item.from.name + " ⤷ " : item.fromApp ? item.fromApp.name + " app ⤷ " : "";
  const body = item.text.trim() !== "" ? item.text : (item.attachments ?? []).map((a) => a.name).join(", ");
  return body === "" ? null : prefix + body;
}

/** Index into `userRows` of the last user row starting above `top`, or -1. */
export function pinnedIndex(userRows: number[], startOf: (row: number) => number, top: number): number {
  let lo = 0;
  let hi = userRows.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (startOf(userRows[mid]) < top) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

export function StickyUser({ item, nextStart }: { item: ItemOf<"user">; nextStart: number | null }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLButtonElement>(null);
  const [height, setHeight] = useState(0);
  const text = stickyText(item);
  useLayoutEffect(() => {
    if (box.current) setHeight(box.current.offsetHeight);
  }, [text, open]);
  useLayoutEffect(() => setOpen(false), [item.seq]);
  if (text === null) return null;
  const slide = nextStart !== null ? Math.min(0, nextStart - height) : 0;
  return (
    <button
      type="button"
      ref={box}
      className={"nv-sticky-user" + (open ? " nv-open" : "")}
      data-testid="sticky-user"
      data-seq={item.seq}
      style={{ transform: `translateY(${slide}px)` }}
      onClick={() => setOpen(!open)}
    >
      {text}
    </button>
  );
}
