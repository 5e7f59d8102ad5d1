// The project's files for the evidence panel: folder listings with what git ignores, file reads
// with image previews, moves and imports inside the project, and watches on the open folders that
// report "fs_changed". Every path is confined to the project (paths.mjs); names with control
// characters are refused, so nothing odd reaches a listing, a terminal or a log line. Runs on the
// host's event loop; git runs as a child with an argument list, never through a shell.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { HostError } from './connection.mjs';
import { resolveInProject } from './paths.mjs';

const READ_FILE_MAX = 256 * 1024;
const IMAGE_MAX = 8 * 1024 * 1024;
const IMPORT_MAX = 64 * 1024 * 1024;
const WATCH_SETTLE_MS = 100;
const IMAGES = { '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp', '.bmp': 'image/bmp', '.svg': 'image/svg+xml' };
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

function str(params, key) {
  const v = params?.[key];
  if (typeof v !== 'string') throw new HostError('internal', `"${key}" must be a string`);
  return v;
}

/** Refuses a client's path with control characters (a newline or escape in a name). */
export function plainPath(value, what = 'path') {
  if (CONTROL.test(value)) throw new HostError('internal', `${what} has control characters: ${JSON.stringify(value)}`);
  return value;
}

// The project-relative form ('' for the root) of a path confined to the project.
function relative(root, abs) {
  return path.relative(fs.realpathSync(root), abs).split(path.sep).join('/');
}

// Which of `names` (project-relative) git ignores; none outside a repository.
function ignoredOf(root, names) {
  if (names.length === 0) return Promise.resolve(new Set());
  return new Promise((resolve) => {
    const child = execFile('git', ['check-ignore', '-z', '--stdin'], { cwd: root, maxBuffer: 16 * 1024 * 1024 }, (err, stdout) => {
      // Exit 1 means "none ignored"; anything else (not a repository) lists nothing as ignored.
      resolve(new Set(err && err.code !== 1 ? [] : stdout.split('\0').filter(Boolean)));
    });
    child.stdin.on('error', () => {});
    child.stdin.end(names.join('\0') + '\0');
  });
}

export function registerFileMethods(def, host) {
  const { sessions } = host;
  const projectPath = (p) => sessions.project(str(p, 'projectId')).path;
  const inProject = (p, key) => resolveInProject(projectPath(p), plainPath(str(p, key)));
  const changed = (projectId, dirs) => sessions.emit({ type: 'fs_changed', projectId, dirs });

  def('fs.listDir', async (p) => {
    const root = projectPath(p);
    const dir = inProject(p, 'path');
    const rel = relative(root, dir);
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch (e) {
      throw new HostError('internal', `cannot list ${rel || '.'}: ${e.code ?? e.message}`);
    }
    // A name with control characters is listed too (the front end shows it escaped), though
    // opening it by path is refused: the user sees what is there, and only that file fails.
    const list = entries.filter((e) => e.name !== '.git').map((e) => {
      const full = path.join(dir, e.name);
      let isDir = e.isDirectory();
      if (e.isSymbolicLink()) {
        try {
          isDir = fs.statSync(full).isDirectory();
        } catch {
          isDir = false;
        }
      }
      return { name: e.name, path: rel ? `${rel}/${e.name}` : e.name, isDir, ignored: false, realDir: e.isDirectory() };
    });
    // Git is asked about a real folder with a trailing slash (so "build/" rules match) and about a
    // link by its own name (git refuses to look beyond one).
    const probe = (e) => (e.realDir ? `${e.path}/` : e.path);
    const ignored = await ignoredOf(fs.realpathSync(root), list.map(probe));
    for (const e of list) {
      e.ignored = ignored.has(probe(e));
      delete e.realDir;
    }
    list.sort((a, b) => (a.isDir === b.isDir ? a.name.localeCompare(b.name) : a.isDir ? -1 : 1));
    return list;
  });

  def('fs.readFile', async (p) => {
    const file = inProject(p, 'path');
    let st;
    try {
      st = fs.statSync(file);
    } catch (e) {
      throw new HostError('internal', e.code === 'ENOENT' ? `no such file: ${str(p, 'path')}` : `cannot read ${str(p, 'path')}: ${e.code ?? e.message}`);
    }
    if (!st.isFile()) throw new HostError('internal', `not a file: ${str(p, 'path')}`);
    const mime = IMAGES[path.extname(file).toLowerCase()];
    if (mime && st.size <= IMAGE_MAX) {
      const data = fs.readFileSync(file);
      const image = { mime, data: data.toString('base64') };
      if (mime === 'image/svg+xml' && st.size <= READ_FILE_MAX) return { text: data.toString('utf8'), truncated: false, binary: false, bytes: st.size, image };
      return { text: '', truncated: false, binary: true, bytes: st.size, image };
    }
    const fd = fs.openSync(file, 'r');
    try {
      const buf = Buffer.alloc(Math.min(st.size, READ_FILE_MAX));
      fs.readSync(fd, buf, 0, buf.length, 0);
      if (buf.includes(0)) {
        const out = { text: '', truncated: false, binary: true, bytes: st.size };
        if (mime) out.previewError = `Image too large to preview (${Math.round(st.size / 1024)}KB)`;
        return out;
      }
      // A cut may fall inside a UTF-8 sequence: the decoder's replacement character marks it.
      return { text: buf.toString('utf8'), truncated: st.size > READ_FILE_MAX, binary: false, bytes: st.size };
    } finally {
      fs.closeSync(fd);
    }
  });

  def('fs.move', async (p) => {
    const root = projectPath(p);
    const from = inProject(p, 'from');
    const toDir = inProject(p, 'toDir');
    if (relative(root, from) === '') throw new HostError('internal', 'the project folder cannot be moved');
    if (!fs.existsSync(from)) throw new HostError('internal', `no such file: ${str(p, 'from')}`);
    if (!fs.statSync(toDir).isDirectory()) throw new HostError('internal', `not a folder: ${str(p, 'toDir')}`);
    const target = path.join(toDir, path.basename(from));
    if (path.dirname(from) === toDir) return { path: relative(root, from), moved: false };
    if (toDir === from || toDir.startsWith(from + path.sep)) throw new HostError('internal', 'a folder cannot move into itself');
    if (fs.existsSync(target)) throw new HostError('internal', `${path.basename(from)} already exists in ${str(p, 'toDir') || 'the project folder'}`);
    fs.renameSync(from, target);
    changed(str(p, 'projectId'), [relative(root, path.dirname(from)), relative(root, toDir)]);
    return { path: relative(root, target), moved: true };
  });

  def('fs.importFile', async (p) => {
    const root = projectPath(p);
    const name = plainPath(str(p, 'name'), 'file name');
    if (name === '' || name === '.' || name === '..' || /[\\/]/.test(name)) throw new HostError('internal', `not a file name: ${name}`);
    const dir = inProject(p, 'toDir');
    const data = Buffer.from(str(p, 'dataBase64'), 'base64');
    if (data.length > IMPORT_MAX) throw new HostError('internal', `${name} is too large to import`);
    const target = path.join(dir, name);
    // "wx" never replaces what is there, nor follows a link planted at the name.
    try {
      fs.writeFileSync(target, data, { flag: 'wx' });
    } catch (e) {
      throw new HostError('internal', e.code === 'EEXIST' ? `${name} already exists` : `could not write ${name}: ${e.code ?? e.message}`);
    }
    changed(str(p, 'projectId'), [relative(root, dir)]);
    return { path: relative(root, target) };
  });

  // One set of watched folders per project; each call replaces it (an empty list clears it).
  const watches = new Map();
  const stopWatching = (projectId) => {
    const w = watches.get(projectId);
    if (!w) return;
    for (const watcher of w.watchers) watcher.close();
    clearTimeout(w.timer);
    watches.delete(projectId);
  };
  def('fs.watch', async (p) => {
    const projectId = str(p, 'projectId');
    const root = projectPath(p);
    stopWatching(projectId);
    const w = { watchers: [], pending: new Set(), timer: null };
    for (const rel of Array.isArray(p.paths) ? p.paths : []) {
      if (typeof rel !== 'string') continue;
      let dir;
      try {
        dir = resolveInProject(root, plainPath(rel));
        const watcher = fs.watch(dir, { persistent: false }, () => {
          w.pending.add(relative(root, dir));
          clearTimeout(w.timer);
          w.timer = setTimeout(() => {
            const dirs = [...w.pending];
            w.pending.clear();
            changed(projectId, dirs);
          }, WATCH_SETTLE_MS);
        });
        watcher.on('error', () => watcher.close());
        w.watchers.push(watcher);
      } catch {
        // A folder that went away or leaves the project is not watched.
      }
    }
    if (w.watchers.length > 0) watches.set(projectId, w);
    return { watched: w.watchers.length };
  });
}
