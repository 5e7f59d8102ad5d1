// Terminal output held back for a client that acknowledges what it drew: the bookkeeping, and a real
// host whose shell floods a client that stops acknowledging.

import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  PACE_HOLD_MS, PACE_SAMPLE_MS, UNDRAWN_MAX_HIGH, UNDRAWN_MIN_HIGH, UnackedOutput,
} from '../terminalOutput.mjs';
import { Client, startHost, tempDir, until } from './harness.mjs';

describe('unacknowledged output', () => {
  it('counts per terminal and per client, acknowledgements never below nothing', () => {
    const u = new UnackedOutput();
    const [a, b] = [{}, {}];
    u.sent('t1', [a, b], 100);
    u.sent('t1', [a], 50);
    u.sent('t2', [b], 7);
    assert.equal(u.most('t1'), 150);
    assert.equal(u.most('t2'), 7);
    u.acked('t1', a, 120);
    assert.equal(u.most('t1'), 100);  // b is now the one furthest behind
    u.acked('t1', b, 100);
    assert.equal(u.most('t1'), 30);
    // Acknowledging more than was sent clears the count and earns nothing for later output.
    u.acked('t1', a, 1000);
    assert.equal(u.most('t1'), 0);
    u.sent('t1', [a], 10);
    assert.equal(u.most('t1'), 10);
    // Output sent to nobody counts for nobody; an unknown terminal or client changes nothing.
    u.sent('t3', [], 99);
    u.acked('t9', a, 5);
    assert.equal(u.most('t3'), 0);
  });

  it('forgets a client that went away and names the terminals it was behind on', () => {
    const u = new UnackedOutput();
    const [a, b] = [{}, {}];
    u.sent('t1', [a, b], 10);
    u.sent('t2', [a], 5);
    u.sent('t3', [b], 5);
    assert.deepEqual(u.forget(a).sort(), ['t1', 't2']);
    assert.equal(u.most('t1'), 10);
    assert.equal(u.most('t2'), 0);
    assert.deepEqual(u.forget(a), []);
  });
});

describe('how much may wait undrawn, from how fast the page draws', () => {
  // A page that draws `perMs` characters a millisecond for `ms`, acknowledging every 10 ms what it
  // drew, while the host keeps `ahead` characters in front of it.
  function drawing(u, clock, client, perMs, ms, ahead = 200_000) {
    for (let t = 0; t < ms; t += 10) {
      u.sent('t', [client], Math.max(0, ahead - u.most('t')));
      clock.now += 10;
      u.acked('t', client, perMs * 10);
    }
  }
  const cases = [
    ['no pace known yet: the most', 0, UNDRAWN_MAX_HIGH],
    ['a page drawing short lines slowly: what it draws in the hold time', 2_000, 2_000 * PACE_HOLD_MS],
    ['a page drawing long lines fast: no more than the most', 20_000, UNDRAWN_MAX_HIGH],
    ['a page that barely draws: no less than the least', 50, UNDRAWN_MIN_HIGH],
  ];
  for (const [name, perMs, high] of cases) {
    it(name, () => {
      const clock = { now: 1000 };
      const u = new UnackedOutput({ now: () => clock.now });
      const a = {};
      if (perMs > 0) drawing(u, clock, a, perMs, 10 * PACE_SAMPLE_MS);
      else u.sent('t', [a], 100);
      assert.equal(u.highMark('t'), high);
      assert.equal(u.lowMark('t'), Math.floor(high / 2));
    });
  }

  it('counts only time with something in flight, follows the client furthest behind, and starts over', () => {
    const clock = { now: 0 };
    const u = new UnackedOutput({ now: () => clock.now });
    const [a, b] = [{}, {}];
    // 100 characters a millisecond over one sample, then a long pause with nothing in flight.
    u.sent('t', [a], 10_000);
    clock.now += PACE_SAMPLE_MS;
    u.acked('t', a, 10_000);
    assert.equal(u.highMark('t'), UNDRAWN_MIN_HIGH);  // 100 a millisecond over the hold time is below the least
    clock.now += 60_000;
    // The pause does not count: the next sample alone, 4,000 a millisecond, halves the gap to it.
    u.sent('t', [a], 400_000);
    clock.now += PACE_SAMPLE_MS;
    u.acked('t', a, 400_000);
    assert.equal(u.highMark('t'), Math.round(((100 + 4_000) / 2) * PACE_HOLD_MS));
    // Two clients: b draws nothing, so what a draws leaves the one furthest behind where it was.
    u.sent('t', [a, b], 100_000);
    clock.now += PACE_SAMPLE_MS;
    u.acked('t', a, 100_000);
    assert.equal(u.most('t'), 100_000);
    assert.equal(u.highMark('t'), Math.round(((100 + 4_000) / 2) * PACE_HOLD_MS));
    // A terminal that starts over has no pace.
    u.dropPace('t');
    assert.equal(u.highMark('t'), UNDRAWN_MAX_HIGH);
  });
});

describe('a terminal flooding a client that acknowledges what it draws', () => {
  let h;
  let dir;
  before(async () => {
    dir = tempDir();
    h = await startHost({ args: ['--db', `${dir}/db.json`] });
  });
  after(async () => {
    await h?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('waits at the source while the client is behind, then gives every line once and in order', async () => {
    const c = await Client.open(h.port, { termAck: true });
    await c.hello();
    const project = await c.ok('projects.add', { path: dir });
    const term = await c.ok('terminal.create', { projectId: project.id });
    const id = term.terminalId;
    const received = () => c.frames.filter((f) => f.kind === 'term' && f.terminalId === id);
    const chars = () => received().reduce((n, f) => n + f.data.length, 0);
    let acked = 0;
    const ackAll = () => {
      const n = chars() - acked;
      acked += n;
      if (n > 0) c.ws.send(JSON.stringify({ kind: 'term_ack', terminalId: id, chars: n }));
    };
    // About 8 MB of numbered lines: far more than the mark up to which a client may lag.
    const lines = 80_000;
    await c.ok('terminal.input', { terminalId: id, data: `seq -f "%09.0f ${'x'.repeat(90)}" 1 ${lines}; echo DONE-$((6*7))\n` });
    await until(() => chars() > 512 * 1024, 'the flood to pass the mark');
    // Several turns of the host's loop (each answered after 50 ms): a shell that was not held would
    // have sent megabytes more meanwhile.
    for (let i = 0; i < 4; i++) await c.ok('echo', { delayMs: 50 });
    const whileBehind = chars();
    assert.ok(whileBehind < 512 * 1024 + 256 * 1024, `${whileBehind} characters reached a client that drew none`);
    // Drawing it all lets the rest come, and nothing was lost or doubled on the way.
    await until(() => {
      ackAll();
      return received().map((f) => f.data).join('').includes('DONE-42');
    }, 'the end of the flood', 120_000);
    // The shell writes its prompt to its stderr, a pipe of its own with no order against stdout's:
    // a prompt may land anywhere in stdout's lines, so it is taken out before they are compared.
    const text = received().map((f) => f.data).join('').replaceAll('$ ', '');
    const got = text.split('\n').map((l) => l.replace(/\r$/, '')).filter((l) => /^\d{9} /.test(l));
    const firstBad = got.findIndex((l, i) => l !== `${String(i + 1).padStart(9, '0')} ${'x'.repeat(90)}`);
    assert.equal(firstBad, -1, `line ${firstBad + 1}: ${got[firstBad]}`);
    assert.equal(got.length, lines);
    c.close();
  });
});
