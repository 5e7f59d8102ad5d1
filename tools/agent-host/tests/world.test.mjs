// The stand-in's world through its WebSocket methods, on a real host process: paths confined to
// the project, only its own children signalled, the store file across a restart, terminals and
// command runs as real processes, and parameters checked by the front end's schemas.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { Client, hostDir, startHost, tempDir, until } from './harness.mjs';

const hosts = [];
async function host(opts) {
  const h = await startHost(opts);
  hosts.push(h);
  return h;
}
after(async () => {
  for (const h of hosts) await h.stop();
  // Every event the host made passed the front end's event union.
  for (const h of hosts) assert.doesNotMatch(h.stderr, /will drop/);
});

async function withProject(h, dir) {
  const c = await Client.open(h.port);
  await c.hello();
  const project = await c.ok('projects.add', { path: dir });
  return { c, project };
}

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

describe('calls and the control channel', () => {
  it('refuses parameters the front end\'s schema refuses', { skip: fs.existsSync(path.join(hostDir, 'build.mjs')) && 'the source folder has no schemas' }, async () => {
    const h = await host();
    const c = await Client.open(h.port);
    await c.hello();
    const res = await c.call('agents.send', { sessionId: 'bad id!', text: 'x' });
    assert.equal(res.ok, false);
    assert.equal(res.error.code, 'internal');
    assert.match(res.error.message, /^bad parameters for agents\.send: sessionId: Not a session id/);
  });

  it('records method names and ids of client calls, never their parameters', async () => {
    const h = await host();
    const c = await Client.open(h.port);
    await c.hello();
    await c.call('prefs.set', { patch: { accent: 'secret-value' } });
    const ctl = await Client.open(h.port, { token: 'control-token', path: '/__control' });
    await ctl.hello();
    const received = await ctl.ok('standin.received');
    assert.deepEqual(received.map((r) => r.kind), ['hello', 'rpc']);
    assert.deepEqual(received[1], { conn: received[1].conn, kind: 'rpc', id: '1', method: 'prefs.set' });
    assert.ok(!JSON.stringify(received).includes('secret-value'));
  });
});

describe('turns and gates', () => {
  it('refuses a second turn while one runs and ends a waiting turn on interrupt', async () => {
    const dir = tempDir();
    const h = await host();
    const { c, project } = await withProject(h, dir);
    const s = await c.ok('agents.createSession', { projectId: project.id, cwd: dir, tool: 'standin' });
    await c.ok('agents.send', { sessionId: s.id, text: 'ask for approval' });
    const asked = await until(() => c.eventsOf('approval_request')[0], 'the request');
    const second = await c.call('agents.send', { sessionId: s.id, text: 'again' });
    assert.deepEqual(second.error, { code: 'conversation_locked', message: 'the session is already working on a turn', retryable: true });
    await c.ok('agents.interrupt', { sessionId: s.id });
    await until(() => c.eventsOf('turn_complete')[0], 'the end of the turn');
    const listed = (await c.ok('sessions.list')).find((x) => x.id === s.id);
    assert.equal(listed.state, 'idle');
    assert.equal(listed.pendingApproval, null);
    const late = await c.call('agents.respondApproval', { sessionId: s.id, requestId: asked.requestId, decision: 'allow' });
    assert.equal(late.ok, false);
    assert.equal((await c.call('agents.send', { sessionId: 'no-such', text: 'x' })).error.code, 'session_not_found');
  });

  it('holds, fails and releases calls, and starts a new epoch, on command', async () => {
    const h = await host();
    const c = await Client.open(h.port);
    const hello = await c.hello();
    const ctl = await Client.open(h.port, { token: 'control-token', path: '/__control' });
    await ctl.hello();
    await ctl.ok('standin.gate', { method: 'prefs.get', hold: true });
    const held = c.call('prefs.get');
    await ctl.ok('standin.gate', { method: 'sessions.list', error: { code: 'rate_limited', message: 'slow down', retryable: true } });
    assert.deepEqual((await c.call('sessions.list')).error, { code: 'rate_limited', message: 'slow down', retryable: true });
    assert.equal(await Promise.race([held.then(() => 'answered'), new Promise((r) => setTimeout(() => r('held'), 100))]), 'held');
    assert.deepEqual(await ctl.ok('standin.gate', { method: 'prefs.get' }), { released: 1 });
    assert.equal((await held).ok, true);

    await ctl.ok('standin.setEpoch', { epoch: 'second' });
    const again = await Client.open(h.port, { afterSeq: hello.currentSeq, streamEpoch: hello.streamEpoch });
    assert.equal((await again.hello()).resyncRequired, true);
    const same = await Client.open(h.port, { afterSeq: hello.currentSeq, streamEpoch: 'second' });
    assert.equal((await same.hello()).resyncRequired, false);
    await ctl.ok('standin.forceResync');
    const forced = await Client.open(h.port, { afterSeq: hello.currentSeq, streamEpoch: 'second' });
    assert.equal((await forced.hello()).resyncRequired, true);
  });
});

describe('files the host writes', () => {
  it('keeps attachments and hand-off notes in its data folder under plain names', async () => {
    const dir = tempDir();
    const data = tempDir();
    const h = await host({ env: { QV_DATA_DIR: data } });
    const { c, project } = await withProject(h, dir);
    const s = await c.ok('agents.createSession', { projectId: project.id, cwd: dir, tool: 'standin' });
    const saved = await c.ok('attachments.save', {
      sessionId: s.id, name: '../../escape.png', mime: 'image/png', dataBase64: Buffer.from('png bytes').toString('base64'),
    });
    assert.equal(saved.kind, 'image');
    assert.equal(saved.name, 'escape.png');
    assert.equal(saved.bytes, 9);
    assert.ok(saved.path.startsWith(path.join(data, 'attachments', s.id) + path.sep), saved.path);
    assert.equal(fs.readFileSync(saved.path, 'utf8'), 'png bytes');
    assert.equal((await c.call('attachments.save', { sessionId: s.id, name: '..', mime: 'text/plain', dataBase64: '' })).ok, false);

    assert.equal(await c.ok('agents.exportHandoffNote', { sessionId: s.id, afterSeq: 0 }), null);
    await c.ok('agents.send', { sessionId: s.id, text: 'note this' });
    await until(() => c.eventsOf('turn_complete')[0], 'the turn');
    const note = await c.ok('agents.exportHandoffNote', { sessionId: s.id, afterSeq: 0 });
    assert.equal(note.text, 'Stand-in reply to: note this');
    assert.ok(note.path.startsWith(path.join(data, 'handoffs') + path.sep));
    assert.equal(fs.readFileSync(note.path, 'utf8'), note.text);
  });
});

describe('more sessions and files', () => {
  it('forks a conversation with its messages, keeps one orchestrator and searches file names', async () => {
    const dir = tempDir();
    fs.mkdirSync(path.join(dir, 'src', 'deep'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'node_modules'));
    for (const f of ['src/deep/Widget.ts', 'src/widget.css', 'node_modules/widget.js', 'other.txt']) fs.writeFileSync(path.join(dir, f), '');
    const h = await host();
    const { c, project } = await withProject(h, dir);
    const found = await c.ok('files.search', { projectId: project.id, query: 'widget', limit: 20 });
    assert.deepEqual(found.map((x) => x.path).sort(), ['src/deep/Widget.ts', 'src/widget.css']);

    const s = await c.ok('agents.createSession', { projectId: project.id, cwd: dir, tool: 'standin' });
    await c.ok('agents.send', { sessionId: s.id, text: 'fork me' });
    await until(() => c.eventsOf('turn_complete')[0], 'the turn');
    const fork = await c.ok('agents.forkConversation', { sessionId: s.id });
    assert.notEqual(fork.session.id, s.id);
    const texts = (id) => c.ok('messages.load', { sessionId: id }).then((list) => list.map((m) => [m.seq, m.payload.text]));
    assert.deepEqual(await texts(fork.session.id), await texts(s.id));

    assert.equal(await c.ok('orchestrator.peek'), null);
    const o = await c.ok('orchestrator.get');
    assert.equal(o.kind, 'orchestrator');
    assert.equal((await c.ok('orchestrator.get')).id, o.id);
  });
});

describe('git', () => {
  it('reads status, log, branches and diffs of a real repository, and stages and commits', async () => {
    const dir = tempDir();
    const sh = (cmd) => new Promise((resolve, reject) => {
      const p = spawn('/bin/sh', ['-c', cmd], { cwd: dir, stdio: 'ignore', env: { ...process.env, GIT_AUTHOR_NAME: 'Ann', GIT_AUTHOR_EMAIL: 'a@x', GIT_COMMITTER_NAME: 'Ann', GIT_COMMITTER_EMAIL: 'a@x' } });
      p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd} failed`))));
    });
    await sh('git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm first && echo two >> a.txt && echo new > b.txt');
    const h = await host({ env: { GIT_AUTHOR_NAME: 'Ann', GIT_AUTHOR_EMAIL: 'a@x', GIT_COMMITTER_NAME: 'Ann', GIT_COMMITTER_EMAIL: 'a@x' } });
    const { c, project } = await withProject(h, dir);
    assert.deepEqual(await c.ok('git.status', { projectId: project.id }), [
      { path: 'a.txt', staged: false, status: 'M' },
      { path: 'b.txt', staged: false, status: '?' },
    ]);
    const diff = await c.ok('git.diff', { projectId: project.id, path: 'a.txt' });
    assert.match(diff.diff, /^\+two$/m);
    assert.match((await c.ok('git.diff', { projectId: project.id, path: 'b.txt' })).diff, /^\+new$/m);
    assert.equal((await c.call('git.diff', { projectId: project.id, path: '../x' })).ok, false);
    await c.ok('git.stage', { projectId: project.id, paths: ['a.txt', 'b.txt'] });
    assert.deepEqual((await c.ok('git.status', { projectId: project.id })).map((f) => [f.path, f.staged]), [['a.txt', true], ['b.txt', true]]);
    assert.deepEqual(await c.ok('git.commit', { projectId: project.id, message: '--second commit' }), { ok: true });
    const log = await c.ok('git.log', { projectId: project.id });
    assert.deepEqual(log.map((x) => [x.subject, x.author, x.parents.length]), [['--second commit', 'Ann', 1], ['first', 'Ann', 0]]);
    assert.deepEqual((await c.ok('git.commitDetail', { projectId: project.id, sha: log[0].sha })).files, ['a.txt', 'b.txt']);
    assert.deepEqual(await c.ok('git.branches', { projectId: project.id }), [{ name: 'main', current: true, remote: false }]);
    assert.equal((await c.call('git.checkout', { projectId: project.id, branch: '--orphan' })).ok, false);
    assert.deepEqual((await c.ok('projects.gitStatus', { projectId: project.id })).git, { branch: 'main', changedFiles: 0, isRepo: true });
  });
});

describe('the trash', () => {
  it('keeps a deleted session with its messages until it is restored or purged', async () => {
    const dir = tempDir();
    const h = await host();
    const { c, project } = await withProject(h, dir);
    const s = await c.ok('agents.createSession', { projectId: project.id, cwd: dir, tool: 'standin' });
    await c.ok('agents.send', { sessionId: s.id, text: 'keep me' });
    await until(() => c.eventsOf('turn_complete')[0], 'the turn');
    const messages = await c.ok('messages.load', { sessionId: s.id });
    await c.ok('agents.deleteSession', { sessionId: s.id });
    assert.deepEqual(c.eventsOf('session_deleted').map((e) => e.sessionId), [s.id]);
    assert.deepEqual(await c.ok('sessions.list'), []);
    const trash = await c.ok('trash.list');
    assert.deepEqual(trash.sessions.map((t) => [t.id, t.messages, t.project.id]), [[s.id, messages.length, project.id]]);
    assert.deepEqual(await c.ok('trash.read', { sessionId: s.id, limit: 2 }), messages.slice(-2));
    const restored = await c.ok('trash.restore', { sessionId: s.id });
    assert.equal(restored.session.id, s.id);
    assert.deepEqual(await c.ok('messages.load', { sessionId: s.id }), messages);
    await c.ok('agents.deleteSession', { sessionId: s.id });
    assert.deepEqual(await c.ok('trash.empty'), { purged: 1, failed: [] });
    assert.equal((await c.call('trash.restore', { sessionId: s.id })).error.code, 'session_not_found');
  });
});

describe('updates', () => {
  it('walks an update through to a restart when a newer version is there', async () => {
    const h = await host();
    const c = await Client.open(h.port);
    await c.hello();
    assert.equal((await c.ok('updates.apply')).phase, 'idle');
    const ctl = await Client.open(h.port, { token: 'control-token', path: '/__control' });
    await ctl.hello();
    await ctl.ok('standin.setUpdate', { status: { latest: '9.9.9', newer: true } });
    assert.equal((await c.ok('updates.setAutoApply', { enabled: true })).autoApply, true);
    assert.equal((await c.ok('updates.apply')).phase, 'updating');
    await until(() => c.eventsOf('update_status').some((e) => e.status.phase === 'restart_required'), 'the restart notice');
    assert.deepEqual((await c.ok('updates.status')), { ...(await c.ok('updates.status')), latest: '9.9.9', newer: true, autoApply: true, phase: 'restart_required' });
  });
});
