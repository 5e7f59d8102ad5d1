// The stand-in's state: projects, sessions with their stored messages, the grid, the workspace
// layout and preferences, kept in memory and, with --db, in a JSON file that is replaced
// atomically (written beside it, flushed, renamed) a moment after every change, so a host restart
// or a hand-over finds the same world. Runs on the host's single event loop.

import fs from 'node:fs';
import path from 'node:path';

export const STORE_SCHEMA = 1;
const SAVE_DELAY_MS = 50;

function emptyWorld() {
  return {
    schema: STORE_SCHEMA,
    projects: [],
    sessions: [],
    messages: {},       // session id -> StoredMessage[] in seq order
    grid: [],
    workspace: null,
    prefs: {},
    rules: [],
    counters: { session: 0, project: 0, request: 0, call: 0, message: 0 },
  };
}

// Thrown when the file cannot be used; main.mjs reports it and exits.
export class StoreError extends Error {}

export class Store {
  // file: the --db path or null (memory only); log: diagnostics on standard error.
  constructor(file, log) {
    this.file = file;
    this.log = log;
    this.world = emptyWorld();
    this.saveTimer = null;
    // Nothing is written before the file has been read: a host that refused the file, or a
    // standby that never took over, must leave it as it is.
    this.loaded = false;
  }

  // Reads the file when there is one. A file written by a later schema is refused (its writer
  // knows things this one would drop); a file that is not JSON is moved aside, never overwritten.
  load() {
    if (!this.file) return;
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') {
        this.loaded = true;
        return;
      }
      throw new StoreError(`cannot read the store ${this.file}: ${e.message}`);
    }
    let data;
    try {
      data = JSON.parse(text);
      if (data === null || typeof data !== 'object' || Array.isArray(data)) throw new Error('not an object');
    } catch (e) {
      const aside = `${this.file}.unreadable-${Date.now()}`;
      fs.renameSync(this.file, aside);
      this.log(`the store ${this.file} is not readable (${e.message}); kept as ${aside}`);
      this.loaded = true;
      return;
    }
    if (Number.isSafeInteger(data.schema) && data.schema > STORE_SCHEMA) {
      throw new StoreError('store written by a newer Norvanta');
    }
    const base = emptyWorld();
    this.world = { ...base, ...data, counters: { ...base.counters, ...(data.counters ?? {}) } };
    this.loaded = true;
  }

  // Marks the world changed; the file follows shortly (changes in one burst share one write).
  changed() {
    if (!this.file || !this.loaded || this.saveTimer) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, SAVE_DELAY_MS);
  }

  // Writes the file now: a temporary file in the same folder, flushed, then renamed over the old
  // one, so a reader or a crash sees either the old or the new world, never half of one.
  saveNow() {
    if (!this.file || !this.loaded) return;
    if (this.saveTimer) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
    }
    const tmp = path.join(path.dirname(this.file), `.${path.basename(this.file)}.tmp-${process.pid}`);
    try {
      fs.mkdirSync(path.dirname(this.file), { recursive: true });
      const fd = fs.openSync(tmp, 'w', 0o600);
      try {
        fs.writeSync(fd, JSON.stringify(this.world));
        fs.fsyncSync(fd);
      } finally {
        fs.closeSync(fd);
      }
      fs.renameSync(tmp, this.file);
    } catch (e) {
      this.log(`cannot write the store ${this.file}: ${e.message}`);
      try {
        fs.unlinkSync(tmp);
      } catch {
        // nothing was left behind
      }
    }
  }

  nextId(kind) {
    this.world.counters[kind] = (this.world.counters[kind] ?? 0) + 1;
    return this.world.counters[kind];
  }

  session(id) {
    return this.world.sessions.find((s) => s.id === id) ?? null;
  }

  project(id) {
    return this.world.projects.find((p) => p.id === id) ?? null;
  }

  messagesOf(sessionId) {
    if (!this.world.messages[sessionId]) this.world.messages[sessionId] = [];
    return this.world.messages[sessionId];
  }

  // Appends a stored message with the session's next seq and gives it.
  appendMessage(session, role, kind, payload) {
    session.lastSeq += 1;
    const msg = { sessionId: session.id, seq: session.lastSeq, role, kind, payload, ts: Date.now() };
    this.messagesOf(session.id).push(msg);
    this.changed();
    return msg;
  }

  // Stores a message under a seq taken earlier (a block of deltas takes its seq when it starts and
  // is stored whole when it ends), keeping the list in seq order.
  putMessage(session, seq, role, kind, payload) {
    const list = this.messagesOf(session.id);
    const msg = { sessionId: session.id, seq, role, kind, payload, ts: Date.now() };
    let i = list.length;
    while (i > 0 && list[i - 1].seq > seq) i -= 1;
    list.splice(i, 0, msg);
    if (session.lastSeq < seq) session.lastSeq = seq;
    this.changed();
    return msg;
  }

  // The newest `limit` messages before `beforeSeq` (all when absent), oldest first.
  page(sessionId, limit, beforeSeq) {
    const all = this.world.messages[sessionId] ?? [];
    const below = beforeSeq === undefined ? all : all.filter((m) => m.seq < beforeSeq);
    return below.slice(Math.max(0, below.length - limit));
  }
}
