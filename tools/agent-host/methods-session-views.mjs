// Methods the sidebar, the session view and the session and project dialogs call beyond the
// baseline: models, commands and capabilities of a tool, past conversations, worktree status and
// managers, app reach, and projects on other machines. Their answers come from fixtures a test sets
// through the control `standin.fixture`; `standin.patch` changes a session or project record as if
// the host had changed it. Runs on the host's event loop.

import path from 'node:path';

import { HostError } from './connection.mjs';
import { projectRecord, TOOLS } from './sessions.mjs';

const OK = { ok: true };

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function str(params, key) {
  const v = params?.[key];
  if (typeof v !== 'string') throw new HostError('internal', `"${key}" must be a string`);
  return v;
}

const DEFAULT_MODELS = [{ id: 'scripted', label: 'Scripted', efforts: [], defaultEffort: null, tiers: [] }];
const DEFAULT_CAPABILITIES = {
  approvals: true, contextUsage: 'exact', resume: true, autoTitle: false, attachments: ['image', 'file'], verbosities: [],
  exclusiveWriter: false, backgroundTasks: true,
};

// `earlier` gives a method registered before these, which a list without a fixture answers with.
export function registerSessionViewMethods(def, host, earlier = () => undefined) {
  const { store, sessions } = host;
  const fixtures = () => (store.world.fixtures ??= {});
  const fixture = (name, fallback) => fixtures()[name] ?? fallback;

  def('agents.detect', async () => fixture('tools', TOOLS));
  def('agents.models', async (p) => {
    const byTool = fixture('models', {});
    const models = byTool[str(p, 'tool')];
    if (models === 'unsupported') return { supported: false, reason: 'this tool lists no models', models: [] };
    return { supported: true, models: models ?? DEFAULT_MODELS };
  });
  def('agents.capabilities', async () => ({ ...DEFAULT_CAPABILITIES, ...fixture('capabilities', {}) }));
  def('agents.commands', async (p) => {
    sessions.get(str(p, 'sessionId'));
    return { ready: true, commands: fixture('commands', []) };
  });
  def('agents.listExternalSessions', async (p) => {
    sessions.project(str(p, 'projectId'));
    const listed = fixture('externalSessions', {})[str(p, 'tool')];
    if (!listed) return { supported: false, reason: 'the stand-in has no agent tools', sessions: [] };
    const limit = Number.isSafeInteger(p.limit) && p.limit > 0 ? p.limit : 30;
    return { supported: true, sessions: listed.slice(0, limit) };
  });
  def('agents.worktreeStatus', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    if (!s.worktree) return null;
    return { path: s.worktree.path, branch: s.worktree.branch, dirty: false, changedFiles: 0, ...fixture('worktreeStatus', {}) };
  });
  def('apps.reach', async (p) => {
    sessions.get(str(p, 'sessionId'));
    return fixture('reach', { reachable: true });
  });
  const own = { 'apps.list': earlier('apps.list'), 'machines.list': earlier('machines.list') };
  const listed = async (name, p = {}) => (name in fixtures() ? fixtures()[name] : own[name] ? own[name](p) : []);
  for (const name of Object.keys(own)) def(name, (p) => listed(name, p));

  // A manager is a session of the project that watches its worktree branches.
  def('worktrees.createManager', async (p) => {
    const project = sessions.project(str(p, 'projectId'));
    const base = str(p, 'baseBranch').trim();
    if (base === '' || base.startsWith('-')) throw new HostError('internal', `not a branch: ${base}`);
    if (project.worktreeManager) throw new HostError('internal', 'this project already has a worktree manager');
    const manager = sessions.create({ projectId: project.id, name: 'Worktree manager' });
    project.worktreeManager = { sessionId: manager.id, baseBranch: base };
    store.changed();
    return manager;
  });

  // A project on another machine is only recorded: its folder is on that machine.
  const addLocal = async (dir) => sessions.addProject(dir);
  def('projects.add', async (p) => {
    const dir = str(p, 'path');
    if (p.machine === undefined) return addLocal(dir);
    if (!path.posix.isAbsolute(dir) && !/^[A-Za-z]:[\\/]/.test(dir)) throw new HostError('internal', `${dir} is not an absolute path`);
    const known = (await listed('machines.list')).find((m) => m.id === p.machine);
    if (!known) throw new HostError('internal', `no machine ${p.machine}`);
    if (known.status !== 'connected') throw new HostError('internal', `${known.name} is not connected`);
    const existing = store.world.projects.find((x) => x.path === dir && x.machine === p.machine);
    if (existing) return existing;
    const project = { ...projectRecord(`p${store.nextId('project')}-${process.pid}`, dir), machine: p.machine };
    store.world.projects.push(project);
    store.changed();
    return project;
  });
  return OK;
}

export function registerSessionViewControls(controls, host) {
  const { store } = host;
  // Sets one fixture answer (tools, models by tool, commands, capabilities, externalSessions by
  // tool, worktreeStatus, reach, apps.list, machines.list); null removes it.
  controls.set('standin.fixture', async (params) => {
    if (!isPlainObject(params) || typeof params.name !== 'string') throw new HostError('internal', 'standin.fixture needs a "name"');
    const f = (store.world.fixtures ??= {});
    if (params.value === null || params.value === undefined) delete f[params.name];
    else f[params.name] = params.value;
    return null;
  });
  // Merges fields into a session or project record and tells clients about a session's change
  // the way a fresh listing would show it.
  controls.set('standin.patch', async (params) => {
    if (!isPlainObject(params) || !isPlainObject(params.fields) || typeof params.id !== 'string') {
      throw new HostError('internal', 'standin.patch needs "kind", "id" and "fields"');
    }
    const record = params.kind === 'project' ? store.project(params.id) : store.session(params.id);
    if (!record) throw new HostError('internal', `no ${params.kind} ${params.id}`);
    Object.assign(record, params.fields);
    store.changed();
    return record;
  });
}
