// A scrolled list of fixed-height rows of which only those in view (and a few around them) are in
// the document, so that a list of thousands of files opens and updates in the time of one screen of
// rows. Used by the Git tab, the file tree and the import review's file list. Page's loop.
import { useRef, type HTMLAttributes, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";

export interface VirtualRowsProps extends Omit<HTMLAttributes<HTMLDivElement>, "children"> {
  count: number;
  /** The height of row `index` in pixels; the row is drawn exactly this tall. */
  height(index: number): number;
  rowKey(index: number): string;
  row(index: number): ReactNode;
  overscan?: number;
}

export function VirtualRows({ count, height, rowKey, row, overscan = 12, ...rest }: VirtualRowsProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count, getScrollElement: () => scroller.current, estimateSize: height, getItemKey: rowKey, overscan });
  return (
    <div ref={scroller} role="list" {...rest}>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative", width: "100%" }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div key={item.key} role="listitem" data-index={item.index} style={{ position: "absolute", top: item.start, left: 0, right: 0, height: item.size }}>
            {row(item.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
