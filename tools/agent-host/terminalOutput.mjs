// A terminal's output on its way out: the bounded history kept for `history`, and the text of a
// shell on pipes (bytes decoded across read boundaries, newlines turned into carriage return plus
// newline across them too). Runs on the host's event loop.

import { StringDecoder } from 'node:string_decoder';
import { outputNewlines } from './lineDiscipline.mjs';

// The last `maxChars` characters of everything appended. Chunks are kept as they came and joined
// only when the history is read: cutting one growing string on every chunk copies the whole
// history each time, which at shell speed costs more than everything else on the way out.
export class OutputHistory {
  constructor(maxChars) {
    this.maxChars = maxChars;
    this.chunks = [];
    this.head = 0;   // chunks before this index are dropped
    this.chars = 0;  // characters in chunks[head..]
    this.total = 0;  // characters appended since the start or the last clear: the offset of the end
  }

  append(text) {
    if (!text) return;
    this.total += text.length;
    this.chunks.push(text);
    this.chars += text.length;
    // Whole chunks go while what stays still holds maxChars; the rest is cut when read.
    while (this.chars - this.chunks[this.head].length >= this.maxChars) {
      this.chars -= this.chunks[this.head].length;
      this.head += 1;
    }
    if (this.head > 1024 && this.head * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
  }

  clear() {
    this.total = 0;
    this.chunks = [];
    this.head = 0;
    this.chars = 0;
  }

  toString() {
    const text = this.chunks.slice(this.head).join('').slice(-this.maxChars);
    // Reading again costs nothing more than the joined text.
    this.chunks = text ? [text] : [];
    this.head = 0;
    this.chars = text.length;
    return text;
  }
}

// Text of one output stream of a child on pipes, as a terminal would show it: UTF-8 decoded across
// read boundaries (a character split between two reads is not lost), and every newline not right
// after a carriage return given one, also when the carriage return ended the previous read.
export class PipeText {
  constructor() {
    this.decoder = new StringDecoder('utf8');
    this.afterCr = false;
  }

  write(chunk) {
    return this.text(this.decoder.write(chunk));
  }

  // What is left of a character cut off by the end of the stream.
  end() {
    return this.text(this.decoder.end());
  }

  text(text) {
    if (!text) return '';
    const out = outputNewlines(text);
    const fixed = this.afterCr && text[0] === '\n' ? '\n' + out.slice(2) : out;
    this.afterCr = text[text.length - 1] === '\r';
    return fixed;
  }
}

// Terminal output each client has been sent but has not yet said it drew, per terminal: the
// clients that acknowledge drawn output ("term_ack") are let fall only so far behind before the
// terminal's output waits at its source. A client that does not acknowledge is not counted here
// (its socket's backlog bounds it instead). Counted in characters of the frames' `data`, which is
// what both ends see. Pure bookkeeping on an injected clock; runs on the host's event loop.
//
// How much may be in flight follows how fast the client furthest behind draws the terminal: enough to
// keep it drawing for `holdMs`. A fixed amount is either too little for output a page draws fast
// (long lines) or far too much for output it draws slowly (`yes`): everything in flight is drawn
// before the answer to a key typed now (Ctrl-C), so it is what the user waits through.
export const PACE_HOLD_MS = 50;
export const PACE_SAMPLE_MS = 100;
export const UNDRAWN_MIN_HIGH = 64 * 1024;
export const UNDRAWN_MAX_HIGH = 512 * 1024;

export class UnackedOutput {
  constructor({ now = () => performance.now() } = {}) {
    this.byTerminal = new Map();  // terminalId -> Map(client -> characters sent and not acknowledged)
    this.now = now;
    this.paces = new Map();       // terminalId -> {rate (characters/ms, or undefined), since, chars}
  }

  // Above this many characters not drawn, the terminal's output waits at its source.
  highMark(terminalId) {
    const rate = this.paces.get(terminalId)?.rate;
    if (rate === undefined) return UNDRAWN_MAX_HIGH;
    return Math.min(UNDRAWN_MAX_HIGH, Math.max(UNDRAWN_MIN_HIGH, Math.round(rate * PACE_HOLD_MS)));
  }

  // At or below this many, it flows again: half the high mark, so the page has something to draw
  // while more comes.
  lowMark(terminalId) {
    return Math.floor(this.highMark(terminalId) / 2);
  }

  // The terminal is gone or starts over: how fast its output was drawn no longer says anything.
  dropPace(terminalId) {
    this.paces.delete(terminalId);
  }

  // `chars` characters of the terminal's output went to each of `clients`.
  sent(terminalId, clients, chars) {
    if (chars <= 0) return;
    // Time with nothing in flight is not drawing time: the pace is measured from here.
    if (clients.length > 0 && this.most(terminalId) === 0) this.paceFrom(terminalId);
    let counts = this.byTerminal.get(terminalId);
    for (const c of clients) {
      if (!counts) this.byTerminal.set(terminalId, (counts = new Map()));
      counts.set(c, (counts.get(c) ?? 0) + chars);
    }
  }

  // The client drew `chars` more characters of the terminal's output. More than it was sent counts as
  // all of it: a client that miscounts must not earn credit against later output.
  acked(terminalId, client, chars) {
    const counts = this.byTerminal.get(terminalId);
    const had = counts?.get(client);
    if (had === undefined) return;
    const before = this.most(terminalId);
    const left = had - chars;
    if (left > 0) counts.set(client, left);
    else counts.delete(client);
    if (counts.size === 0) this.byTerminal.delete(terminalId);
    const drawn = before - this.most(terminalId);
    if (drawn > 0) this.paceDrawn(terminalId, drawn);
  }

  paceFrom(terminalId) {
    this.paces.set(terminalId, { rate: this.paces.get(terminalId)?.rate, since: this.now(), chars: 0 });
  }

  // The client furthest behind drew `chars` more: a sample of the pace once enough time has passed.
  paceDrawn(terminalId, chars) {
    const pace = this.paces.get(terminalId);
    if (!pace) return;
    pace.chars += chars;
    const now = this.now();
    if (now - pace.since < PACE_SAMPLE_MS) return;
    const sample = pace.chars / (now - pace.since);
    pace.rate = pace.rate === undefined ? sample : (pace.rate + sample) / 2;
    pace.since = now;
    pace.chars = 0;
  }

  // The client went away: what it had not drawn no longer holds anything back. Gives the terminals
  // it held.
  forget(client) {
    const held = [];
    for (const [terminalId, counts] of this.byTerminal) {
      if (!counts.delete(client)) continue;
      held.push(terminalId);
      if (counts.size === 0) this.byTerminal.delete(terminalId);
    }
    return held;
  }

  // The most any client is behind on this terminal.
  most(terminalId) {
    let most = 0;
    const counts = this.byTerminal.get(terminalId);
    if (counts) for (const n of counts.values()) most = Math.max(most, n);
    return most;
  }
}
