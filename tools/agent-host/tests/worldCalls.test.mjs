// The stand-in's calls on a real host process: parameters checked by the front end's schemas, the
// control channel's record of calls, turns and their gates, and the files the host writes.

import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { Client, isSourceFolder, tempDir, until } from './harness.mjs';
import { host, withProject } from './world.mjs';

describe('calls and the control channel', () => {
  it('refuses parameters the front end\'s schema refuses', { skip: isSourceFolder && 'the source folder has no schemas' }, async () => {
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
