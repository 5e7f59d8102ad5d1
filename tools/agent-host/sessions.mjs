// Sessions and projects of the stand-in's world: their records as clients read them, creation and
// deletion with the events that announce them, and the "busy" report the keeper reads (a session
// working or waiting, or a child process alive). Runs on the host's event loop.

import fs from 'node:fs';
import path from 'node:path';

import { HostError } from './connection.mjs';

const ID_RE = /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$/;
const BUSY_STATES = new Set(['working', 'waiting_approval', 'waiting_input']);

export const TOOLS = [
  { name: 'standin', label: 'Stand-in agent', mark: 'S', install: '', login: '', installed: true, loggedIn: true, detail: 'scripted turns' },
  { name: 'echo', label: 'Echo agent', mark: 'E', install: '', login: '', installed: true, loggedIn: true, detail: 'scripted turns' },
];

export function sessionRecord(fields) {
  return {
    id: fields.id,
    projectId: fields.projectId ?? null,
    kind: fields.kind ?? 'worker',
    tool: fields.tool ?? 'standin',
    externalId: null,
    name: fields.name ?? 'New session',
    autoNamed: fields.name === undefined,
    state: 'idle',
    lastReadSeq: 0,
    lastSeq: 0,
    createdAt: Date.now(),
    waitingSince: null,
    live: true,
    model: fields.model ?? null,
    effort: fields.effort ?? null,
    verbosity: fields.verbosity ?? null,
    serviceTier: fields.serviceTier ?? null,
    permissionPreset: fields.permissionPreset ?? 'normal',
    importedFrom: null,
    worktree: null,
    worktreeMerged: false,
    worktreePr: null,
    goal: null,
    backgroundTasks: [],
    agentVersion: null,
    scopeSessionIds: null,
    roleAppend: null,
    appId: null,
    parentSessionId: null,
    pendingApproval: null,
    pendingQuestions: [],
    activity: null,
    limit: null,
    usage: null,
    context: null,
  };
}

export function projectRecord(id, dir) {
  return {
    id, path: dir, name: path.basename(dir) || dir, defaultTool: null, defaultModels: {}, commands: [],
    worktreeSetup: null, worktreeManager: null, trusted: false, git: null,
  };
}

export class Sessions {
  constructor(host) {
    this.host = host;
    this.store = host.store;
    this.wasBusy = false;
  }

  get(id) {
    const s = this.store.session(id);
    if (!s) throw new HostError('session_not_found', `no session ${id}`);
    return s;
  }

  project(id) {
    const p = this.store.project(id);
    if (!p) throw new HostError('internal', `no project ${id}`);
    return p;
  }

  create(params) {
    const projectId = params.projectId ?? null;
    if (projectId !== null) this.project(projectId);
    if (params.tool !== undefined && !TOOLS.some((t) => t.name === params.tool)) {
      throw new HostError('tool_not_installed', `${params.tool} is not installed`);
    }
    const n = this.store.nextId('session');
    const id = typeof params.id === 'string' && ID_RE.test(params.id) && !this.store.session(params.id)
      ? params.id : `s${n}-${process.pid}`;
    const session = sessionRecord({ ...params, id, projectId });
    this.store.world.sessions.push(session);
    this.store.changed();
    this.emit({ type: 'session_created', sessionId: id, session });
    if (params.handoff && typeof params.handoff.from === 'string') {
      const msg = this.store.appendMessage(session, 'system', 'marker', { type: 'handoff', ...params.handoff });
      this.emit({ type: 'handoff', sessionId: id, seq: msg.seq, ...params.handoff });
    }
    if (typeof params.initialPrompt === 'string' && params.initialPrompt !== '') {
      this.host.turns.start(session, params.initialPrompt, undefined);
    }
    return session;
  }

  // A deleted session goes to the trash with its messages, from where it can be restored.
  delete(id) {
    const s = this.get(id);
    this.host.turns.cancel(s.id);
    const w = this.store.world;
    w.sessions = w.sessions.filter((x) => x !== s);
    w.trash = [...(w.trash ?? []), { session: s, messages: w.messages[id] ?? [], deletedAt: Date.now() }];
    delete w.messages[id];
    w.grid = w.grid.filter((p) => p.sessionId !== id);
    this.store.changed();
    this.emit({ type: 'session_deleted', sessionId: id });
    this.busyChanged();
  }

  setState(session, state, reason) {
    session.state = state;
    session.waitingSince = state === 'waiting_approval' || state === 'waiting_input' ? Date.now() : null;
    this.store.changed();
    const event = { type: 'state_change', sessionId: session.id, state };
    if (reason) event.reason = reason;
    this.emit(event);
    this.busyChanged();
  }

  // Every event the host makes goes through here: checked against the front end's union (a
  // failure is a fault of the stand-in, reported on standard error) and put on the stream.
  emit(event) {
    const problem = this.host.check.event(event);
    if (problem) this.host.log(`emitting an event the front end will drop (${event.type}): ${problem}`);
    return this.host.stream.emit(event);
  }

  // The keeper's report line, on every change of "busy".
  busyChanged() {
    const busy = this.store.world.sessions.some((s) => BUSY_STATES.has(s.state)) || this.host.children.busy();
    if (busy === this.wasBusy) return;
    this.wasBusy = busy;
    this.host.writeStdout(`${JSON.stringify({ activity: { busy } })}\n`);
  }

  addProject(dir) {
    if (typeof dir !== 'string' || !path.isAbsolute(dir)) throw new HostError('internal', 'a project path must be absolute');
    let st;
    try {
      st = fs.statSync(dir);
    } catch {
      throw new HostError('internal', `no folder at ${dir}`);
    }
    if (!st.isDirectory()) throw new HostError('internal', `${dir} is not a folder`);
    const clean = path.resolve(dir);
    const existing = this.store.world.projects.find((p) => p.path === clean);
    if (existing) return existing;
    const project = projectRecord(`p${this.store.nextId('project')}-${process.pid}`, clean);
    this.store.world.projects.push(project);
    this.store.changed();
    return project;
  }
}
