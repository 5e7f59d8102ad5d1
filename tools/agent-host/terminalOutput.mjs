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
