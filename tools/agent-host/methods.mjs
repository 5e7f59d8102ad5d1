// The method table of the stand-in: name -> async handler(params, context) giving the result or
// throwing a HostError. Sessions, messages, projects, files, terminals, command runs and
// processes act on the stand-in's world; the lists a window reads when it attaches answer from
// it or with empty values; anything else is refused with `internal` so gaps show at once.

import fs from 'node:fs';
import path from 'node:path';

import { HostError } from './connection.mjs';
import { Children } from './children.mjs';
import { registerGitMethods } from './methods-git.mjs';
import { registerMoreMethods } from './methods-more.mjs';
import { registerSessionViewMethods } from './methods-session-views.mjs';
import { registerFileMethods } from './methods-files.mjs';
import { registerSettingsMethods } from './methods-settings.mjs';
import { registerMachineMethods } from './methods-machines.mjs';
import { registerAppMethods } from './methods-apps.mjs';
import { registerAppQuestionMethods } from './methods-app-questions.mjs';
import { registerInlineAppMethods } from './methods-app-inline.mjs';
import { registerSettingsMoreMethods } from './methods-settings-more.mjs';
import { registerStreamMethods } from './methods-stream.mjs';
import { registerUsageMethods } from './methods-usage.mjs';
import { resolveInProject } from './paths.mjs';
import { Sessions, TOOLS } from './sessions.mjs';
import { Turns } from './turns.mjs';

const OK = { ok: true };
const PREFS_DEFAULTS = {
  sendWithModifierEnter: false, themeMode: 'dark', themeDark: 'dark', themeLight: 'light', accent: null,
  bodyFont: '', codeFont: '', lineHeight: 'normal', textSize: 1, sessionTools: true,
};
const READ_FILE_MAX = 256 * 1024;

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function str(params, key) {
  const v = params?.[key];
  if (typeof v !== 'string') throw new HostError('internal', `"${key}" must be a string`);
  return v;
}

function num(params, key, fallback) {
  const v = params?.[key];
  if (v === undefined) return fallback;
  if (!Number.isFinite(v)) throw new HostError('internal', `"${key}" must be a number`);
  return v;
}

// host: the shared host state of main.mjs (stream, store, children, knobs, exit, writeStdout).
export function createMethods(host) {
  const methods = new Map();
  const { store, children } = host;
  const sessions = new Sessions(host);
  const turns = new Turns(host, host.knobs.turnStepMs ?? 20);
  host.sessions = sessions;
  host.turns = turns;
  host.busyChanged = () => sessions.busyChanged();
  const world = () => store.world;
  const def = (name, fn) => methods.set(name, fn);
  const projectPath = (p) => sessions.project(str(p, 'projectId')).path;

  // Gives back its parameters; with "delayMs" it answers that much later, which lets tests hold
  // a call in progress (for a drain, say).
  def('echo', async (params) => {
    const ms = isPlainObject(params) ? params.delayMs : undefined;
    if (Number.isSafeInteger(ms) && ms > 0) await delay(ms);
    return params;
  });

  // Sessions and turns --------------------------------------------------------------------------
  def('sessions.list', async () => world().sessions);
  def('agents.createSession', async (p) => sessions.create(isPlainObject(p) ? p : {}));
  def('agents.send', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    turns.start(s, str(p, 'text'), Array.isArray(p.attachments) ? p.attachments : undefined);
    return OK;
  });
  def('agents.respondApproval', async (p) => {
    const decision = str(p, 'decision');
    if (!['allow', 'deny', 'always'].includes(decision)) throw new HostError('internal', 'decision must be allow, deny or always');
    turns.answer(sessions.get(str(p, 'sessionId')).id, str(p, 'requestId'), decision);
    return OK;
  });
  def('agents.answerQuestion', async (p) => {
    if (!Array.isArray(p.answers)) throw new HostError('internal', '"answers" must be a list');
    turns.answer(sessions.get(str(p, 'sessionId')).id, str(p, 'requestId'), p.answers);
    return OK;
  });
  def('agents.interrupt', async (p) => {
    turns.interrupt(sessions.get(str(p, 'sessionId')));
    return OK;
  });
  def('agents.deleteSession', async (p) => {
    sessions.delete(str(p, 'sessionId'));
    return OK;
  });
  const resumed = async (p) => ({ session: sessions.get(str(p, 'sessionId')), resumed: true });
  def('agents.resumeSession', resumed);
  def('agents.restartSession', resumed);
  def('agents.updateSettings', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    for (const k of ['model', 'effort', 'verbosity', 'serviceTier', 'permissionPreset']) {
      if (p[k] !== undefined) s[k] = p[k];
    }
    store.changed();
    sessions.emit({ type: 'settings_changed', sessionId: s.id, model: s.model, effort: s.effort, verbosity: s.verbosity, serviceTier: s.serviceTier });
    return { ...s, applied: 'saved' };
  });
  def('sessions.rename', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    s.name = str(p, 'name');
    s.autoNamed = false;
    store.changed();
    sessions.emit({ type: 'session_title', sessionId: s.id, title: s.name, auto: false });
    return OK;
  });
  def('sessions.markRead', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    s.lastReadSeq = Math.max(s.lastReadSeq, num(p, 'seq', 0));
    store.changed();
    return OK;
  });
  def('sessions.reorder', async (p) => {
    const order = Array.isArray(p.orderedIds) ? p.orderedIds : [];
    const rank = (s) => (order.includes(s.id) ? order.indexOf(s.id) : order.length);
    world().sessions.sort((a, b) => rank(a) - rank(b));
    store.changed();
    return world().sessions.filter((s) => s.projectId === (p.projectId ?? null));
  });
  def('messages.load', async (p) => {
    const s = sessions.get(str(p, 'sessionId'));
    return store.page(s.id, num(p, 'limit', 200), p.beforeSeq);
  });
  def('messages.subagent', async () => []);
  def('messages.search', async (p) => {
    const q = str(p, 'query').toLowerCase();
    const out = [];
    for (const [sessionId, list] of Object.entries(world().messages)) {
      for (const m of list) {
        const text = typeof m.payload?.text === 'string' ? m.payload.text : '';
        if (q && text.toLowerCase().includes(q)) out.push({ sessionId, seq: m.seq, snippet: text.slice(0, 200) });
      }
    }
    return out.slice(0, num(p, 'limit', 50));
  });

  // Projects and files ---------------------------------------------------------------------------
  def('projects.list', async () => world().projects);
  def('projects.add', async (p) => sessions.addProject(str(p, 'path')));
  def('projects.delete', async (p) => {
    const id = sessions.project(str(p, 'projectId')).id;
    world().projects = world().projects.filter((x) => x.id !== id);
    store.changed();
    return OK;
  });
  def('projects.setTrusted', async (p) => {
    sessions.project(str(p, 'projectId')).trusted = p.trusted === true;
    store.changed();
    return OK;
  });
  def('projects.reorder', async (p) => {
    const order = Array.isArray(p.orderedIds) ? p.orderedIds : [];
    const rank = (x) => (order.includes(x.id) ? order.indexOf(x.id) : order.length);
    world().projects.sort((a, b) => rank(a) - rank(b));
    store.changed();
    return world().projects;
  });
  def('projects.setCommands', async (p) => {
    const project = sessions.project(str(p, 'projectId'));
    project.commands = (Array.isArray(p.commands) ? p.commands : []).filter((c) => typeof c?.command === 'string');
    store.changed();
    return project.commands;
  });
  def('projects.setWorktreeSetup', async (p) => {
    sessions.project(str(p, 'projectId')).worktreeSetup = p.setup ?? null;
    store.changed();
    return OK;
  });
  def('fs.resolve', async (p) => ({ path: resolveInProject(projectPath(p), str(p, 'path')) }));
  def('fs.listDir', async (p) => {
    const dir = resolveInProject(projectPath(p), str(p, 'path'));
    const rel = path.relative(fs.realpathSync(projectPath(p)), dir);
    return fs.readdirSync(dir, { withFileTypes: true }).map((e) => ({
      name: e.name, path: rel ? `${rel}/${e.name}` : e.name, isDir: e.isDirectory(), ignored: false,
    }));
  });
  def('fs.readFile', async (p) => {
    const file = resolveInProject(projectPath(p), str(p, 'path'));
    const st = fs.statSync(file);
    const fd = fs.openSync(file, 'r');
    try {
      const buf = Buffer.alloc(Math.min(st.size, READ_FILE_MAX));
      fs.readSync(fd, buf, 0, buf.length, 0);
      const binary = buf.includes(0);
      return { text: binary ? '' : buf.toString('utf8'), truncated: st.size > READ_FILE_MAX, binary, bytes: st.size };
    } finally {
      fs.closeSync(fd);
    }
  });

  // Terminals, command runs, processes ------------------------------------------------------------
  def('terminal.list', async (p) => ({
    terminals: [...children.terminals.values()].filter((t) => t.projectId === str(p, 'projectId')).map(Children.terminalRecord),
  }));
  def('terminal.create', async (p) => Children.terminalRecord(children.openTerminal(p.projectId, projectPath(p))));
  def('terminal.close', async (p) => {
    children.closeTerminal(str(p, 'terminalId'));
    return OK;
  });
  def('terminal.input', async (p) => {
    if (!children.input(str(p, 'terminalId'), str(p, 'data'))) throw new HostError('internal', 'no such terminal running');
    return OK;
  });
  def('terminal.resize', async (p) => {
    await children.resize(children.terminal(str(p, 'terminalId')), p.cols, p.rows);
    return OK;
  });
  def('terminal.restart', async (p) => {
    const rec = children.restartTerminal(str(p, 'terminalId'));
    if (!rec) throw new HostError('internal', 'no such terminal');
    return Children.terminalRecord(rec);
  });
  def('commands.run', async (p) => Children.runRecord(children.run(p.projectId, str(p, 'command'), projectPath(p))));
  def('commands.stop', async (p) => {
    children.stopRun(str(p, 'projectId'), str(p, 'command'));
    return OK;
  });
  def('commands.state', async (p) => ({ runs: children.runsOf(str(p, 'projectId')).map(Children.runRecord) }));
  def('commands.log', async (p) => {
    const rec = children.runOf(str(p, 'projectId'), str(p, 'command'));
    return { run: rec ? Children.runLog(rec) : null };
  });
  def('commands.resize', async (p) => {
    await children.resize(children.runOf(str(p, 'projectId'), str(p, 'command')), p.cols, p.rows);
    return OK;
  });
  def('processes.strays', async () => children.strays());
  def('processes.stop', async (p) => {
    const pids = Array.isArray(p.pids) ? p.pids.filter((x) => Number.isSafeInteger(x) && x > 0) : [];
    return { stopped: children.stopPids(pids) };
  });

  // What a window reads when it attaches ------------------------------------------------------------
  def('grid.get', async () => world().grid);
  def('grid.set', async (p) => {
    if (Array.isArray(p.panels)) world().grid = p.panels;
    else if (Array.isArray(p.sessionIds)) world().grid = p.sessionIds.map((sessionId) => ({ kind: 'session', sessionId }));
    else throw new HostError('internal', 'panels or sessionIds is required');
    store.changed();
    return world().grid;
  });
  def('workspace.load', async () => world().workspace);
  def('workspace.save', async (p) => {
    world().workspace = isPlainObject(p.layout) ? p.layout : null;
    store.changed();
    return OK;
  });
  def('prefs.get', async () => ({ ...PREFS_DEFAULTS, ...world().prefs }));
  def('prefs.set', async (p) => {
    world().prefs = { ...world().prefs, ...(isPlainObject(p.patch) ? p.patch : {}) };
    store.changed();
    return { ...PREFS_DEFAULTS, ...world().prefs };
  });
  def('agents.detect', async () => TOOLS);
  def('agents.capabilities', async () => ({
    approvals: true, contextUsage: 'exact', resume: true, autoTitle: false, attachments: ['image', 'file'], verbosities: [],
    exclusiveWriter: false, backgroundTasks: false,
  }));
  def('agents.models', async () => ({ supported: true, models: [{ id: 'scripted', label: 'Scripted', efforts: [], defaultEffort: null, tiers: [] }] }));
  def('agents.usage', async () => ({ supported: false, reason: 'the stand-in keeps no usage', usage: null }));
  def('agents.commands', async () => ({ ready: true, commands: [] }));
  def('agents.mcpProposals', async () => ({ proposals: [] }));
  def('agents.skillProposals', async () => ({ proposals: [] }));
  def('agents.orchestratorSkills', async () => ({ skills: [] }));
  def('agents.listExternalSessions', async () => ({ supported: false, reason: 'the stand-in has no agent tools', sessions: [] }));
  def('approvals.rules', async () => world().rules);
  for (const name of ['apps.list', 'apps.questions', 'themes.list', 'machines.list', 'projectConsents.list']) def(name, async () => []);
  def('apps.inlineViews', async () => []);
  def('host.activity', async () => ({
    working: world().sessions.filter((s) => s.state === 'working').length,
    approvals: world().sessions.filter((s) => s.pendingApproval).length,
    questions: world().sessions.filter((s) => s.pendingQuestions.length > 0).length,
    background: 0,
    terminals: [...children.terminals.values()].filter((t) => t.alive).length,
    commandRuns: [...children.runs.values()].filter((r) => r.alive).length,
  }));

  registerGitMethods(def, host);
  registerStreamMethods(def, host);
  const { versions } = registerMoreMethods(def, host);
  registerFileMethods(def, host);
  def('agents.versions', async () => versions());
  registerSettingsMethods(def, host);
  registerMachineMethods(def, host);
  registerAppMethods(def, host);
  registerAppQuestionMethods(def, host);
  registerInlineAppMethods(def, host, (name) => methods.get(name));
  registerSettingsMoreMethods(def, host, (name) => methods.get(name));
  // Last: its fixtures stand in front of the lists the modules above keep.
  registerSessionViewMethods(def, host, (name) => methods.get(name));
  registerUsageMethods(def, host, (name) => methods.get(name));
  return methods;
}
