// Terminals and command runs as real child processes: a shell per terminal, `/bin/sh -c` per
// command run, each in a process group of its own so stopping it ends everything it started.
// Without a keeper they are this host's own children (a shell on pipes with the line discipline
// done here); under a keeper they run in the keeper's children service on a pseudo-terminal
// (keeper-children.mjs), tagged with what they are, so they outlive this host and the next host
// finds them again with their output. Their output goes to every client as "term" frames and their
// end as "term_exit"; the output so far is kept (bounded) for `history`. Only processes started
// here (or by an earlier host for this keeper) are ever signalled. Runs on the host's event loop.

import { spawn } from 'node:child_process';
import { StringDecoder } from 'node:string_decoder';
import { KeeperChildren, keeperChildrenSocket } from './keeper-children.mjs';
import { LineDiscipline } from './lineDiscipline.mjs';
import { OutputHistory, PipeText } from './terminalOutput.mjs';

const HISTORY_MAX_CHARS = 256 * 1024;
const newHistory = () => new OutputHistory(HISTORY_MAX_CHARS);
const KILL_GRACE_MS = 2000;
// Terminal output held in the clients' sockets (bytes) above which a child's output waits at its
// source, and below which it flows again.
const OUTPUT_HIGH_MARK = 1024 * 1024;
const OUTPUT_LOW_MARK = 256 * 1024;

// The environment a child starts with: the host's, without the test knobs and the host's token.
function childEnv(term) {
  const env = { ...process.env, TERM: term, PS1: '$ ' };
  for (const k of Object.keys(env)) if (k.startsWith('STANDIN_') || k === 'QV_HOST_TOKEN') delete env[k];
  return env;
}

export class Children {
  constructor(host) {
    this.host = host;
    host.stream.onDrawn = (terminalId) => this.drawn(terminalId);
    this.terminals = new Map();  // terminalId -> terminal
    this.runs = new Map();       // `${projectId}\n${command}` -> latest run
    this.pids = new Map();       // pid -> the terminal or run it belongs to, while it lives
    this.extraStrays = [];
    this.next = 0;
    this.keeper = null;          // the keeper's children service, when this host runs under one
    this.byChild = new Map();    // the keeper's child id -> terminal or run
    this.earlyExits = new Map(); // exits read before the spawn's answer reached its record
    this.releasing = new Set();  // keeper children let go of, released when they exit
    this.stopping = null;        // keeper children stopped at the keeper's stop, until they end
    const sock = keeperChildrenSocket();
    if (sock) this.useKeeper(sock);
  }

  log(msg) {
    this.host.log?.(msg);
  }

  // Terminals and runs go to the keeper from now on; the ones an earlier host left there are taken
  // up once this host is live (a standby host must not take the live host's output readers).
  useKeeper(sock) {
    this.keeper = new KeeperChildren(sock, {
      onExit: (id, code, signal) => this.keeperExit(id, code, signal),
      // The keeper answers its stop once this host has closed the connection: at once when nothing
      // of this host's runs there, else once what it stopped has ended or been killed.
      onStop: () => {
        this.stopping = new Set([...this.byChild.values()].filter((rec) => this.stop(rec)));
        if (this.stopping.size === 0) {
          this.keeper?.close();
        } else {
          setTimeout(() => this.keeper?.close(), KILL_GRACE_MS + 500).unref();
        }
      },
      onLost: () => this.log('the keeper closed the children connection'),
    });
    this.keeper.ready.catch((e) => this.log(`the keeper's children service is unavailable (${e.message}); running children here`));
    const adoptWhenLive = () => {
      if (this.host.opts?.standby && !this.host.info?.().port) {
        setTimeout(adoptWhenLive, 100).unref();
        return;
      }
      this.adopt().catch((e) => this.log(`could not take up the keeper's children: ${e.message}`));
    };
    adoptWhenLive();
  }

  // Whether children go to the keeper: once its service answered, and while it has not failed.
  async viaKeeper() {
    if (!this.keeper) return false;
    try {
      await this.keeper.ready;
      return true;
    } catch {
      this.keeper = null;
      return false;
    }
  }

  // The children an earlier host started through this keeper, with their output so far.
  async adopt() {
    if (!(await this.viaKeeper())) return;
    const { children } = await this.keeper.request('list');
    for (const view of children) {
      const tag = view.tag;
      if (!tag || typeof tag !== 'object' || this.byChild.has(view.id)) continue;
      let rec;
      if (tag.nv === 'terminal' && typeof tag.terminalId === 'string' && !this.terminals.has(tag.terminalId)) {
        rec = { id: tag.terminalId, projectId: tag.projectId, cwd: tag.cwd, title: tag.title ?? 'shell', history: newHistory(), alive: view.alive, exitCode: view.exit?.code ?? null };
        this.terminals.set(rec.id, rec);
      } else if (tag.nv === 'run' && typeof tag.runId === 'string') {
        const key = `${tag.projectId}\n${tag.command}`;
        const old = this.runs.get(key);
        if (old && old.startedAt >= tag.startedAt) continue;
        rec = { id: tag.runId, projectId: tag.projectId, command: tag.command, cwd: tag.cwd, history: newHistory(), alive: view.alive, exitCode: view.exit?.code ?? null, startedAt: tag.startedAt };
        this.runs.set(key, rec);
      } else {
        continue;
      }
      rec.childId = view.id;
      rec.exited = !view.alive;
      this.byChild.set(view.id, rec);
      if (view.alive) this.pids.set(view.pid, rec);
      rec.pid = view.pid;
      await this.attachOutput(rec);
    }
    this.host.busyChanged?.();
  }

  // Reads the child's output from the keeper (from the oldest byte it holds) into the record.
  async attachOutput(rec) {
    const decoder = new StringDecoder('utf8');
    const childId = rec.childId;
    // A record restarted on a new child ignores what the old one still reports.
    const current = () => rec.childId === childId;
    rec.streamOpen = true;
    const stream = await this.keeper.attach(childId, {
      onData: (chunk) => current() && this.output(rec, decoder.write(chunk)),
      onEnd: () => {
        if (!current()) return;
        rec.streamOpen = false;
        this.ended(rec);
      },
    });
    if (!current()) {
      stream.close();
      return;
    }
    rec.stream = stream;
    rec.source = stream;
    for (const text of rec.queued ?? []) rec.stream.write(text);
    rec.queued = [];
  }

  output(rec, data) {
    if (!data) return;
    // The offset lets a reader of the stored log tell which frames the log already holds.
    const offset = rec.history.total;
    rec.history.append(data);
    const stream = this.host.stream;
    stream.broadcast(JSON.stringify({ kind: 'term', terminalId: rec.id, data, offset }));
    // What a slow page cannot take stays in the child, not in this host nor in the sockets between:
    // above the high mark of what a page has not yet drawn, or of what the clients' sockets still
    // hold, the child's output waits at its source until it is back down to the low mark.
    if (stream.terminalSent(rec.id, data.length) > stream.unacked.highMark(rec.id)) this.hold(rec, 'undrawn');
    if (!rec.holds?.has('backlog') && stream.backlog() > OUTPUT_HIGH_MARK) {
      this.hold(rec, 'backlog');
      stream.whenBelow(OUTPUT_LOW_MARK, () => this.release(rec, 'backlog'));
    }
  }

  // The child's output waits at its source for `why` (a reason of its own, so that the end of one
  // does not release the other). A source taken up while held (a restart) is held too.
  hold(rec, why) {
    if (!rec.source) return;
    rec.holds = rec.holds ?? new Set();
    rec.holds.add(why);
    if (rec.paused !== rec.source) {
      rec.paused?.resume();
      rec.paused = rec.source;
      rec.paused.pause();
    }
  }

  release(rec, why) {
    if (!rec.holds?.delete(why) || rec.holds.size > 0) return;
    rec.paused?.resume();
    rec.paused = undefined;
  }

  // A client drew some of a terminal's output or went away.
  drawn(terminalId) {
    const rec = this.terminals.get(terminalId) ?? this.runById(terminalId);
    const unacked = this.host.stream.unacked;
    if (rec?.holds?.has('undrawn') && unacked.most(terminalId) <= unacked.lowMark(terminalId)) this.release(rec, 'undrawn');
  }

  runById(id) {
    for (const r of this.runs.values()) if (r.id === id) return r;
    return undefined;
  }

  keeperExit(childId, code, signal) {
    if (this.releasing.delete(childId)) {
      this.keeper?.request('release', { id: childId }).catch(() => {});
      return;
    }
    const rec = this.byChild.get(childId);
    if (!rec) {
      // The exit can be read in the same chunk as the spawn's answer, before the record knows its
      // child: keep it for the record to take (a few at most; unknown ids are dropped in turn).
      this.earlyExits.set(childId, { code, signal });
      if (this.earlyExits.size > 64) this.earlyExits.delete(this.earlyExits.keys().next().value);
      return;
    }
    rec.exited = true;
    rec.exitCode = signal !== null ? null : code;
    this.ended(rec);
  }

  // A keeper child has ended once its exit is recorded and its output is all read.
  ended(rec) {
    if (!rec.exited || rec.streamOpen || !rec.alive) return;
    if (rec.pid) this.pids.delete(rec.pid);
    rec.alive = false;
    clearTimeout(rec.killTimer);
    if (this.stopping?.delete(rec) && this.stopping.size === 0) this.keeper?.close();
    this.host.stream.broadcast(JSON.stringify({ kind: 'term_exit', terminalId: rec.id, exitCode: rec.exitCode }));
    this.host.busyChanged?.();
  }

  // Starts the child in the keeper on a pseudo-terminal, tagged so that a later host knows it.
  async startInKeeper(rec, argv, cwd, tag, gen) {
    rec.queued = rec.queued ?? [];
    try {
      const { child } = await this.keeper.request('spawn', {
        kind: 'pty', cmd: argv[0], args: argv.slice(1), cwd, env: childEnv('xterm-256color'), tag, cols: 80, rows: 24,
      });
      if (rec.gen !== gen) {
        // Closed or restarted while the keeper was starting it.
        this.releasing.add(child.id);
        this.keeper.request('signal', { id: child.id, signal: 'TERM', group: true }).catch(() => {});
        return;
      }
      rec.childId = child.id;
      rec.pid = child.pid;
      rec.exited = false;
      this.byChild.set(child.id, rec);
      this.pids.set(child.pid, rec);
      const early = this.earlyExits.get(child.id);
      await this.attachOutput(rec);
      if (early && this.earlyExits.delete(child.id)) this.keeperExit(child.id, early.code, early.signal);
    } catch (e) {
      this.output(rec, `cannot start ${argv[0]}: ${e.message}\r\n`);
      rec.exited = true;
      rec.streamOpen = false;
      this.ended(rec);
    }
  }

  // Starts `argv` in cwd; output and exit are reported under `id`. Under a keeper the child runs
  // there (tag says what it is); otherwise here.
  start(rec, argv, cwd, tag) {
    rec.alive = true;
    if (this.keeper) {
      rec.gen = (rec.gen ?? 0) + 1;
      const gen = rec.gen;
      this.viaKeeper().then((keeper) => {
        if (rec.gen !== gen) return;
        if (keeper) this.startInKeeper(rec, argv, cwd, tag, gen);
        else this.startHere(rec, argv, cwd);
      });
      this.host.busyChanged?.();
      return;
    }
    this.startHere(rec, argv, cwd);
  }

  startHere(rec, argv, cwd) {
    const env = childEnv('dumb');
    const child = spawn(argv[0], argv.slice(1), { cwd, env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    rec.child = child;
    rec.alive = true;
    child.stdin.on('error', () => {});
    // Each stream has its own decoder: a character cut between two reads of one stream must not
    // meet the other stream's bytes, nor the echo's.
    rec.source = {
      pause: () => (child.stdout.pause(), child.stderr.pause()),
      resume: () => (child.stdout.resume(), child.stderr.resume()),
    };
    for (const stream of [child.stdout, child.stderr]) {
      const text = new PipeText();
      stream.on('data', (chunk) => this.output(rec, text.write(chunk)));
      stream.on('end', () => this.output(rec, text.end()));
    }
    rec.discipline = new LineDiscipline({
      write: (text) => child.stdin.write(text),
      echo: (text) => this.output(rec, text),
      interrupt: () => {
        try {
          process.kill(-child.pid, 'SIGINT');
        } catch {
          // already gone
        }
      },
      endInput: () => child.stdin.end(),
    });
    child.on('error', (e) => this.output(rec, `cannot start ${argv[0]}: ${e.message}\r\n`));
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
    if (rec.childId) {
      if (!rec.alive || rec.exited) return false;
      const signal = (sig) => this.keeper?.request('signal', { id: rec.childId, signal: sig, group: true }).catch(() => {});
      signal('TERM');
      rec.killTimer = setTimeout(() => rec.alive && signal('KILL'), KILL_GRACE_MS);
      rec.killTimer.unref();
      return true;
    }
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

  // The host is ending: its own children end with it; the keeper's outlive it for the next host.
  stopAll() {
    for (const rec of this.pids.values()) {
      if (rec.childId) continue;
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
    const rec = { id, projectId, cwd, title: 'shell', history: newHistory(), alive: false, exitCode: null };
    this.terminals.set(id, rec);
    this.start(rec, ['/bin/sh', '-i'], cwd, this.terminalTag(rec));
    return rec;
  }

  terminalTag(rec) {
    return { nv: 'terminal', terminalId: rec.id, projectId: rec.projectId, cwd: rec.cwd, title: rec.title };
  }

  terminal(id) {
    return this.terminals.get(id) ?? null;
  }

  closeTerminal(id) {
    const rec = this.terminals.get(id);
    if (!rec) return false;
    this.forget(rec);
    this.terminals.delete(id);
    return true;
  }

  restartTerminal(id) {
    const rec = this.terminals.get(id);
    if (!rec) return null;
    this.forget(rec);
    rec.history.clear();
    this.start(rec, ['/bin/sh', '-i'], rec.cwd, this.terminalTag(rec));
    return rec;
  }

  // Stops a child and lets go of it: its output no longer reaches the record, and a keeper child
  // is released once it has ended.
  forget(rec) {
    rec.gen = (rec.gen ?? 0) + 1;  // a start still on its way is let go of too
    this.stop(rec);
    this.host.stream.unacked.dropPace(rec.id);
    if (!rec.childId) return;
    const { childId, stream } = rec;
    this.byChild.delete(childId);
    if (rec.pid) this.pids.delete(rec.pid);
    rec.childId = undefined;
    rec.stream = undefined;
    stream?.close();
    if (!rec.alive || rec.exited) this.keeper?.request('release', { id: childId }).catch(() => {});
    else this.releasing.add(childId);
  }

  input(id, data) {
    const rec = this.terminals.get(id) ?? this.runById(id);
    if (!rec || !rec.alive) return false;
    if (rec.discipline) {
      rec.discipline.input(data);
    } else if (rec.stream) {
      rec.stream.write(data);
    } else {
      rec.queued = [...(rec.queued ?? []), data];
    }
    return true;
  }

  // Only a terminal on the keeper's pty has a size to change; the host's own children run on pipes.
  // Answered once the keeper has set it, so input sent after the answer sees the new size.
  async resize(rec, cols, rows) {
    if (!rec || !rec.alive || !rec.childId || !this.keeper) return;
    const size = (n) => Math.max(2, Math.min(1000, Math.floor(Number(n) || 0)));
    await this.keeper.request('resize', { id: rec.childId, cols: size(cols), rows: size(rows) }).catch(() => {});
  }

  static terminalRecord(rec) {
    return { terminalId: rec.id, cwd: rec.cwd, title: rec.title, history: rec.history.toString(), alive: rec.alive };
  }

  // Command runs ----------------------------------------------------------------------------------

  run(projectId, command, cwd) {
    const key = `${projectId}\n${command}`;
    const old = this.runs.get(key);
    if (old) this.forget(old);
    const rec = {
      id: `run-${process.pid}-${++this.next}`, projectId, command, cwd, history: newHistory(), alive: false,
      exitCode: null, startedAt: Date.now(),
    };
    this.runs.set(key, rec);
    this.start(rec, ['/bin/sh', '-c', command], cwd, {
      nv: 'run', runId: rec.id, projectId, command, cwd, startedAt: rec.startedAt,
    });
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

  static runLog(rec) {
    return { ...Children.runRecord(rec), history: rec.history.toString(), end: rec.history.total };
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
