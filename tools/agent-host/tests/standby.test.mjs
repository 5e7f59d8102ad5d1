// A standby start under a keeper with a children service, as a host swap starts the new build:
// the start check line comes, the host waits for activate, then goes live with its ready line.
// Run from the source folder as well as from the bundle, since the bundler reorders declarations
// and the source is what a development build imports.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { hostDir, nodeProgram, tempDir, until } from './harness.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

async function childrenSocket(dataDir) {
  const conns = new Set();
  const server = net.createServer((conn) => {
    conns.add(conn);
    conn.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(path.join(dataDir, 'children.sock'), resolve));
  cleanups.push(() => new Promise((resolve) => {
    for (const c of conns) c.destroy();
    server.close(resolve);
  }));
}

async function standbyStart(dir) {
  const data = tempDir();
  await childrenSocket(data);
  const child = spawn(nodeProgram, [path.join(dir, 'main.mjs'), '--port', '0', '--standby', '--db', path.join(data, 'store.db')], {
    env: { ...process.env, QV_KEEPER: '1', QV_DATA_DIR: data, QV_HOST_TOKEN: 'test-token' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(data, { recursive: true, force: true });
  });
  const parsed = () => lines.map((l) => { try { return JSON.parse(l); } catch { return null; } });
  // The harness's own limit: Node.js starting on a loaded machine took over ten seconds.
  const seen = (pred, what) => until(() => {
    if (child.exitCode !== null) throw new Error(`the host exited with ${child.exitCode}: ${stderr}`);
    return parsed().find(pred);
  }, what);
  return { child, seen, get stderr() { return stderr; } };
}

describe('standby start under a keeper', () => {
  for (const [name, dir] of [['source', sourceDir], ['bundle', hostDir]]) {
    it(`passes the start check and goes live on activate (${name})`, async () => {
      const h = await standbyStart(dir);
      await h.seen((o) => o && 'standby' in o, 'the start check line');
      h.child.stdin.write('{"op":"activate"}\n');
      const ready = await h.seen((o) => o?.ready === true, 'the ready line');
      assert.ok(ready.port > 0);
      assert.doesNotMatch(h.stderr, /before initialization/);
    });
  }
});
