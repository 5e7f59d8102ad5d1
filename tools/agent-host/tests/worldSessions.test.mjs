// The stand-in's sessions on a real host process: forks, file search, git on a real repository,
// the trash and updates.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { Client, tempDir, until } from './harness.mjs';
import { host, withProject } from './world.mjs';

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
