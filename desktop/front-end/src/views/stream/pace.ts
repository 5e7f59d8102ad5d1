// How often one growing block that is parsed whole (a list, a table) is drawn again. Such a block is
// parsed from its first line on every change, so a long one growing every frame would spend the
// whole frame parsing: while its parse is costly, the block holds its last drawn text until
// `PACE_FACTOR` times as long as that parse took has passed since it began, which keeps its parsing
// to about a quarter of the page's time at most. A cheap parse, a block that stopped growing or a
// text that is not the drawn one grown draw at once. Runs on the page's loop.
import { realTimers, type TimerHandle, type Timers } from "../../host/timers";

/** A parse under this many milliseconds is drawn at every change. */
export const PACE_FROM_MS = 2;
/** A costly parse is followed by the next one this many times its time after it began, at the soonest. */
export const PACE_FACTOR = 4;

export class Pace {
  /** How long the last parse of this block took, in milliseconds; the parse reports it. */
  cost = 0;
  private drawn: string | null = null;
  private at = 0;
  private timer: TimerHandle | null = null;

  constructor(private readonly timers: Timers = realTimers) {}

  /**
   * The text to draw now for `text`; when that is an earlier text, `wake` is called once the
   * held text may be drawn.
   */
  text(text: string, growing: boolean, wake: () => void): string {
    const now = this.timers.now();
    const due = this.at + this.cost * PACE_FACTOR;
    const hold = growing && this.drawn !== null && this.cost >= PACE_FROM_MS && now < due && text.startsWith(this.drawn);
    if (!hold) {
      this.stop();
      this.drawn = text;
      this.at = now;
      return text;
    }
    this.timer ??= this.timers.setTimeout(() => {
      this.timer = null;
      wake();
    }, due - now);
    return this.drawn!;
  }

  /** The block is gone: no wake-up is left behind. */
  stop(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
