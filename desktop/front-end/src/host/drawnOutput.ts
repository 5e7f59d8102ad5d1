// How much of each terminal's output the page has drawn, told to the host ("term_ack") so that the
// host holds a terminal's output at its source once the page is too far behind: the backlog then
// waits in the child, not in the sockets between, where it would stand in front of every answer the
// page waits for. A view that draws a terminal holds its output; the output of a terminal nobody
// holds counts as drawn when it arrives, so a terminal that is not shown never holds its child back.
// With two views of one terminal the slower one decides. Counts are characters of the frames' `data`.
// Pure bookkeeping apart from the injected sender; runs on the page's loop.

/** One view's hold on a terminal's output. */
export interface OutputHold {
  /** The view drew this many more characters of the terminal's frames (or dropped them unseen). */
  drawn(chars: number): void;
  /** The view is gone: what it had not drawn no longer holds anything back. */
  release(): void;
}

interface Held {
  /** Received on this connection and not yet told to the host. */
  owed: number;
  /** Per hold: received since it was taken and not yet drawn by it. */
  holds: Map<symbol, number>;
}

/** Acknowledgements smaller than this wait for more, unless they bring the count to nothing. */
export const ackBatchChars = 16 * 1024;

export class DrawnOutput {
  private readonly terminals = new Map<string, Held>();

  constructor(private readonly ack: (terminalId: string, chars: number) => void) {}

  /** A frame of `chars` characters of the terminal's output arrived. */
  received(terminalId: string, chars: number): void {
    if (chars <= 0) return;
    const held = this.entry(terminalId);
    held.owed += chars;
    for (const [key, pending] of held.holds) held.holds.set(key, pending + chars);
    this.settle(terminalId, held);
  }

  hold(terminalId: string): OutputHold {
    const key = Symbol(terminalId);
    this.entry(terminalId).holds.set(key, 0);
    let released = false;
    return {
      drawn: (chars) => {
        const held = this.terminals.get(terminalId);
        const pending = held?.holds.get(key);
        if (released || held === undefined || pending === undefined || chars <= 0) return;
        held.holds.set(key, Math.max(0, pending - chars));
        this.settle(terminalId, held);
      },
      release: () => {
        if (released) return;
        released = true;
        const held = this.terminals.get(terminalId);
        if (held?.holds.delete(key)) this.settle(terminalId, held);
      },
    };
  }

  /** A new connection: the host counts from nothing, and so does every hold. */
  restart(): void {
    for (const [terminalId, held] of this.terminals) {
      held.owed = 0;
      for (const key of held.holds.keys()) held.holds.set(key, 0);
      if (held.holds.size === 0) this.terminals.delete(terminalId);
    }
  }

  private entry(terminalId: string): Held {
    let held = this.terminals.get(terminalId);
    if (!held) this.terminals.set(terminalId, (held = { owed: 0, holds: new Map() }));
    return held;
  }

  private settle(terminalId: string, held: Held): void {
    let behind = 0;
    for (const pending of held.holds.values()) behind = Math.max(behind, pending);
    const due = held.owed - behind;
    if (due > 0 && (behind === 0 || due >= ackBatchChars)) {
      held.owed = behind;
      this.ack(terminalId, due);
    }
    if (held.owed === 0 && held.holds.size === 0) this.terminals.delete(terminalId);
  }
}
