// The stand-in's world through its WebSocket methods, on a real host process: paths confined to
// the project, only its own children signalled and the store file across a restart.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { Client, startHost, tempDir, until } from './harness.mjs';
import { host, withProject } from './world.mjs';

describe('paths inside a project', () => {
  let dir;
  let h;
  let c;
  let project;
  before(async () => {
    dir = tempDir();
    fs.mkdirSync(path.join(dir, 'src'));
    fs.writeFileSync(path.join(dir, 'src', 'a.txt'), 'hello');
    fs.symlinkSync('/etc', path.join(dir, 'etc-link'));
    fs.symlinkSync('src', path.join(dir, 'inner-link'));
    h = await host();
    ({ c, project } = await withProject(h, dir));
  });

  const cases = [
    ['src/a.txt', 'src/a.txt'],
    ['inner-link/a.txt', 'src/a.txt'],
    ['not/yet/there.txt', 'not/yet/there.txt'],
    ['.', ''],
    ['../outside', null],
    ['src/../../outside', null],
    ['/etc/passwd', null],
    ['etc-link/passwd', null],
    ['etc-link', null],
  ];
  for (const [rel, inside] of cases) {
    it(`${rel} ${inside === null ? 'is refused' : 'resolves inside'}`, async () => {
      const res = await c.call('fs.resolve', { projectId: project.id, path: rel });
      if (inside === null) {
        assert.equal(res.ok, false);
        assert.equal(res.error.code, 'internal');
        assert.match(res.error.message, /leaves the project|relative to the project/);
      } else {
        assert.equal(res.ok, true, JSON.stringify(res.error));
        assert.equal(res.result.path, path.join(fs.realpathSync(dir), inside));
      }
    });
  }

  it('reads files and lists folders through the same rule', async () => {
    assert.equal((await c.ok('fs.readFile', { projectId: project.id, path: 'src/a.txt' })).text, 'hello');
    const listed = await c.ok('fs.listDir', { projectId: project.id, path: 'src' });
    assert.deepEqual(listed, [{ name: 'a.txt', path: 'src/a.txt', isDir: false, ignored: false }]);
    const refused = await c.call('fs.readFile', { projectId: project.id, path: 'etc-link/hostname' });
    assert.equal(refused.ok, false);
  });
});

describe('children', () => {
  it('runs terminals with their output and exit sent to every client', async () => {
    const dir = tempDir();
    const h = await host();
    const { c, project } = await withProject(h, dir);
    const other = await Client.open(h.port);
    await other.hello();
    const term = await c.ok('terminal.create', { projectId: project.id });
    assert.equal(term.alive, true);
    assert.equal(term.cwd, dir);
    await c.ok('terminal.input', { terminalId: term.terminalId, data: 'echo "out-$((6*7))"; pwd; exit 3\n' });
    for (const client of [c, other]) {
      const exit = await until(() => client.frames.find((f) => f.kind === 'term_exit'), 'the exit');
      assert.deepEqual(exit, { kind: 'term_exit', terminalId: term.terminalId, exitCode: 3 });
      const out = client.frames.filter((f) => f.kind === 'term' && f.terminalId === term.terminalId).map((f) => f.data).join('');
      assert.match(out, /out-42/);
      assert.ok(out.includes(dir), out);
    }
    const listed = await c.ok('terminal.list', { projectId: project.id });
    assert.equal(listed.terminals[0].alive, false);
    assert.match(listed.terminals[0].history, /out-42/);
  });

  it('stops only processes it started', async () => {
    const dir = tempDir();
    const h = await host();
    const { c, project } = await withProject(h, dir);
    const stranger = spawn('sleep', ['30'], { stdio: 'ignore' });
    try {
      const run = await c.ok('commands.run', { projectId: project.id, command: 'sleep 30' });
      assert.equal(run.running, true);
      const strays = await c.ok('processes.strays', {});
      const own = strays.find((s) => s.command === 'sleep 30');
      assert.ok(own, JSON.stringify(strays));
      const res = await c.ok('processes.stop', { pids: [stranger.pid, own.pid, 1] });
      assert.deepEqual(res, { stopped: 1 });
      await until(() => c.frames.find((f) => f.kind === 'term_exit' && f.terminalId === run.runId), 'the run to end');
      const log = await c.ok('commands.log', { projectId: project.id, command: 'sleep 30' });
      assert.equal(log.run.running, false);
      assert.equal(stranger.exitCode, null);
      assert.equal(stranger.signalCode, null);
    } finally {
      stranger.kill();
    }
  });
});

describe('the store file', () => {
  it('keeps projects, sessions and messages across a restart', async () => {
    const dir = tempDir();
    const db = path.join(dir, 'data', 'store.db');
    const first = await host({ args: ['--db', db] });
    const { c, project } = await withProject(first, dir);
    const s = await c.ok('agents.createSession', { projectId: project.id, cwd: dir, tool: 'standin' });
    await c.ok('agents.send', { sessionId: s.id, text: 'hello there' });
    await until(() => c.eventsOf('turn_complete')[0], 'the turn');
    const before = await c.ok('messages.load', { sessionId: s.id });
    await first.stop();
    assert.deepEqual(fs.readdirSync(path.dirname(db)), ['store.db'], 'no temporary file is left behind');

    const second = await host({ args: ['--db', db] });
    const c2 = await Client.open(second.port);
    await c2.hello();
    assert.deepEqual((await c2.ok('projects.list')).map((p) => p.id), [project.id]);
    assert.equal((await c2.ok('sessions.list'))[0].id, s.id);
    assert.deepEqual(await c2.ok('messages.load', { sessionId: s.id }), before);
  });

  it('refuses a store written by a newer version and keeps an unreadable one aside', async () => {
    const dir = tempDir();
    const db = path.join(dir, 'store.db');
    fs.writeFileSync(db, JSON.stringify({ schema: 99 }));
    const newer = await startHost({ args: ['--db', db] }).catch((e) => e);
    assert.ok(newer instanceof Error);
    assert.match(newer.message, /store written by a newer Norvanta/);
    assert.equal(fs.readFileSync(db, 'utf8'), JSON.stringify({ schema: 99 }));

    fs.writeFileSync(db, 'not json');
    const h = await host({ args: ['--db', db] });
    const c = await Client.open(h.port);
    await c.hello();
    assert.deepEqual(await c.ok('projects.list'), []);
    const aside = fs.readdirSync(dir).find((f) => f.startsWith('store.db.unreadable-'));
    assert.ok(aside);
    assert.equal(fs.readFileSync(path.join(dir, aside), 'utf8'), 'not json');
  });
});
