// What the world tests share: hosts started for a file are stopped when its tests are done, and
// every event they made must have passed the front end's event union.

import { after } from 'node:test';
import assert from 'node:assert/strict';

import { Client, startHost } from './harness.mjs';

const hosts = [];
export async function host(opts) {
  const h = await startHost(opts);
  hosts.push(h);
  return h;
}
after(async () => {
  for (const h of hosts) await h.stop();
  for (const h of hosts) assert.doesNotMatch(h.stderr, /will drop/);
});

export async function withProject(h, dir) {
  const c = await Client.open(h.port);
  await c.hello();
  const project = await c.ok('projects.add', { path: dir });
  return { c, project };
}
