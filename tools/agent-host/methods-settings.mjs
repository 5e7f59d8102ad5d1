// The settings' methods of the stand-in: theme files (a folder of JSON files the user or an agent may
// edit by hand; listed, saved, imported from a picked file, resolved to their path, watched), the
// project consents and the orchestrator's approved skills kept in the world. Runs on the host's event
// loop.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { HostError } from './connection.mjs';

const OK = { ok: true };
const THEME_FILE_MAX = 256 * 1024;
const THEME_ID = /^[a-z0-9][a-z0-9-]{0,59}$/;
const RESERVED_IDS = new Set(['dark', 'light', 'hc-dark', 'hc-light']);

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Reads a theme file's text. A text that is not a JSON object, or whose "tokens" is there but not an
// object, cannot be read as a theme (`broken`); smaller faults read with a default and a problem.
// `requireTokens` (imports) refuses a text without a "tokens" object.
export function parseThemeText(text, fallbackName, { requireTokens = false } = {}) {
  let data;
  try {
    data = JSON.parse(text);
  } catch (e) {
    return { broken: true, error: `it is not JSON (${e.message})`, problems: [`not JSON: ${e.message}`] };
  }
  if (!isPlainObject(data)) return { broken: true, error: 'it is not a JSON object', problems: ['not a JSON object'] };
  const problems = [];
  if (data.tokens === undefined && requireTokens) return { broken: true, error: 'it has no "tokens" object', problems: ['no "tokens" object'] };
  if (data.tokens !== undefined && !isPlainObject(data.tokens)) {
    return { broken: true, error: '"tokens" is not an object', problems: ['"tokens" is not an object'] };
  }
  let name = typeof data.name === 'string' ? data.name.trim() : '';
  if (name === '' || name.length > 80) {
    problems.push('"name" is missing or longer than 80 characters; the file name is used');
    name = fallbackName;
  }
  let base = data.base;
  if (base !== 'dark' && base !== 'light') {
    problems.push('"base" is neither "dark" nor "light"; "dark" is used');
    base = 'dark';
  }
  const tokens = {};
  for (const [key, value] of Object.entries(data.tokens ?? {})) {
    if (typeof value === 'string') tokens[key] = value;
    else problems.push(`${key} is not a text value; it is ignored`);
  }
  return { broken: false, name, base, tokens, problems };
}

function slug(name) {
  const s = name.toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 50);
  return s === '' ? 'theme' : s;
}

export function registerSettingsMethods(def, host) {
  const { store, stream } = host;
  const world = () => store.world;
  const emit = (event) => stream.emit(event);

  // The theme folder: QV_DATA_DIR/themes, else beside the store file, else a private temporary folder.
  let dir = null;
  const themesDir = () => {
    if (dir) return dir;
    const data = process.env.QV_DATA_DIR;
    if (data) dir = path.join(data, 'themes');
    else if (store.file) dir = path.join(path.dirname(store.file), 'themes');
    else {
      // No later host could find this folder again: it goes when this process exits.
      const own = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-themes-'));
      process.once('exit', () => fs.rmSync(own, { recursive: true, force: true }));
      dir = path.join(own, 'themes');
    }
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    watch();
    return dir;
  };
  const fileOf = (id) => path.join(themesDir(), id + '.json');

  // Edits made by hand show up at once: a change in the folder tells every client (one event per burst).
  let watcher = null;
  let pending = null;
  function watch() {
    try {
      watcher = fs.watch(dir, () => {
        if (pending) return;
        pending = setTimeout(() => {
          pending = null;
          emit({ type: 'themes_changed' });
        }, 50);
      });
      watcher.unref();
      watcher.on('error', () => {});
    } catch {
      // no watching on this file system: changes show on the next list
    }
  }

  const readTheme = (id) => {
    const file = fileOf(id);
    let text;
    try {
      const st = fs.statSync(file);
      if (st.size > THEME_FILE_MAX) throw new Error(`larger than ${THEME_FILE_MAX} bytes`);
      text = fs.readFileSync(file, 'utf8');
    } catch (e) {
      return { id, path: file, name: id, base: 'dark', tokens: {}, problems: [`cannot be read: ${e.message}`], broken: true };
    }
    const r = parseThemeText(text, id);
    if (r.broken) return { id, path: file, name: id, base: 'dark', tokens: {}, problems: r.problems, broken: true };
    return { id, path: file, name: r.name, base: r.base, tokens: r.tokens, problems: r.problems, broken: false };
  };

  const listIds = () =>
    fs.readdirSync(themesDir())
      .filter((f) => f.endsWith('.json'))
      .map((f) => f.slice(0, -5))
      .filter((id) => THEME_ID.test(id) && !RESERVED_IDS.has(id))
      .sort();

  const freshId = (name) => {
    const taken = new Set(listIds());
    const stem = slug(name);
    let id = stem;
    for (let n = 2; taken.has(id) || RESERVED_IDS.has(id); n++) id = `${stem}-${n}`;
    return id;
  };

  // Written beside and renamed, so an editor or a watcher never sees half a file.
  const writeTheme = (id, content) => {
    const file = fileOf(id);
    const tmp = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify({ name: content.name, base: content.base, tokens: content.tokens }, null, 2) + '\n', { mode: 0o600 });
    fs.renameSync(tmp, file);
    emit({ type: 'themes_changed' });
    return readTheme(id);
  };

  def('themes.list', async () => listIds().map(readTheme));
  def('themes.save', async (p) => {
    const content = p.content;
    if (!isPlainObject(content)) throw new HostError('internal', '"content" must be an object');
    const id = p.id ?? freshId(content.name);
    if (!THEME_ID.test(id) || RESERVED_IDS.has(id)) throw new HostError('internal', `"${id}" is not a theme file id`);
    return writeTheme(id, content);
  });
  def('themes.import', async (p) => {
    const from = p.path;
    if (typeof from !== 'string' || !path.isAbsolute(from)) throw new HostError('internal', 'the path must be absolute');
    let text;
    try {
      const st = fs.statSync(from);
      if (!st.isFile()) throw new Error('not a file');
      if (st.size > THEME_FILE_MAX) throw new Error(`larger than ${THEME_FILE_MAX} bytes`);
      text = fs.readFileSync(from, 'utf8');
    } catch (e) {
      throw new HostError('internal', `cannot read ${from}: ${e.message}`);
    }
    const fallback = path.basename(from).replace(/\.json$/i, '');
    const r = parseThemeText(text, fallback, { requireTokens: true });
    if (r.broken) throw new HostError('internal', r.error);
    return writeTheme(freshId(r.name), { name: r.name, base: r.base, tokens: r.tokens });
  });
  def('themes.resolve', async (p) => {
    const id = p.id;
    if (typeof id !== 'string' || !THEME_ID.test(id) || !fs.existsSync(fileOf(id))) throw new HostError('internal', `no theme file ${id}`);
    return { path: fileOf(id) };
  });

  // Project consents, as the world's fixture lists them.
  def('projectConsents.list', async () => world().consents ?? []);
  def('projectConsents.revoke', async (p) => {
    const before = world().consents ?? [];
    world().consents = before.filter((c) => !(c.fromProjectId === p.fromProjectId && c.toProjectId === p.toProjectId && (p.kind === 'all' || c.kind === p.kind)));
    if (world().consents.length === before.length) throw new HostError('internal', 'no such consent');
    store.changed();
    emit({ type: 'project_consents_changed' });
    return OK;
  });

  // The orchestrator's approved skills.
  def('agents.orchestratorSkills', async () => ({ skills: world().orchestratorSkills ?? [] }));
  def('agents.deleteOrchestratorSkill', async (p) => {
    world().orchestratorSkills = (world().orchestratorSkills ?? []).filter((s) => s.name !== p.name);
    store.changed();
    return OK;
  });

  return { close: () => watcher?.close() };
}
