// The size picker of an app's grid panel: a 4 × 4 field of cells with the chosen span highlighted and
// a way back to the default. It knows nothing of the grid: the caller says what is chosen, what the
// default is and, where a window limits the panel, the room. Runs on the page's loop.
import { useState } from "react";
import type { PanelSpan } from "../../protocol/projectRecords";
import { spanText } from "./gridLayout";
import "./gridSizePicker.css";

export const SIZE_PICKER_TITLE = "Panel size in grid cells";

export function GridSizePicker({ chosen, fallback, room, onPick }: {
  /** The span picked for this app, or null while the default applies. */
  chosen: PanelSpan | null;
  /** The default and the words naming where it comes from ("as the app recommends", "one cell"). */
  fallback: { span: PanelSpan; label: string };
  room?: PanelSpan;
  onPick(span: PanelSpan | null): void;
}) {
  const [hover, setHover] = useState<PanelSpan | null>(null);
  const span = chosen ?? fallback.span;
  const mark = hover ?? span;
  const cut = room !== undefined && (span.cols > room.cols || span.rows > room.rows);
  return (
    <div className="nv-span-picker" role="group" aria-label={SIZE_PICKER_TITLE} onMouseLeave={() => setHover(null)}>
      <p>{SIZE_PICKER_TITLE}</p>
      <div className="nv-span-cells">
        {Array.from({ length: 16 }, (_, i) => {
          const cols = (i % 4) + 1;
          const rows = Math.floor(i / 4) + 1;
          const lit = cols <= mark.cols && rows <= mark.rows;
          return (
            <button
              type="button"
              key={i}
              aria-label={spanText({ cols, rows })}
              aria-pressed={chosen !== null && chosen.cols === cols && chosen.rows === rows}
              className={lit ? "nv-on" : undefined}
              onMouseEnter={() => setHover({ cols, rows })}
              onFocus={() => setHover({ cols, rows })}
              onClick={() => onPick({ cols, rows })}
            />
          );
        })}
      </div>
      {cut && room && <p className="nv-muted">This window fits up to {spanText(room)}. A larger panel stands at that until there is room.</p>}
      <button type="button" className="nv-span-default" aria-pressed={chosen === null} onClick={() => onPick(null)}>
        Use the default: {spanText(fallback.span)}, {fallback.label}
      </button>
    </div>
  );
}
