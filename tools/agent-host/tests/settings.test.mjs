// Theme files and linked machines of the stand-in: theme texts read with their problems, files saved,
// imported and watched on a real host, and a machine's install walked step by step as events.

import fs from 'node:fs';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { parseThemeText } from '../methods-settings.mjs';
import { Client, startHost, tempDir, until } from './harness.mjs';

describe('reading a theme text', () => {
  const cases = [
    ['bad JSON', '{"name": "x",', {}, { broken: true }],
    ['an array', '[1]', {}, { broken: true, error: 'it is not a JSON object' }],
    ['tokens not an object', '{"name":"x","base":"dark","tokens":[]}', {}, { broken: true, error: '"tokens" is not an object' }],
    ['no tokens, for an import', '{"name":"x","base":"dark"}', { requireTokens: true }, { broken: true, error: 'it has no "tokens" object' }],
    ['no tokens, in the folder', '{"name":"x","base":"light"}', {}, { broken: false, name: 'x', base: 'light', tokens: {}, problems: [] }],
    [
      'defaults with problems',
      '{"base":"dim","tokens":{"ink":"#fff","line":3}}',
      {},
      {
        broken: false, name: 'file', base: 'dark', tokens: { ink: '#fff' },
        problems: [
          '"name" is missing or longer than 80 characters; the file name is used',
          '"base" is neither "dark" nor "light"; "dark" is used',
          'line is not a text value; it is ignored',
        ],
      },
    ],
  ];
  for (const [name, text, opts, want] of cases) {
    it(name, () => {
      const got = parseThemeText(text, 'file', opts);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, k);
    });
  }
});

describe('theme files and machines on a real host', () => {
  const hosts = [];
  after(async () => {
    for (const h of hosts) await h.stop();
    for (const h of hosts) assert.doesNotMatch(h.stderr, /will drop/);
  });

  it('keeps the themes of a host with no data folder in a private folder that goes when the host exits', async () => {
    const tmp = tempDir();
    const h = await startHost({ env: { QV_DATA_DIR: '', TMPDIR: tmp } });
    const c = await Client.open(h.port);
    await c.hello();
    await c.ok('themes.save', { id: null, content: { name: 'Passing', base: 'dark', tokens: {} } });
    assert.equal(fs.readdirSync(tmp).filter((n) => n.startsWith('standin-themes-')).length, 1);
    c.close();
    await h.stop();
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  it('saves, lists, imports and resolves theme files, and tells clients of hand edits', async () => {
    const data = tempDir();
    fs.mkdirSync(path.join(data, 'themes'));
    fs.writeFileSync(path.join(data, 'themes', 'broken.json'), '{ not json');
    const h = await startHost({ env: { QV_DATA_DIR: data } });
    hosts.push(h);
    const c = await Client.open(h.port);
    await c.hello();
    const listed = await c.ok('themes.list');
    assert.deepEqual(listed.map((t) => [t.id, t.broken]), [['broken', true]]);

    const saved = await c.ok('themes.save', { id: null, content: { name: 'Night Owl', base: 'dark', tokens: { ink: '#eeeeee' } } });
    assert.equal(saved.id, 'night-owl');
    assert.deepEqual(JSON.parse(fs.readFileSync(saved.path, 'utf8')).tokens, { ink: '#eeeeee' });
    assert.deepEqual(await c.ok('themes.resolve', { id: 'night-owl' }), { path: path.join(data, 'themes', 'night-owl.json') });

    const picked = path.join(tempDir(), 'mine.json');
    fs.writeFileSync(picked, JSON.stringify({ name: 'Night Owl', base: 'light', tokens: { ink: 'not a colour' } }));
    const imported = await c.ok('themes.import', { path: picked });
    assert.equal(imported.id, 'night-owl-2');
    assert.deepEqual(imported.tokens, { ink: 'not a colour' });

    fs.writeFileSync(picked, '{"name":"x"');
    const bad = await c.call('themes.import', { path: picked });
    assert.match(bad.error.message, /^it is not JSON/);
    fs.writeFileSync(picked, '{"name":"x","base":"dark"}');
    assert.equal((await c.call('themes.import', { path: picked })).error.message, 'it has no "tokens" object');

    const before = c.eventsOf('themes_changed').length;
    fs.writeFileSync(path.join(data, 'themes', 'by-hand.json'), '{"name":"By hand","base":"dark","tokens":{}}');
    await until(() => c.eventsOf('themes_changed').length > before, 'a themes_changed event after a hand edit');
    c.close();
  });

  it('walks an install step by step and ends connected', async () => {
    const dir = tempDir();
    const db = path.join(dir, 'world.json');
    fs.writeFileSync(db, JSON.stringify({ schema: 1, machines: [] }));
    const h = await startHost({ args: ['--db', db] });
    hosts.push(h);
    const c = await Client.open(h.port);
    await c.hello();
    const m = await c.ok('machines.add', { name: 'Box', sshTarget: 'me@box', shell: 'posix', wslDistro: null, command: null });
    assert.equal(m.status, 'not_running');
    const result = await c.ok('machines.install', { machineId: m.id });
    assert.equal(result.machine.status, 'connected');
    const steps = c.eventsOf('machine_status').map((e) => e.machine.operation?.step ?? null);
    assert.deepEqual(steps, [null, 'preflight', 'registry', 'node', 'norvanta', 'start', 'check', null]);
    const twice = await c.call('machines.add', { name: 'Box', sshTarget: 'x' });
    assert.equal(twice.ok, false);
    await c.ok('machines.remove', { machineId: m.id });
    assert.deepEqual(await c.ok('machines.list'), []);
    c.close();
  });
});
