// The apps family of the stand-in: a small in-memory set of apps with their runs, secrets, versions,
// errors and builder sessions, the views they open, and a web server per app on 127.0.0.1 that
// serves each app's screen (a test page speaking the MCP Apps protocol over postMessage), so every
// app has an origin of its own. Also the orchestrator's proposals. Runs on the host's event loop.

import http from 'node:http';

import { HostError } from './connection.mjs';
import { APP_SDK_PATH, appPage } from './app-page.mjs';
import { appSdkScript } from './app-sdk.mjs';

const OK = { ok: true };
const ID_RE = /^[a-z0-9][a-z0-9-]{0,31}$/;

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function appRecord(fields) {
  return {
    appId: fields.appId, projectId: fields.projectId ?? null, dir: fields.dir ?? `/apps/${fields.appId}`,
    name: fields.name ?? fields.appId, version: fields.version ?? '1.0.0', description: fields.description ?? null,
    home: fields.home === undefined ? 'show' : fields.home, trusted: fields.trusted ?? true, status: fields.status ?? 'running',
    error: fields.error ?? null, warnings: fields.warnings ?? [], codeStamp: fields.codeStamp ?? 'c1',
    secrets: fields.secrets ?? [], ...(fields.span ? { span: fields.span } : {}), ...(fields.shared !== undefined ? { shared: fields.shared } : {}),
    ...(fields.imported ? { imported: fields.imported } : {}), ...(fields.machine ? { machine: fields.machine } : {}),
    ...(fields.lastErrorAt ? { lastErrorAt: fields.lastErrorAt } : {}),
  };
}

// host: the shared host state; sessions: the session book (creates builder sessions, emits events).
export function registerAppMethods(def, host) {
  const sessions = host.sessions;
  const apps = [];          // app records
  const extra = new Map();  // app key -> { page, runs, errors, versions, builder, permissions }
  const servers = new Map(); // app key -> { server, origin }
  const views = new Map();  // instance id -> { key, callId? }
  const imports = new Map();
  const proposals = { skills: [], mcps: [] };
  let counter = 0;

  const keyOf = (appId, projectId) => `${projectId ?? '_user'}/${appId}`;
  const emit = (event) => sessions.emit(event);
  const find = (p) => {
    const app = apps.find((a) => a.appId === p.appId && a.projectId === (p.projectId ?? null));
    if (!app) throw new HostError('not_found', `no app ${keyOf(p.appId, p.projectId ?? null)}`);
    return app;
  };
  const more = (app) => {
    const key = keyOf(app.appId, app.projectId);
    if (!extra.has(key)) extra.set(key, { page: 'notes', runs: [], errors: [], versions: [], builder: null, permissions: [] });
    return extra.get(key);
  };
  const put = (fields) => {
    const record = appRecord(fields);
    const at = apps.findIndex((a) => a.appId === record.appId && a.projectId === record.projectId);
    if (at >= 0) apps[at] = record;
    else apps.push(record);
    const m = more(record);
    if (typeof fields.page === 'string') m.page = fields.page;
    if (Array.isArray(fields.errors)) m.errors = fields.errors;
    if (Array.isArray(fields.permissions)) m.permissions = fields.permissions;
    if (Array.isArray(fields.versions)) m.versions = fields.versions;
    if (Array.isArray(fields.runs)) m.runs = fields.runs;
    emit({ type: 'external_apps_changed' });
    return record;
  };

  // One loopback server per app, started on first use; the page it serves is picked by the app.
  const serverFor = async (app) => {
    const key = keyOf(app.appId, app.projectId);
    const known = servers.get(key);
    if (known) return known.origin;
    const server = http.createServer((req, res) => {
      if (new URL(req.url ?? '/', 'http://127.0.0.1').pathname === APP_SDK_PATH) {
        // A frame without same-origin rights has an opaque origin, and loads modules only with CORS.
        res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8', 'Cache-Control': 'no-store', 'Access-Control-Allow-Origin': '*' });
        res.end(appSdkScript());
        return;
      }
      const m = more(app);
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'",
        'Cache-Control': 'no-store',
      });
      res.end(appPage(m.page, app.name ?? app.appId));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    server.unref();
    const origin = `http://127.0.0.1:${server.address().port}`;
    servers.set(key, { server, origin });
    return origin;
  };

  const addRun = (app, tool, args, fields) => {
    const run = {
      id: `r${++counter}`, projectId: app.projectId, appId: app.appId, kind: 'tool', tool, callerKind: fields.callerKind ?? 'view',
      callerSessionId: null, parentRunId: fields.parentRunId ?? null, status: fields.status ?? 'ok', durationMs: fields.durationMs ?? 12,
      argsDigest: '', argsSummary: JSON.stringify(args).slice(0, 120), error: fields.error ?? null, createdAt: Date.now(),
      sessionId: null, tokens: null, failure: null,
    };
    more(app).runs.unshift(run);
    emit({ type: 'external_app_runs_changed', appId: app.appId, projectId: app.projectId });
    return run;
  };

  def('apps.list', async () => apps);
  def('apps.viewFrame', async (p) => {
    const app = find(p);
    if (!views.has(p.instanceId)) throw new HostError('not_found', 'no such view');
    const origin = await serverFor(app);
    return {
      url: `${origin}/view?instance=${encodeURIComponent(p.instanceId)}`,
      allow: '',
      sandbox: { csp: { connectDomains: [], resourceDomains: [], frameDomains: [], baseUriDomains: [] }, permissions: {} },
    };
  });
  def('apps.openView', async (p) => {
    const app = find(p);
    if (!app.home) throw new HostError('internal', `${app.appId} has no screen`);
    if (!['running', 'stopped', 'starting', 'crashed'].includes(app.status)) throw new HostError('internal', `${app.appId} cannot run (${app.status})`);
    const instanceId = `v${++counter}`;
    views.set(instanceId, { key: keyOf(app.appId, app.projectId) });
    const run = addRun(app, app.home, {}, {});
    return {
      instanceId, tool: app.home, resourceUri: `ui://${app.appId}/home`, toolInput: {},
      toolResult: { content: [{ type: 'text', text: `${app.name} is ready` }] }, runId: run.id,
    };
  });
  def('apps.closeView', async (p) => {
    views.delete(p.instanceId);
    return OK;
  });
  def('apps.invoke', async (p) => {
    const app = find(p);
    if (p.name === 'slow') await new Promise((r) => setTimeout(r, Number(p.args.ms) || 100));
    if (p.name === 'fail') {
      addRun(app, p.name, p.args, { status: 'error', error: 'the tool failed on purpose' });
      throw new HostError('internal', 'the tool failed on purpose');
    }
    const run = addRun(app, p.name, p.args, {});
    if (p.name === 'shapeless') return { text: 'an answer without content', runId: run.id, result: { nothing: true } };
    const text = `${p.name} answered ${JSON.stringify(p.args)}`;
    return { text, status: 'ok', runId: run.id, result: { content: [{ type: 'text', text }] } };
  });
  def('apps.readResource', async (p) => ({ contents: [{ uri: p.uri, mimeType: 'text/plain', text: `resource ${p.uri}` }] }));
  def('apps.restart', async (p) => {
    const app = find(p);
    app.status = 'running';
    emit({ type: 'external_apps_changed' });
    return OK;
  });
  def('apps.runs', async (p) => more(find(p)).runs.slice(0, p.limit ?? 100));
  def('apps.usage', async (p) => {
    const n = more(find(p)).runs.length;
    const period = { runs: n, durationMs: n * 12, tokens: n ? { input: 1200 * n, output: 300 * n } : null };
    return { day: period, month: period };
  });
  def('apps.permissions', async (p) => more(find(p)).permissions);
  def('apps.forgetPermission', async (p) => {
    const m = more(find(p));
    m.permissions = m.permissions.filter((x) => x.capability !== p.capability);
    return OK;
  });
  def('apps.errors', async (p) => {
    const errors = more(find(p)).errors;
    return { latest: errors[0] ?? null, recent: errors };
  });
  def('apps.sendError', async (p) => {
    const m = more(find(p));
    if (!m.builder) throw new HostError('internal', 'the app has no builder session');
    for (const e of m.errors) if (e.at === p.at) e.sentAt = Date.now();
    return { sessionId: m.builder };
  });
  def('apps.builder', async (p) => {
    const id = more(find(p)).builder;
    return id ? (host.store.world.sessions.find((s) => s.id === id) ?? null) : null;
  });
  def('apps.createBuilder', async (p) => {
    const app = find(p);
    const session = sessions.create({ projectId: app.projectId, name: `${app.name} builder`, tool: p.tool ?? 'standin', cwd: app.dir });
    more(app).builder = session.id;
    return session;
  });
  def('apps.askBuilder', async (p) => {
    const m = more(find(p));
    if (!m.builder) throw new HostError('internal', 'the app has no builder session');
    // The ask reaches the builder as a turn of its own, with the screenshots attached.
    host.turns.start(sessions.get(m.builder), p.text, Array.isArray(p.attachments) && p.attachments.length > 0 ? p.attachments : undefined);
    return { sessionId: m.builder };
  });
  def('apps.setSecret', async (p) => {
    const app = find(p);
    app.secrets = (app.secrets ?? []).map((s) => (s.name === p.name ? { name: s.name, set: p.value !== null } : s));
    emit({ type: 'external_apps_changed' });
    return OK;
  });
  def('apps.setShared', async (p) => {
    const app = find(p);
    app.shared = p.shared;
    emit({ type: 'external_apps_changed' });
    return OK;
  });
  def('apps.versions', async (p) => {
    const app = find(p);
    if (app.projectId !== null) return { kind: 'git', repo: false, commits: [] };
    return { kind: 'snapshots', snapshots: more(app).versions };
  });
  def('apps.restoreVersion', async (p) => find(p));
  const reviewOf = (app, source) => ({
    appId: app.appId, name: app.name ?? app.appId, version: app.version ?? '1.0.0', description: app.description ?? '',
    server: { command: 'node', args: ['server.mjs'] }, uses: { agent: false, apps: [], host: [] }, secrets: (app.secrets ?? []).map((s) => s.name),
    home: app.home, viewOrigin: 'opaque', files: [{ path: 'manifest.json', bytes: 210 }, { path: 'server.mjs', bytes: 1840 }],
    totalBytes: 2050, skipped: [], warnings: [], reviewKey: `rk-${app.appId}-${app.codeStamp}`, source, changed: null,
  });
  def('apps.review', async (p) => reviewOf(find(p), find(p).imported?.source ?? 'this machine'));
  def('apps.enable', async (p) => {
    const app = find(p);
    if (p.reviewKey !== `rk-${app.appId}-${app.codeStamp}`) throw new HostError('internal', 'the app changed since this review');
    app.status = 'running';
    emit({ type: 'external_apps_changed' });
    return app;
  });
  def('apps.create', async (p) => {
    if (!ID_RE.test(p.id)) throw new HostError('internal', 'not an app id');
    if (apps.some((a) => a.appId === p.id && a.projectId === p.projectId)) throw new HostError('internal', `${p.id} exists`);
    const app = put({ appId: p.id, projectId: p.projectId, name: p.name, description: p.description ?? null });
    const builder = sessions.create({ projectId: app.projectId, name: `${app.name} builder`, tool: p.tool ?? 'standin', cwd: app.dir });
    more(app).builder = builder.id;
    return { app, builder };
  });
  def('apps.importPrepare', async (p) => {
    const token = `imp${++counter}`;
    const name = String(p.source).split('/').pop().replace(/\.zip$/, '') || 'imported';
    const app = appRecord({ appId: name.toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 32) || 'imported', status: 'unconfirmed' });
    imports.set(token, app);
    return { token, review: reviewOf(app, p.source) };
  });
  def('apps.importCommit', async (p) => {
    const app = imports.get(p.token);
    if (!app) throw new HostError('not_found', 'no such import');
    imports.delete(p.token);
    return put({ ...app, status: p.enable ? 'running' : 'unconfirmed', imported: { source: 'import', at: Date.now(), confirmedAt: p.enable ? Date.now() : null } });
  });
  def('apps.importCancel', async (p) => {
    imports.delete(p.token);
    return OK;
  });
  def('apps.inlineReopen', async () => {
    throw new HostError('not_found', 'the stand-in keeps no inline views');
  });
  def('apps.viewMessage', async (p) => {
    if (!views.has(p.instanceId)) throw new HostError('not_found', 'no such view');
    sessions.get(p.sessionId);
    return OK;
  });
  def('apps.answerQuestion', async () => OK);
  def('agents.skillProposals', async () => ({ proposals: proposals.skills }));
  def('agents.mcpProposals', async () => ({ proposals: proposals.mcps }));
  def('agents.resolveSkillProposal', async (p) => {
    proposals.skills = proposals.skills.filter((x) => x.name !== p.name);
    return OK;
  });
  def('agents.resolveMcpProposal', async (p) => {
    proposals.mcps = proposals.mcps.filter((x) => x.name !== p.name);
    return OK;
  });

  // Test controls: put an app (fields of the record plus "page", "errors", "permissions"), and set the
  // orchestrator's proposals.
  host.appControls = new Map([
    ['standin.putApp', async (params) => {
      if (!isPlainObject(params) || typeof params.appId !== 'string') throw new HostError('internal', 'standin.putApp needs an "appId"');
      return put(params);
    }],
    ['standin.setProposals', async (params) => {
      proposals.skills = Array.isArray(params?.skills) ? params.skills : [];
      proposals.mcps = Array.isArray(params?.mcps) ? params.mcps : [];
      return OK;
    }],
  ]);
  // For the modules that extend this family: the view instances the frames are served for.
  host.appViews = views;
  host.findApp = find;
  host.closeAppServers = () => {
    for (const { server } of servers.values()) server.close();
  };
}
