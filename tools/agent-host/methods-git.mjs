// Git methods over the real `git` program in the project folder: status, log, branches, diffs,
// staging, commits, checkout and push. Arguments go to git as an argument list (never through a
// shell); paths are confined to the project, and names that git could read as options (a leading
// "-") are refused. Runs on the host's event loop; git runs as a child process.

import { execFile, spawn } from 'node:child_process';
import path from 'node:path';

import { HostError } from './connection.mjs';
import { resolveInProject } from './paths.mjs';
import { plainPath } from './methods-files.mjs';

const DIFF_MAX_CHARS = 200 * 1024;
const GIT_TIMEOUT_MS = 30000;
const OUTPUT_MAX_BYTES = 16 * 1024 * 1024;
// No prompt for credentials, and no optional locks: reading the status otherwise takes the index's
// lock to refresh it, and a stage or commit meeting such a read fails with the lock taken.
const gitEnv = () => ({ ...process.env, GIT_TERMINAL_PROMPT: '0', GIT_OPTIONAL_LOCKS: '0' });

function git(cwd, args) {
  return new Promise((resolve) => {
    execFile('git', args, { cwd, timeout: GIT_TIMEOUT_MS, maxBuffer: OUTPUT_MAX_BYTES, env: gitEnv() },
      (err, stdout, stderr) => resolve({ ok: !err, stdout, stderr: stderr || (err ? err.message : '') }));
  });
}

// Git's output up to `cap` characters: a diff larger than that is cut (and git stopped) rather than
// failing on the output limit, so a huge change still shows its beginning.
function gitCapped(cwd, args, cap) {
  return new Promise((resolve) => {
    const child = spawn('git', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], env: gitEnv() });
    let out = '';
    let err = '';
    let cut = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), GIT_TIMEOUT_MS);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      if (cut) return;
      out += d;
      if (out.length > cap) {
        cut = true;
        out = out.slice(0, cap);
        child.kill('SIGKILL');
      }
    });
    child.stderr.on('data', (d) => { if (err.length < 64 * 1024) err += d; });
    child.on('error', (e) => { err += e.message; });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ ok: cut || code === 0, code, stdout: out, stderr: err, truncated: cut });
    });
  });
}

async function cappedOrFail(cwd, args) {
  const r = await gitCapped(cwd, args, DIFF_MAX_CHARS);
  if (!r.ok) throw new HostError('internal', `git ${args[0]} failed: ${r.stderr.trim()}`);
  return r;
}

async function gitOrFail(cwd, args) {
  const r = await git(cwd, args);
  if (!r.ok) throw new HostError('internal', `git ${args[0]} failed: ${r.stderr.trim()}`);
  return r.stdout;
}

function notAnOption(value, what) {
  if (typeof value !== 'string' || value === '' || value.startsWith('-')) throw new HostError('internal', `not a ${what}: ${value}`);
  return value;
}

// The project-relative form of a path confined to the project.
function inProject(root, rel) {
  const abs = resolveInProject(root, typeof rel === 'string' ? plainPath(rel) : rel);
  return path.relative(resolveInProject(root, '.'), abs) || '.';
}

function statusLetter(c) {
  if (c === 'M' || c === 'A' || c === 'D' || c === 'R' || c === 'U') return c;
  if (c === 'C' || c === 'T') return 'M';
  return '?';
}

export function registerGitMethods(def, host) {
  const { sessions, store } = host;
  const root = (p) => sessions.project(p?.projectId).path;

  def('git.status', async (p) => {
    const out = await gitOrFail(root(p), ['status', '--porcelain=v1', '-z', '--untracked-files=all']);
    const files = [];
    const parts = out.split('\0');
    for (let i = 0; i < parts.length; i++) {
      const entry = parts[i];
      if (entry.length < 4) continue;
      const [x, y, file] = [entry[0], entry[1], entry.slice(3)];
      if (x === 'R' || x === 'C') i += 1;  // the old name follows
      if (x === '?') {
        files.push({ path: file, staged: false, status: '?' });
        continue;
      }
      if (x !== ' ') files.push({ path: file, staged: true, status: statusLetter(x) });
      if (y !== ' ') files.push({ path: file, staged: false, status: statusLetter(y) });
    }
    return files;
  });
  def('git.log', async (p) => {
    const limit = Number.isSafeInteger(p.limit) && p.limit > 0 ? p.limit : 50;
    const r = await git(root(p), ['log', `--max-count=${limit}`, '--format=%H%x1f%h%x1f%s%x1f%an%x1f%ct%x1f%P%x1e']);
    if (!r.ok) return [];  // a repository without commits
    return r.stdout.split('\x1e').map((l) => l.trim()).filter(Boolean).map((l) => {
      const [sha, shortSha, subject, author, when, parents] = l.split('\x1f');
      return { sha, shortSha, subject, author, when: Number(when) * 1000, parents: parents ? parents.split(' ') : [] };
    });
  });
  def('git.branches', async (p) => {
    const out = await gitOrFail(root(p), ['branch', '--all', '--format=%(HEAD)%1f%(refname)%1f%(refname:short)%1f%(upstream:short)']);
    return out.split('\n').filter(Boolean).map((l) => {
      const [head, ref, name, upstream] = l.split('\x1f');
      const b = { name, current: head === '*', remote: ref.startsWith('refs/remotes/') };
      if (upstream) b.upstream = upstream;
      return b;
    });
  });
  def('git.diff', async (p) => {
    const cwd = root(p);
    const file = inProject(cwd, p.path);
    let r = await cappedOrFail(cwd, ['diff', '--no-color', ...(p.staged ? ['--cached'] : []), '--', file]);
    if (r.stdout === '' && !p.staged) {
      // An untracked file shows as wholly added (git answers 1 when there are differences).
      r = await gitCapped(cwd, ['diff', '--no-color', '--no-index', '--', '/dev/null', file], DIFF_MAX_CHARS);
    }
    return { diff: r.stdout, truncated: r.truncated, binary: /^Binary files /m.test(r.stdout) };
  });
  def('git.commitDetail', async (p) => {
    const sha = p.sha;
    if (typeof sha !== 'string' || !/^[0-9a-fA-F]{4,64}$/.test(sha)) throw new HostError('internal', `not a commit: ${sha}`);
    const cwd = root(p);
    const files = (await gitOrFail(cwd, ['show', '--name-only', '-z', '--format=', sha])).split('\0').filter(Boolean);
    const r = await cappedOrFail(cwd, ['show', '--no-color', '--format=', sha]);
    return { files, diff: r.stdout, truncated: r.truncated };
  });
  def('git.ignoredEntries', async (p) => {
    const r = await git(root(p), ['status', '--porcelain=v1', '-z', '--ignored=matching']);
    return r.stdout.split('\0').filter((e) => e.startsWith('!! ')).map((e) => ({ path: e.slice(3), bytes: null }));
  });
  def('git.stage', async (p) => {
    const cwd = root(p);
    const files = (Array.isArray(p.paths) ? p.paths : []).map((f) => inProject(cwd, f));
    if (files.length === 0) return { ok: true };
    await gitOrFail(cwd, p.unstage ? ['reset', '--quiet', '--', ...files] : ['add', '--', ...files]);
    return { ok: true };
  });
  def('git.commit', async (p) => {
    const r = await git(root(p), ['commit', '--quiet', '-m', String(p.message ?? '')]);
    return r.ok ? { ok: true } : { ok: false, message: (r.stderr || r.stdout).trim() };
  });
  def('git.checkout', async (p) => {
    const branch = notAnOption(p.branch, 'branch');
    const cwd = root(p);
    if (p.dryRun) {
      const dirty = (await gitOrFail(cwd, ['status', '--porcelain=v1', '-z', '--untracked-files=no'])).split('\0').filter(Boolean);
      return { ok: dirty.length === 0, conflicts: dirty.map((e) => e.slice(3)) };
    }
    const r = await git(cwd, ['checkout', '--quiet', branch, '--']);
    return r.ok ? { ok: true, conflicts: [] } : { ok: false, conflicts: [], message: r.stderr.trim() };
  });
  def('git.push', async (p) => {
    const r = await git(root(p), ['push', '--quiet']);
    return r.ok ? { ok: true } : { ok: false, message: r.stderr.trim() };
  });
  // The project with its git summary filled in.
  def('projects.gitStatus', async (p) => {
    const project = sessions.project(p?.projectId);
    const branch = await git(project.path, ['rev-parse', '--abbrev-ref', 'HEAD']);
    const status = await git(project.path, ['status', '--porcelain=v1', '-z']);
    project.git = status.ok
      ? { branch: branch.ok ? branch.stdout.trim() : '', changedFiles: status.stdout.split('\0').filter(Boolean).length, isRepo: true }
      : { branch: '', changedFiles: 0, isRepo: false };
    store.changed();
    return project;
  });
}
