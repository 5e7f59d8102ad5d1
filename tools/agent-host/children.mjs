// Terminals and command runs as real child processes: a shell on pipes per terminal, `/bin/sh -c`
// per command run, each in a process group of its own so stopping it ends everything it started.
// Their output goes to every client as "term" frames and their end as "term_exit"; the output so
// far is kept (bounded) for `history`. Only processes started here are ever signalled. Runs on the
// host's event loop.

import { spawn } from 'node:child_process';
import { LineDiscipline, outputNewlines } from './lineDiscipline.mjs';

const HISTORY_MAX_CHARS = 256 * 1024;
const KILL_GRACE_MS = 2000;

export class Children {
  constructor(host) {
    this.host = host;
    this.terminals = new Map();  // terminalId -> terminal
    this.runs = new Map();       // `${projectId}\n${command}` -> latest run
    this.pids = new Map();       // pid -> the terminal or run it belongs to, while it lives
    this.extraStrays = [];
    this.next = 0;
  }

  // Starts `argv` in cwd; output and exit are reported under `id`.
  start(rec, argv, cwd) {
    const env = { ...process.env, TERM: 'dumb', PS1: '$ ' };
    for (const k of Object.keys(env)) if (k.startsWith('STANDIN_') || k === 'QV_HOST_TOKEN') delete env[k];
    const child = spawn(argv[0], argv.slice(1), { cwd, env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    rec.child = child;
    rec.alive = true;
    rec.history = rec.history ?? '';
    child.stdin.on('error', () => {});
    const out = (chunk) => {
      const data = outputNewlines(chunk.toString('utf8'));
      rec.history = (rec.history + data).slice(-HISTORY_MAX_CHARS);
      this.host.stream.broadcast(JSON.stringify({ kind: 'term', terminalId: rec.id, data }));
    };
    child.stdout.on('data', out);
    child.stderr.on('data', out);
    rec.discipline = new LineDiscipline({
      write: (text) => child.stdin.write(text),
      echo: (text) => out(Buffer.from(text)),
      interrupt: () => {
        try {
          process.kill(-child.pid, 'SIGINT');
        } catch {
          // already gone
        }
      },
      endInput: () => child.stdin.end(),
    });
    child.on('error', (e) => out(Buffer.from(`cannot start ${argv[0]}: ${e.message}\r\n`)));
    if (child.pid) this.pids.set(child.pid, rec);
    child.on('close', (code, signal) => {
      if (child.pid) this.pids.delete(child.pid);
      rec.alive = false;
      rec.exitCode = signal ? null : code;
      clearTimeout(rec.killTimer);
      this.host.stream.broadcast(JSON.stringify({ kind: 'term_exit', terminalId: rec.id, exitCode: rec.exitCode }));
      this.host.busyChanged?.();
    });
    this.host.busyChanged?.();
  }

  // Ends a child of ours: SIGTERM to its group, SIGKILL after a grace period.
  stop(rec) {
    const { child } = rec;
    if (!child || !rec.alive || !child.pid) return false;
    const signal = (sig) => {
      try {
        process.kill(-child.pid, sig);
      } catch {
        try {
          child.kill(sig);
        } catch {
          // already gone
        }
      }
    };
    signal('SIGTERM');
    rec.killTimer = setTimeout(() => rec.alive && signal('SIGKILL'), KILL_GRACE_MS);
    rec.killTimer.unref();
    return true;
  }

  stopAll() {
    for (const rec of this.pids.values()) {
      try {
        process.kill(-rec.child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }

  busy() {
    return this.pids.size > 0;
  }

  // Terminals -------------------------------------------------------------------------------------

  openTerminal(projectId, cwd) {
    const id = `term-${process.pid}-${++this.next}`;
    const rec = { id, projectId, cwd, title: 'shell', history: '', alive: false, exitCode: null };
    this.terminals.set(id, rec);
    this.start(rec, ['/bin/sh', '-i'], cwd);
    return rec;
  }

  terminal(id) {
    return this.terminals.get(id) ?? null;
  }

  closeTerminal(id) {
    const rec = this.terminals.get(id);
    if (!rec) return false;
    this.stop(rec);
    this.terminals.delete(id);
    return true;
  }

  restartTerminal(id) {
    const rec = this.terminals.get(id);
    if (!rec) return null;
    this.stop(rec);
    rec.history = '';
    this.start(rec, ['/bin/sh', '-i'], rec.cwd);
    return rec;
  }

  input(id, data) {
    const rec = this.terminals.get(id) ?? [...this.runs.values()].find((r) => r.id === id);
    if (!rec || !rec.alive) return false;
    rec.discipline.input(data);
    return true;
  }

  static terminalRecord(rec) {
    return { terminalId: rec.id, cwd: rec.cwd, title: rec.title, history: rec.history, alive: rec.alive };
  }

  // Command runs ----------------------------------------------------------------------------------

  run(projectId, command, cwd) {
    const key = `${projectId}\n${command}`;
    const old = this.runs.get(key);
    if (old?.alive) this.stop(old);
    const rec = {
      id: `run-${process.pid}-${++this.next}`, projectId, command, cwd, history: '', alive: false,
      exitCode: null, startedAt: Date.now(),
    };
    this.runs.set(key, rec);
    this.start(rec, ['/bin/sh', '-c', command], cwd);
    return rec;
  }

  stopRun(projectId, command) {
    const rec = this.runs.get(`${projectId}\n${command}`);
    return rec ? this.stop(rec) : false;
  }

  runsOf(projectId) {
    return [...this.runs.values()].filter((r) => r.projectId === projectId);
  }

  runOf(projectId, command) {
    return this.runs.get(`${projectId}\n${command}`) ?? null;
  }

  static runRecord(rec) {
    return { command: rec.command, runId: rec.id, running: rec.alive, exitCode: rec.exitCode, startedAt: rec.startedAt };
  }

  // Processes -------------------------------------------------------------------------------------

  strays() {
    const own = [...this.pids.entries()].map(([pid, rec]) => ({ pid, command: rec.command ?? '/bin/sh -i', cwd: rec.cwd }));
    return [...own, ...this.extraStrays];
  }

  // Signals only pids of children started here; any other pid is left alone and not counted.
  stopPids(pids) {
    let stopped = 0;
    for (const pid of pids) {
      const rec = this.pids.get(pid);
      if (rec && this.stop(rec)) stopped += 1;
    }
    return stopped;
  }
}
