// Output on its way into one xterm.js terminal: at most one write in the terminal at a time, and
// what arrives meanwhile kept as it came (no copying) and joined into the next write. A chunk that
// finds the terminal idle goes in at once (xterm.js parses the first write after a keystroke straight
// away, so echo gains no delay); under a flood the terminal gets few large writes instead of many
// small ones, and its own buffer, which throws data away past ~50 MB, never holds more than one.
// Between two writes the queue gives the loop a turn in a task of its own, queued where the engine
// lets it (a background task) behind every message of the page's socket: while the terminal parses a
// flood, the page still takes in the socket's messages (answers to its calls among them) at once
// instead of one message per parsed piece. Where there is no such priority the turn is a posted
// message, which the socket's messages already queued also come before. Not a timer: chained timers
// are held back 4 ms each by the engine, which left the page idle a quarter of the time under a flood.
// That turn is also how the page takes in more than it can draw, so once
// the queue holds `highMark` characters it writes without the turn (its socket is then read at the
// pace the terminal parses, and the host holds the rest at its source) until the queue is down to
// `lowMark`: a flood that never ends cannot grow the page without bound. Each write may say how many
// characters of the host's frames it carries; once the terminal has parsed them (or they are
// cleared away unseen) the queue reports them as drawn, which is what the host's flow control waits
// for. Runs on the page's loop.

/**
 * The part of an xterm.js terminal the queue writes to. `callback` runs once the whole write is
 * parsed; a target that parses a write in parts may tell `parsed` of each part before that, and the
 * rest is told by the callback.
 */
export interface WriteTarget {
  write(data: string, callback: () => void, parsed?: (chars: number) => void): void;
}

/** The part of an xterm.js terminal that `inPieces` hands the pieces to. */
export interface PieceTarget {
  write(data: string, callback?: () => void): void;
}

/** The largest piece of a write that xterm.js parses without a look at the clock. */
export const pieceLimit = 32 * 1024;

/**
 * A write target that hands each write to the terminal in pieces of at most `limit` characters,
 * the callback with the last and `parsed` told of each one before. xterm.js looks at the clock only
 * between the pieces it holds and yields the loop once it has parsed for a few milliseconds; a
 * joined write given whole is parsed in one task however long that takes, and output of many short
 * lines (`yes`) parses slowly enough that one joined write held the page for hundreds of
 * milliseconds in the window's engine. Telling of each piece keeps the host's output flowing while a
 * joined write is parsed: what the page has drawn is what lets the host send more. xterm.js keeps a
 * sequence or a surrogate pair cut between two pieces.
 */
export function inPieces(term: PieceTarget, limit = pieceLimit): WriteTarget {
  return {
    write(data, callback, parsed) {
      let at = 0;
      for (; data.length - at > limit; at += limit) {
        term.write(data.slice(at, at + limit), parsed && (() => parsed(limit)));
      }
      term.write(at === 0 ? data : data.slice(at), callback);
    },
  };
}

/** A joined write stops growing at about this many characters, so one parse stays short. */
export const joinLimit = 128 * 1024;
/** Past this many waiting characters the queue stops giving the loop turns between writes… */
export const highMark = 8 * 1024 * 1024;
/** …until it is back down to this many. */
export const lowMark = 2 * 1024 * 1024;

const turns: (() => void)[] = [];
let channel: MessagePort | null = null;

interface TaskScheduler {
  postTask(run: () => void, options: { priority: "background" }): Promise<unknown>;
}

/** Runs `run` in a task of its own after the tasks already queued, with no timer's clamp. */
export function nextTurn(run: () => void): void {
  const scheduler = (globalThis as { scheduler?: Partial<TaskScheduler> }).scheduler;
  if (typeof scheduler?.postTask === "function") {
    void scheduler.postTask(run, { priority: "background" });
    return;
  }
  if (typeof MessageChannel === "undefined") {
    setTimeout(run, 0);
    return;
  }
  if (!channel) {
    const pair = new MessageChannel();
    pair.port1.onmessage = () => turns.shift()?.();
    channel = pair.port2;
  }
  turns.push(run);
  channel.postMessage(null);
}

export class WriteQueue {
  private waiting: string[] = [];
  private waitingFrames: number[] = []; // frame characters carried by each waiting text
  private from = 0; // waiting[from..] has not been written
  private busy = false;
  private queued = 0; // characters in waiting[from..]
  private behind = false; // over the high mark and not yet down to the low one
  private writing = 0; // frame characters in the write the terminal is parsing
  // A reset or disposal makes the write in the terminal belong to an earlier life of the queue.
  private life = 0;

  constructor(
    private readonly target: WriteTarget,
    private readonly later: (run: () => void) => void = nextTurn,
    private readonly drawn: (frameChars: number) => void = () => {},
  ) {}

  /** `frameChars`: how many characters of the host's terminal frames `text` carries. */
  write(text: string, frameChars = 0): void {
    if (!text && frameChars <= 0) return;
    if (this.busy) {
      this.waiting.push(text);
      this.waitingFrames.push(frameChars);
      this.queued += text.length;
    } else if (!text) this.drawn(frameChars);
    else this.send(text, frameChars);
  }

  /** Forgets what has not reached the terminal yet (the terminal is being reset or closed). */
  clear(): void {
    let unseen = this.writing;
    for (let i = this.from; i < this.waitingFrames.length; i++) unseen += this.waitingFrames[i]!;
    this.writing = 0;
    this.waitingFrames = [];
    this.waiting = [];
    this.from = 0;
    this.queued = 0;
    this.busy = false;
    this.behind = false;
    this.life += 1;
    if (unseen > 0) this.drawn(unseen);
  }

  private send(text: string, frameChars: number): void {
    this.busy = true;
    this.writing = frameChars;
    const life = this.life;
    let parsedChars = 0;
    let told = 0; // frame characters reported for the parts parsed so far
    const parsed = (chars: number) => {
      if (life !== this.life) return;
      parsedChars += chars;
      // Frame characters in proportion to the text parsed; the rest goes with the end of the write.
      const due = Math.min(this.writing, Math.floor((frameChars * parsedChars) / text.length) - told);
      if (due <= 0) return;
      told += due;
      this.writing -= due;
      this.drawn(due);
    };
    this.target.write(
      text,
      () => {
        if (life !== this.life) return;
        const rest = this.writing;
        this.writing = 0;
        if (rest > 0) this.drawn(rest);
        if (this.queued >= highMark) this.behind = true;
        else if (this.queued <= lowMark) this.behind = false;
        if (this.behind) return this.next();
        this.later(() => {
          if (life === this.life) this.next();
        });
      },
      parsed,
    );
  }

  private next(): void {
    const start = this.from;
    let chars = 0;
    let frameChars = 0;
    while (this.from < this.waiting.length && chars < joinLimit) {
      frameChars += this.waitingFrames[this.from]!;
      chars += this.waiting[this.from++]!.length;
    }
    this.queued -= chars;
    if (this.from === start) {
      this.busy = false;
      return;
    }
    const text = this.from - start === 1 ? this.waiting[start]! : this.waiting.slice(start, this.from).join("");
    if (this.from === this.waiting.length) {
      this.waiting = [];
      this.waitingFrames = [];
      this.from = 0;
    } else if (this.from > 1024 && this.from * 2 > this.waiting.length) {
      // Under a flood that never drains, written chunks must not pile up in front.
      this.waiting = this.waiting.slice(this.from);
      this.waitingFrames = this.waitingFrames.slice(this.from);
      this.from = 0;
    }
    if (!text) {
      // Only frame characters whose text was dropped before it came here: nothing to parse.
      if (frameChars > 0) this.drawn(frameChars);
      this.next();
      return;
    }
    this.send(text, frameChars);
  }
}
