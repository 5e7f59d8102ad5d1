// The stand-in's answers for the sidebar, session view and dialogs on a real host process: fixtures
// set on the control path only, worktree managers, and projects on other machines.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { Client, startHost, tempDir } from './harness.mjs';

describe('session view methods', () => {
  let h;
  let c;
  let control;
  let project;
  before(async () => {
    h = await startHost();
    c = await Client.open(h.port);
    await c.hello();
    control = await Client.open(h.port, { token: 'control-token', path: '/__control' });
    await control.hello();
    project = await c.ok('projects.add', { path: tempDir() });
  });
  after(async () => {
    c?.close();
    control?.close();
    await h?.stop();
  });

  it('takes fixtures and patches only on the control path', async () => {
    const refused = await c.call('standin.fixture', { name: 'reach', value: { reachable: false, reason: 'unavailable' } });
    assert.equal(refused.ok, false);
    const s = await c.ok('agents.createSession', { projectId: project.id, cwd: '/', tool: 'standin' });
    assert.deepEqual(await c.ok('apps.reach', { sessionId: s.id, appId: 'a', projectId: null }), { reachable: true });
    await control.ok('standin.fixture', { name: 'reach', value: { reachable: false, reason: 'unavailable' } });
    assert.deepEqual(await c.ok('apps.reach', { sessionId: s.id, appId: 'a', projectId: null }), { reachable: false, reason: 'unavailable' });
    assert.equal(await c.ok('agents.worktreeStatus', { sessionId: s.id }), null);
    await control.ok('standin.patch', { kind: 'session', id: s.id, fields: { worktree: { path: '/w', branch: 'b' } } });
    assert.deepEqual(await c.ok('agents.worktreeStatus', { sessionId: s.id }), { path: '/w', branch: 'b', dirty: false, changedFiles: 0 });
  });

  it('starts one worktree manager per project, on a branch name that is not an option', async () => {
    const bad = await c.call('worktrees.createManager', { projectId: project.id, baseBranch: '--upload-pack=x' });
    assert.equal(bad.ok, false);
    const manager = await c.ok('worktrees.createManager', { projectId: project.id, baseBranch: ' main ' });
    const listed = (await c.ok('projects.list')).find((p) => p.id === project.id);
    assert.deepEqual(listed.worktreeManager, { sessionId: manager.id, baseBranch: 'main' });
    assert.equal((await c.call('worktrees.createManager', { projectId: project.id, baseBranch: 'main' })).ok, false);
  });

  it('adds a project on a connected machine only, by an absolute path', async () => {
    await control.ok('standin.fixture', { name: 'machines.list', value: [
      { id: 'up', name: 'Up', sshTarget: 'me@up', status: 'connected', error: null },
      { id: 'down', name: 'Down', sshTarget: 'me@down', status: 'unreachable', error: null },
    ] });
    const added = await c.ok('projects.add', { path: '/srv/app', machine: 'up' });
    assert.equal(added.machine, 'up');
    assert.equal((await c.ok('projects.add', { path: '/srv/app', machine: 'up' })).id, added.id);
    for (const params of [{ path: 'srv/app', machine: 'up' }, { path: '/srv/app', machine: 'down' }, { path: '/srv/app', machine: 'nowhere' }]) {
      assert.equal((await c.call('projects.add', params)).ok, false, JSON.stringify(params));
    }
  });
});
