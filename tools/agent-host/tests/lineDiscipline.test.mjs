// The cooked input and output newlines of a terminal on pipes: what reaches the shell, what is
// echoed, and the control keys.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { LineDiscipline, outputNewlines } from '../lineDiscipline.mjs';

function discipline() {
  const seen = { written: '', echoed: '', interrupts: 0, ended: 0 };
  const d = new LineDiscipline({
    write: (t) => (seen.written += t),
    echo: (t) => (seen.echoed += t),
    interrupt: () => seen.interrupts++,
    endInput: () => seen.ended++,
  });
  return { d, seen };
}

describe('line discipline', () => {
  const cases = [
    ['Enter as a carriage return ends the line', 'ls\r', 'ls\n', 'ls\r\n'],
    ['a newline too', 'ls\n', 'ls\n', 'ls\r\n'],
    ['erase removes the last character', 'lx\x7fs\r', 'ls\n', 'lx\b \bs\r\n'],
    ['erase on an empty line does nothing', '\x7f\r', '\n', '\r\n'],
    ['kill clears the line', 'rm -rf x\x15ls\r', 'ls\n', 'rm -rf x' + '\b \b'.repeat(8) + 'ls\r\n'],
    ['arrow keys are dropped', 'l\x1b[As\x1bOB\r', 'ls\n', 'ls\r\n'],
    ['a wide character is erased whole', 'é€\x7f\r', 'é\n', 'é€\b \b\r\n'],
    ['no line until Enter', 'echo hi', '', 'echo hi'],
  ];
  for (const [name, input, written, echoed] of cases) {
    it(name, () => {
      const { d, seen } = discipline();
      d.input(input);
      assert.equal(seen.written, written);
      assert.equal(seen.echoed, echoed);
    });
  }

  it('Ctrl-C drops the line and interrupts', () => {
    const { d, seen } = discipline();
    d.input('sleep 9\x03');
    assert.equal(seen.interrupts, 1);
    assert.equal(seen.written, '');
    d.input('\r');
    assert.equal(seen.written, '\n');
  });

  it('Ctrl-D ends the input only on an empty line', () => {
    const { d, seen } = discipline();
    d.input('x\x04');
    assert.equal(seen.ended, 0);
    d.input('\r\x04');
    assert.equal(seen.ended, 1);
  });

  it('output newlines get a carriage return once', () => {
    assert.equal(outputNewlines('a\nb\r\nc\n\n'), 'a\r\nb\r\nc\r\n\r\n');
  });
});
