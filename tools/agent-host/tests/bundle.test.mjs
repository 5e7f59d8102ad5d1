// The host folder as built: its one script.

import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { pathToFileURL } from 'node:url';

import { Client, hostDir, isSourceFolder, startHost, tempDir } from './harness.mjs';

describe('the built host folder', () => {
  // V8 holds a script's source at one byte a character only when all of it is ASCII: a single
  // other character doubles the bundle's source in the host's memory for as long as it runs.
  it('holds a script of ASCII characters only', { skip: isSourceFolder && 'the source folder is not built' }, () => {
    const text = fs.readFileSync(path.join(hostDir, 'main.mjs'), 'utf8');
    const others = [...new Set(text.match(/\P{ASCII}/gu) ?? [])];
    assert.deepEqual(others, []);
  });

  // Node loads some of its modules only when first used; an ES import of `http` reads all its exports
  // and so loads Node's own fetch and WebSocket client, HTTP/2 and worker threads, which the host
  // never uses and which stay resident.
  it('leaves the parts of Node it does not use unloaded', { skip: isSourceFolder && 'the source folder is not built' }, async () => {
    const list = path.join(tempDir(), 'modules');
    const host = await startHost({
      args: ['--db', path.join(tempDir(), 'store.db')],
      env: { NODE_OPTIONS: `--import=${pathToFileURL(path.join(import.meta.dirname, 'moduleList.mjs'))}`, NV_MODULE_LIST: list },
    });
    const client = await Client.open(host.port);
    await client.hello();
    await client.ok('projects.list', {});
    client.ws.close();
    await host.stop();
    const loaded = fs.readFileSync(list, 'utf8').split('\n');
    assert.ok(loaded.includes('NativeModule http'), 'the list is of the host that served the call');
    const unused = ['internal/deps/undici/undici', 'http2', 'worker_threads'].filter((m) => loaded.includes('NativeModule ' + m));
    assert.deepEqual(unused, []);
  });
});
