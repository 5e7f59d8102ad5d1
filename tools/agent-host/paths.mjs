// Paths inside a project: a client names files relative to the project folder, and the host must
// never hand out or touch anything outside it. Refused: absolute paths, any ".." component, and
// paths whose real location (links followed) leaves the project's real folder.

import fs from 'node:fs';
import path from 'node:path';

import { HostError } from './connection.mjs';

function inside(root, p) {
  return p === root || p.startsWith(root.endsWith(path.sep) ? root : root + path.sep);
}

// The absolute path of `rel` in the project folder `root`. A path that does not exist yet is
// checked through its nearest existing parent.
export function resolveInProject(root, rel) {
  if (typeof rel !== 'string') throw new HostError('internal', 'path must be a string');
  if (path.isAbsolute(rel)) throw new HostError('internal', 'path must be relative to the project');
  const parts = rel.split(/[\\/]+/).filter((p) => p !== '' && p !== '.');
  if (parts.includes('..')) throw new HostError('internal', 'path leaves the project');
  let realRoot;
  try {
    realRoot = fs.realpathSync(root);
  } catch {
    throw new HostError('internal', 'the project folder is missing');
  }
  const full = path.join(realRoot, ...parts);
  let probe = full;
  const rest = [];
  for (;;) {
    try {
      const real = fs.realpathSync(probe);
      if (!inside(realRoot, real)) throw new HostError('internal', 'path leaves the project');
      return path.join(real, ...rest.reverse());
    } catch (e) {
      if (e instanceof HostError) throw e;
      if (probe === realRoot) throw new HostError('internal', 'the project folder is missing');
      rest.push(path.basename(probe));
      probe = path.dirname(probe);
    }
  }
}
