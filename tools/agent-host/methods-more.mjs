// More of the method table: forks and tool switches, hand-off exports, attachments, the
// orchestrator session, file search, and the settings answers of agent versions and updates.
// Files the host writes (attachments, hand-off records) go under its data folder, never into a
// project, with names reduced to a plain file name. Runs on the host's event loop.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { HostError } from './connection.mjs';
import { TOOLS } from './sessions.mjs';

const OK = { ok: true };
const SEARCH_MAX_ENTRIES = 5000;
const SKIP_DIRS = new Set(['.git', 'node_modules']);

function str(params, key) {
  const v = params?.[key];
  if (typeof v !== 'string') throw new HostError('internal', `"${key}" must be a string`);
  return v;
}

// A client-given file name as one plain name: no folders, no "." or "..".
function plainName(name) {
  const base = name.split(/[\\/]/).pop().replace(/[\0]/g, '');
  if (base === '' || base === '.' || base === '..') throw new HostError('internal', 'not a file name');
  return base;
}

function dataDir(host) {
  if (host.env.QV_DATA_DIR) return host.env.QV_DATA_DIR;
  if (host.opts.db) return path.dirname(host.opts.db);
  return path.join(os.tmpdir(), `standin-data-${process.pid}`);
}

function writeInData(host, parts, name, data) {
  const dir = path.join(dataDir(host), ...parts);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = path.join(dir, plainName(name));
  fs.writeFileSync(file, data, { mode: 0o600 });
  return file;
}

function textOf(message) {
  return typeof message.payload?.text === 'string' ? message.payload.text : '';
}

export function registerMoreMethods(def, host) {
  const { store, sessions } = host;
  const world = () => store.world;

  def('agents.forkConversation', async (p) => {
    const from = sessions.get(str(p, 'sessionId'));
    const fork = sessions.create({ projectId: from.projectId, tool: from.tool, name: `${from.name} (fork)` });
    store.world.messages[fork.id] = store.page(from.id, Number.MAX_SAFE_INTEGER).map((m) => ({ ...m, sessionId: fork.id }));
    fork.lastSeq = from.lastSeq;
    store.changed();
    return { session: fork, resumed: true };
  });
  def('agents.switchTool', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    const tool = str(p, 'tool');
    if (!TOOLS.some((t) => t.name === tool)) throw new HostError('tool_not_installed', `${tool} is not installed`);
    s.tool = tool;
    store.changed();
    return s;
  });
  def('agents.stopBackgroundTask', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    if (!s.backgroundTasks.some((t) => t.id === p.taskId)) throw new HostError('internal', `no background task ${p.taskId}`);
    return OK;
  });
  def('agents.clearBackgroundTasks', async (p) => {
    sessions.get(str(p, 'sessionId'));
    return OK;
  });
  def('agents.exportHandoffRecord', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    const lines = store.page(s.id, Number.MAX_SAFE_INTEGER)
      .filter((m) => m.kind === 'text')
      .map((m) => `${m.role === 'user' ? 'User' : 'Agent'}: ${textOf(m)}`);
    const text = `# ${s.name}\n\n${lines.join('\n\n')}\n`;
    return { text, path: writeInData(host, ['handoffs'], `${s.id}-${Date.now()}.md`, text) };
  });
  // The agent's last reply after `afterSeq`, once there is one.
  def('agents.exportHandoffNote', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    const afterSeq = Number.isSafeInteger(p.afterSeq) ? p.afterSeq : 0;
    const replies = store.page(s.id, Number.MAX_SAFE_INTEGER)
      .filter((m) => m.seq > afterSeq && m.role === 'assistant' && m.kind === 'text');
    if (replies.length === 0) return null;
    const text = textOf(replies[replies.length - 1]);
    return { text, path: writeInData(host, ['handoffs'], `${s.id}-note-${Date.now()}.md`, text) };
  });
  def('attachments.save', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    const name = plainName(str(p, 'name'));
    const mime = str(p, 'mime');
    const data = Buffer.from(str(p, 'dataBase64'), 'base64');
    const file = writeInData(host, ['attachments', s.id], `${Date.now()}-${name}`, data);
    return { kind: mime.startsWith('image/') ? 'image' : 'file', path: file, name, mime, bytes: data.length };
  });

  const orchestrator = () => world().sessions.find((s) => s.kind === 'orchestrator') ?? null;
  def('orchestrator.peek', async () => orchestrator());
  def('orchestrator.get', async () => orchestrator() ?? sessions.create({ kind: 'orchestrator', name: 'Orchestrator', tool: world().orchestratorTool }));
  def('orchestrator.configure', async (p) => {
    const tool = str(p, 'tool');
    if (!TOOLS.some((t) => t.name === tool)) throw new HostError('tool_not_installed', `${tool} is not installed`);
    world().orchestratorTool = tool;
    const o = orchestrator();
    if (o) o.tool = tool;
    store.changed();
    return OK;
  });

  // File names in the project that contain the query, breadth first, bounded.
  def('files.search', async (p) => {
    const root = sessions.project(str(p, 'projectId')).path;
    const query = str(p, 'query').toLowerCase();
    const limit = Number.isSafeInteger(p.limit) && p.limit > 0 ? p.limit : 20;
    const out = [];
    const queue = [''];
    let seen = 0;
    while (queue.length > 0 && out.length < limit && seen < SEARCH_MAX_ENTRIES) {
      const rel = queue.shift();
      let entries;
      try {
        entries = fs.readdirSync(path.join(root, rel), { withFileTypes: true });
      } catch {
        continue;
      }
      for (const e of entries) {
        seen += 1;
        const child = rel ? `${rel}/${e.name}` : e.name;
        if (e.isDirectory()) {
          if (!SKIP_DIRS.has(e.name)) queue.push(child);
        } else if (e.isFile() && e.name.toLowerCase().includes(query) && out.length < limit) {
          out.push({ path: child, name: e.name });
        }
      }
    }
    return out;
  });
  def('fs.watch', async (p) => {
    sessions.project(str(p, 'projectId'));
    return { watched: Array.isArray(p.paths) ? p.paths.length : 0 };
  });

  // The trash: sessions deleted with their messages.
  const trashed = (id) => {
    const t = (world().trash ?? []).find((x) => x.session.id === id);
    if (!t) throw new HostError('session_not_found', `no session ${id} in the trash`);
    return t;
  };
  const trashRecord = (t) => {
    const project = store.project(t.session.projectId);
    return {
      id: t.session.id, name: t.session.name, tool: t.session.tool,
      project: project ? { id: project.id, name: project.name, path: project.path, exists: fs.existsSync(project.path) } : null,
      deletedAt: t.deletedAt, messages: t.messages.length, bytes: Buffer.byteLength(JSON.stringify(t.messages)),
      conversationFile: 'none', worktree: null,
    };
  };
  def('trash.list', async () => {
    const sessionsList = (world().trash ?? []).map(trashRecord);
    return { sessions: sessionsList, bytes: sessionsList.reduce((n, t) => n + t.bytes, 0) };
  });
  def('trash.read', async (p) => {
    const t = trashed(str(p, 'sessionId'));
    const below = p.beforeSeq === undefined ? t.messages : t.messages.filter((m) => m.seq < p.beforeSeq);
    const limit = Number.isSafeInteger(p.limit) && p.limit > 0 ? p.limit : 200;
    return below.slice(Math.max(0, below.length - limit));
  });
  def('trash.restore', async (p) => {
    const t = trashed(str(p, 'sessionId'));
    world().trash = world().trash.filter((x) => x !== t);
    world().sessions.push(t.session);
    world().messages[t.session.id] = t.messages;
    store.changed();
    sessions.emit({ type: 'session_created', sessionId: t.session.id, session: t.session });
    return { session: t.session, project: store.project(t.session.projectId) };
  });
  def('trash.purge', async (p) => {
    const t = trashed(str(p, 'sessionId'));
    world().trash = world().trash.filter((x) => x !== t);
    store.changed();
    return OK;
  });
  // A fixture entry with `purgeError` stays in the trash and is reported, as a file the host could not delete.
  def('trash.empty', async () => {
    const all = world().trash ?? [];
    const stay = all.filter((t) => typeof t.purgeError === 'string');
    world().trash = stay;
    store.changed();
    return { purged: all.length - stay.length, failed: stay.map((t) => ({ sessionId: t.session.id, name: t.session.name, error: t.purgeError })) };
  });

  // Updates: the record a test may script (standin.setUpdate); applying walks "updating" to
  // "restart_required" when a newer version is there, telling every client on the way.
  const updateStatus = () => ({
    current: host.build?.version ?? '0.0.0', latest: null, newer: false, auto: true, autoApply: false, phase: 'idle',
    error: null, checkedAt: null, ...(world().update ?? {}),
  });
  const setUpdate = (patch) => {
    world().update = { ...(world().update ?? {}), ...patch };
    store.changed();
    const status = updateStatus();
    sessions.emit({ type: 'update_status', status });
    return status;
  };
  host.setUpdate = setUpdate;
  def('updates.status', async () => updateStatus());
  def('updates.setAuto', async (p) => setUpdate({ auto: p.enabled === true }));
  def('updates.setAutoApply', async (p) => setUpdate({ autoApply: p.enabled === true }));
  def('updates.apply', async () => {
    if (!updateStatus().newer) return updateStatus();
    const status = setUpdate({ phase: 'updating' });
    const pause = host.knobs.turnStepMs ?? 20;
    setTimeout(() => setUpdate({ phase: 'restart_required' }), pause);
    return status;
  });

  const versions = () => ({ installed: {}, autoApply: world().autoApplyVersions ?? true, checkedAt: null });
  def('agents.setAutoApplyVersions', async (p) => {
    world().autoApplyVersions = p.enabled === true;
    store.changed();
    return versions();
  });
  def('agents.applyVersions', async () => ({ restarted: [], busy: [] }));
  def('approvals.deleteRule', async (p) => {
    world().rules = world().rules.filter((r) => r.id !== p.id);
    store.changed();
    return OK;
  });
  def('projectConsents.revoke', async () => OK);
  return { versions };
}
