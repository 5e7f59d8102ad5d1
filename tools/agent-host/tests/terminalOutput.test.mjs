// A terminal's kept history and the text of a shell on pipes, whatever the read boundaries.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { OutputHistory, PipeText } from '../terminalOutput.mjs';

// A deterministic sequence of cut points, so a failure repeats.
function cuts(length, seed) {
  const out = [];
  let x = seed;
  for (let at = 0; at < length;) {
    x = (x * 1103515245 + 12345) % 2147483648;
    at = Math.min(length, at + 1 + (x % 7));
    out.push(at);
  }
  return out;
}

describe('output history', () => {
  it('keeps the last characters of everything appended, whatever the chunks', () => {
    const rows = [
      { max: 10, chunks: ['abc', 'defgh', 'ijklmnop', 'q'] },
      { max: 10, chunks: ['0123456789abcdef'] },
      { max: 4, chunks: ['a', '', 'b', 'c'] },
      { max: 5, chunks: Array.from({ length: 3000 }, (_, i) => String(i % 10)) },
    ];
    for (const { max, chunks } of rows) {
      const h = new OutputHistory(max);
      for (const c of chunks) h.append(c);
      assert.equal(h.toString(), chunks.join('').slice(-max), `${max} ${chunks.length}`);
    }
  });

  it('reads the same twice, goes on after a read, and starts empty after clear', () => {
    const h = new OutputHistory(6);
    h.append('hello ');
    h.append('world');
    assert.equal(h.toString(), ' world');
    assert.equal(h.toString(), ' world');
    h.append('!!');
    assert.equal(h.toString(), 'orld!!');
    h.clear();
    assert.equal(h.toString(), '');
    h.append('x');
    assert.equal(h.toString(), 'x');
  });

  it('counts every character appended as the offset of its end, also past what it keeps', () => {
    const h = new OutputHistory(4);
    h.append('abc');
    h.append('defg');
    assert.equal(h.total, 7);
    assert.equal(h.toString(), 'defg');
    h.clear();
    assert.equal(h.total, 0);
  });

  it('holds a long stream of small chunks in bounded memory', () => {
    const h = new OutputHistory(100);
    for (let i = 0; i < 100_000; i++) h.append('ab');
    assert.ok(h.chunks.length - h.head <= 51);
    assert.ok(h.chunks.length < 2200, String(h.chunks.length));
    assert.equal(h.toString(), 'ab'.repeat(50));
  });
});

describe('pipe text', () => {
  const whole = 'plain\nzwei Wörter\r\nline ✓ and 😀\r\n\nend\r';
  const expected = 'plain\r\nzwei Wörter\r\nline ✓ and 😀\r\n\r\nend\r';

  it('gives the same text for any split of the bytes', () => {
    const bytes = Buffer.from(whole + '\n' + whole, 'utf8');
    const want = expected + '\n' + expected;
    for (let seed = 1; seed <= 40; seed++) {
      const t = new PipeText();
      let out = '';
      let from = 0;
      for (const at of cuts(bytes.length, seed)) {
        out += t.write(bytes.subarray(from, at));
        from = at;
      }
      out += t.end();
      assert.equal(out, want, `seed ${seed}`);
    }
  });

  it('adds no carriage return to a newline whose carriage return ended the previous read', () => {
    const t = new PipeText();
    assert.equal(t.write(Buffer.from('a\r')) + t.write(Buffer.from('\nb\n')), 'a\r\nb\r\n');
  });

  it('flushes a character the stream cut off as a replacement character', () => {
    const t = new PipeText();
    assert.equal(t.write(Buffer.from([0x61, 0xe2, 0x9c])), 'a');
    assert.equal(t.end(), '\ufffd');
  });
});
