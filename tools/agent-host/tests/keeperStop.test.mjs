// The keeper's stop event on the children connection: the keeper answers its own stop once the host
// has closed that connection, so a host with nothing running there closes it at once instead of
// leaving the keeper to wait out its limit.

import net from 'node:net';
import path from 'node:path';
import { after, it } from 'node:test';
import assert from 'node:assert/strict';

import { KeeperChildren } from '../keeper-children.mjs';
import { startHost, tempDir, until } from './harness.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// The keeper's children service in this process: `onConnection` sees each connection, and each JSON
// line the host writes reaches `onLine` with its connection, once the hello has been answered.
async function fakeChildrenService(sock, onConnection, onLine) {
  const server = net.createServer((conn) => {
    onConnection(conn);
    let buf = '';
    conn.setEncoding('utf8');
    conn.on('data', (chunk) => {
      buf += chunk;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const msg = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        if (msg.op === 'hello') conn.write(`${JSON.stringify({ ok: true, protocol: 1, keeperPid: process.pid })}\n`);
        onLine(msg, conn);
      }
    });
  });
  await new Promise((r) => server.listen(sock, r));
  cleanups.push(() => new Promise((r) => server.close(r)));
}

it('closes its children connection after the stop event when it runs no children there', async () => {
  const data = tempDir();
  let control = null;
  const lines = [];
  let gotControl;
  const controlOpen = new Promise((resolve) => { gotControl = resolve; });
  let ended = false;
  await fakeChildrenService(path.join(data, 'children.sock'), (conn) => {
    conn.on('error', () => {});
    conn.on('end', () => { if (conn === control) ended = true; });
  }, (msg, conn) => {
    lines.push(msg);
    if (msg.op === 'hello') {
      control = conn;
    } else if (msg.op === 'list') {
      // The host asks for the children an earlier host left once it is live.
      conn.write(`${JSON.stringify({ ok: true, rid: msg.rid, children: [] })}\n`);
      gotControl(conn);
    }
  });
  const h = await startHost({ args: ['--db', path.join(data, 'store.db')], env: { QV_KEEPER: '1', QV_DATA_DIR: data } });
  cleanups.push(() => h.stop());
  const conn = await controlOpen;
  conn.write(`${JSON.stringify({ event: 'stop' })}\n`);
  await until(() => ended, 'the host closing its children connection');
  assert.equal(h.child.exitCode, null, 'the host itself goes on until the keeper stops it');
  assert.ok(lines.some((m) => m.op === 'hello'));
});

it('closes by ending the connection: what was written still arrives, later requests fail at once, and no loss is reported', async () => {
  const data = tempDir();
  const got = [];
  let ended = false;
  let reset = false;
  await fakeChildrenService(path.join(data, 'children.sock'), (conn) => {
    conn.on('error', () => { reset = true; });
    conn.on('end', () => { ended = true; });
  }, (msg) => got.push(msg.op));
  let lost = 0;
  const kc = new KeeperChildren(path.join(data, 'children.sock'), { onLost: () => { lost += 1; } });
  await kc.ready;
  // A request that gets no answer, written just before the close: it still reaches the keeper.
  const unanswered = kc.request('signal', { id: 'c1', signal: 'SIGTERM' }).catch((e) => e);
  await new Promise((r) => setImmediate(r));
  kc.close();
  await until(() => ended, 'the keeper seeing the connection end', 5000);
  const late = await Promise.race([
    kc.request('spawn', {}).then(() => 'answered', (e) => e.message),
    new Promise((r) => setTimeout(() => r('no answer'), 2000)),
  ]);
  assert.equal(late, 'the children connection is closed');
  assert.deepEqual(got, ['hello', 'signal']);
  assert.equal(reset, false);
  assert.match((await unanswered).message, /closed the children connection/);
  assert.equal(lost, 0, 'closing it ourselves is not a loss');
});
