// The evidence panel's methods on a real host process over a real git repository: every path and
// name confined to the project (".." , links out, control characters), huge and binary diffs,
// image reads, moves and imports, and folder watches reporting "fs_changed".

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { Client, startHost, tempDir, until } from './harness.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

function git(cwd, ...args) {
  return execFileSync('git', args, { cwd, encoding: 'utf8' });
}

describe('the evidence methods', () => {
  let h;
  let c;
  let dir;
  let pid;
  const call = (method, params) => c.call(method, { projectId: pid, ...params });

  before(async () => {
    dir = tempDir();
    git(dir, 'init', '-q', '-b', 'main');
    git(dir, 'config', 'user.email', 't@example.com');
    git(dir, 'config', 'user.name', 'Tester');
    fs.writeFileSync(path.join(dir, '.gitignore'), 'build/\n*.log\n');
    fs.mkdirSync(path.join(dir, 'src'));
    fs.mkdirSync(path.join(dir, 'build'));
    fs.writeFileSync(path.join(dir, 'src', 'a.txt'), 'one\n');
    fs.writeFileSync(path.join(dir, 'big.txt'), 'x\n');
    fs.writeFileSync(path.join(dir, 'blob.bin'), Buffer.from([0, 1, 2, 3]));
    git(dir, 'add', '-A');
    git(dir, 'commit', '-q', '-m', 'first');
    fs.writeFileSync(path.join(dir, 'run.log'), 'log');
    fs.writeFileSync(path.join(dir, 'pic.png'), PNG);
    fs.symlinkSync('/etc', path.join(dir, 'out-link'));
    fs.symlinkSync('/etc/hostname', path.join(dir, 'file-link'));
    h = await startHost();
    c = await Client.open(h.port);
    await c.hello();
    pid = (await c.ok('projects.add', { path: dir })).id;
  });
  after(async () => {
    c?.close();
    await h?.stop();
    assert.doesNotMatch(h.stderr, /will drop/);
  });

  const refused = [
    ['fs.readFile', { path: '../x' }, /leaves the project/],
    ['fs.readFile', { path: 'out-link/hostname' }, /leaves the project/],
    ['fs.readFile', { path: 'file-link' }, /leaves the project/],
    ['fs.readFile', { path: '/etc/hostname' }, /relative to the project/],
    ['fs.readFile', { path: 'src/a\n.txt' }, /control characters/],
    ['fs.listDir', { path: 'out-link' }, /leaves the project/],
    ['fs.listDir', { path: 'src/../..' }, /leaves the project/],
    ['fs.move', { from: 'src/a.txt', toDir: 'out-link' }, /leaves the project/],
    ['fs.move', { from: '../x', toDir: 'src' }, /leaves the project/],
    ['fs.move', { from: 'src', toDir: 'src' }, /into itself/],
    ['fs.move', { from: '.', toDir: 'src' }, /cannot be moved/],
    ['fs.importFile', { toDir: '', name: '../evil', dataBase64: '' }, /not a file name/],
    ['fs.importFile', { toDir: '', name: 'a/b', dataBase64: '' }, /not a file name/],
    ['fs.importFile', { toDir: 'out-link', name: 'x', dataBase64: '' }, /leaves the project/],
    ['fs.importFile', { toDir: '', name: 'bell\u0007', dataBase64: '' }, /control characters/],
    ['fs.importFile', { toDir: '', name: 'big.txt', dataBase64: 'eA==' }, /already exists/],
    ['git.diff', { path: '../x' }, /leaves the project/],
    ['git.diff', { path: 'out-link/passwd' }, /leaves the project/],
    ['git.stage', { paths: ['src/a.txt', '../../etc/passwd'] }, /leaves the project/],
    ['git.stage', { paths: ['esc\u001b[31m'] }, /control characters/],
    ['git.checkout', { branch: '--orphan' }, /not a branch/],
    ['git.commitDetail', { sha: '--all' }, /not a commit/],
  ];
  for (const [method, params, message] of refused) {
    it(`${method} ${JSON.stringify(params)} is refused`, async () => {
      const res = await call(method, params);
      assert.equal(res.ok, false, JSON.stringify(res.result));
      assert.match(res.error.message, message);
    });
  }

  it('refused calls changed nothing', () => {
    assert.equal(git(dir, 'diff', '--cached', '--name-only'), '');
    assert.equal(fs.readFileSync(path.join(dir, 'big.txt'), 'utf8'), 'x\n');
    assert.ok(fs.existsSync(path.join(dir, 'src', 'a.txt')));
  });

  it('lists folders first, marks what git ignores, leaves out .git, and lists odd names (reading them by path is refused)', async () => {
    fs.writeFileSync(path.join(dir, 'odd\nname'), '');
    try {
      const list = (await c.ok('fs.listDir', { projectId: pid, path: '' })).map((e) => `${e.name}${e.isDir ? '/' : ''}${e.ignored ? ' (ignored)' : ''}`);
      assert.deepEqual(list.slice(0, 3), ['build/ (ignored)', 'out-link/', 'src/']);
      assert.ok(list.includes('run.log (ignored)'));
      assert.ok(list.includes('big.txt'));
      assert.ok(!list.some((n) => n.startsWith('.git/')));
      assert.ok(list.includes('odd\nname'));
    } finally {
      fs.unlinkSync(path.join(dir, 'odd\nname'));
    }
  });

  it('reads an image as a preview and a binary file as binary', async () => {
    const png = await c.ok('fs.readFile', { projectId: pid, path: 'pic.png' });
    assert.equal(png.image.mime, 'image/png');
    assert.equal(Buffer.from(png.image.data, 'base64').length, PNG.length);
    const bin = await c.ok('fs.readFile', { projectId: pid, path: 'blob.bin' });
    assert.equal(bin.binary, true);
    assert.equal(bin.text, '');
  });

  it('stages, commits and shows the diff and the commit', async () => {
    fs.writeFileSync(path.join(dir, 'src', 'a.txt'), 'one\ntwo\n');
    const diff = await c.ok('git.diff', { projectId: pid, path: 'src/a.txt' });
    assert.match(diff.diff, /^\+two$/m);
    assert.equal(diff.truncated, false);
    await c.ok('git.stage', { projectId: pid, paths: ['src/a.txt'] });
    const status = await c.ok('git.status', { projectId: pid });
    assert.ok(status.some((s) => s.path === 'src/a.txt' && s.staged && s.status === 'M'));
    assert.equal((await c.ok('git.commit', { projectId: pid, message: '-m looks like an option' })).ok, true);
    const log = await c.ok('git.log', { projectId: pid, limit: 100 });
    assert.equal(log[0].subject, '-m looks like an option');
    const detail = await c.ok('git.commitDetail', { projectId: pid, sha: log[0].sha });
    assert.deepEqual(detail.files, ['src/a.txt']);
  });

  // Reading the status (the panel refreshes it after each change) must not take the index's lock
  // that staging needs: a stage meeting a refresh would fail with the lock taken.
  it('stages and unstages while the status is read over and over in a big repository', async () => {
    const big = tempDir();
    git(big, 'init', '-q', '-b', 'main');
    fs.mkdirSync(path.join(big, 'many'));
    for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(big, 'many', `f${i}.txt`), `file ${i}\n`);
    git(big, 'add', '-A');
    git(big, '-c', 'user.email=t@example.com', '-c', 'user.name=Tester', 'commit', '-q', '-m', 'first');
    for (let i = 0; i < 3000; i++) fs.appendFileSync(path.join(big, 'many', `f${i}.txt`), 'more\n');
    const project = (await c.ok('projects.add', { path: big })).id;
    let reading = true;
    const reads = (async () => {
      while (reading) await c.ok('git.status', { projectId: project });
    })();
    try {
      for (let i = 0; i < 30; i++) {
        await c.ok('git.stage', { projectId: project, paths: ['many/f7.txt'], unstage: i % 2 === 1 });
      }
    } finally {
      reading = false;
      await reads;
    }
    assert.equal(git(big, 'diff', '--cached', '--name-only'), '');
  });

  it('cuts a huge diff instead of failing, and marks a binary one', async () => {
    fs.writeFileSync(path.join(dir, 'big.txt'), 'changed line\n'.repeat(2_000_000));
    const huge = await c.ok('git.diff', { projectId: pid, path: 'big.txt' });
    assert.equal(huge.truncated, true);
    assert.ok(huge.diff.length <= 200 * 1024);
    fs.writeFileSync(path.join(dir, 'blob.bin'), Buffer.from([0, 9, 9, 9]));
    const bin = await c.ok('git.diff', { projectId: pid, path: 'blob.bin' });
    assert.equal(bin.binary, true);
    git(dir, 'checkout', '-q', '--', 'big.txt', 'blob.bin');
  });

  it('moves inside the project, reports a move onto its own folder as none, and imports', async () => {
    fs.writeFileSync(path.join(dir, 'm.txt'), 'm');
    assert.deepEqual(await c.ok('fs.move', { projectId: pid, from: 'm.txt', toDir: '' }), { path: 'm.txt', moved: false });
    assert.deepEqual(await c.ok('fs.move', { projectId: pid, from: 'm.txt', toDir: 'src' }), { path: 'src/m.txt', moved: true });
    assert.ok(fs.existsSync(path.join(dir, 'src', 'm.txt')));
    const imported = await c.ok('fs.importFile', { projectId: pid, toDir: 'src', name: 'new.txt', dataBase64: Buffer.from('hi').toString('base64') });
    assert.equal(imported.path, 'src/new.txt');
    assert.equal(fs.readFileSync(path.join(dir, 'src', 'new.txt'), 'utf8'), 'hi');
    await until(() => c.eventsOf('fs_changed').some((e) => e.dirs.includes('src')), 'fs_changed for src');
  });

  it('watches the open folders and stops when the list is cleared', async () => {
    assert.equal((await c.ok('fs.watch', { projectId: pid, paths: ['', 'src', 'out-link'] })).watched, 2);
    const before = c.eventsOf('fs_changed').length;
    fs.writeFileSync(path.join(dir, 'src', 'watched.txt'), 'w');
    await until(() => c.eventsOf('fs_changed').slice(before).some((e) => e.dirs.includes('src')), 'fs_changed after a write');
    assert.equal((await c.ok('fs.watch', { projectId: pid, paths: [] })).watched, 0);
  });
});
