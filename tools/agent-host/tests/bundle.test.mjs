// The host folder as built: its one script.

import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { hostDir, isSourceFolder } from './harness.mjs';

describe('the built host folder', () => {
  // V8 holds a script's source at one byte a character only when all of it is ASCII: a single
  // other character doubles the bundle's source in the host's memory for as long as it runs.
  it('holds a script of ASCII characters only', { skip: isSourceFolder && 'the source folder is not built' }, () => {
    const text = fs.readFileSync(path.join(hostDir, 'main.mjs'), 'utf8');
    const others = [...new Set(text.match(/\P{ASCII}/gu) ?? [])];
    assert.deepEqual(others, []);
  });
});
