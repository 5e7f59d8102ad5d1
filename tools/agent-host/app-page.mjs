// The screen the stand-in serves for an app: a small page speaking the MCP Apps protocol with its
// host over postMessage. "notes" is a well-behaved app that tests drive through `window.app`;
// "hostile" misbehaves on purpose: it reaches for the page's desktop bridge, posts malformed
// messages and asks for window commands, then floods, and records what came back in
// `window.hostile`. Pure text; runs on the host's event loop.

const CLIENT = String.raw`
const pending = new Map();
let next = 1;
const received = [];
const send = (m) => parent.postMessage(m, '*');
window.app = {
  received, init: null,
  request(method, params = {}) {
    const id = 'a' + next++;
    send({ jsonrpc: '2.0', id, method, params });
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  },
  notify(method, params = {}) { send({ jsonrpc: '2.0', method, params }); },
  raw(data) { parent.postMessage(data, '*'); },
  of(method) { return received.filter((m) => m.method === method); },
};
const apply = (ctx) => {
  const vars = (ctx && ctx.styles && ctx.styles.variables) || {};
  for (const [k, v] of Object.entries(vars)) document.documentElement.style.setProperty(k, v);
  if (ctx && ctx.theme) document.documentElement.dataset.theme = ctx.theme;
};
addEventListener('message', (e) => {
  if (e.source !== parent) return;
  const m = e.data;
  received.push(m);
  if (m && m.method === 'ui/resource-teardown') { send({ jsonrpc: '2.0', id: m.id, result: {} }); return; }
  if (m && m.method === 'ui/notifications/host-context-changed') apply(m.params);
  if (m && m.method === 'ui/notifications/tool-input') show('input', m.params.arguments);
  if (m && m.method === 'ui/notifications/tool-result') show('result', m.params.content);
  if (m && m.id !== undefined && !m.method) {
    const p = pending.get(m.id);
    if (p) { pending.delete(m.id); m.error ? p.reject(m.error) : p.resolve(m.result); }
  }
});
function show(what, value) {
  const el = document.getElementById(what);
  if (el) el.textContent = JSON.stringify(value);
}
`;

const NOTES = String.raw`
// How often this view's page was loaded in this window: a frame that moves must stay at 1.
try {
  const key = 'nv-loads' + location.search;
  sessionStorage.setItem(key, String(Number(sessionStorage.getItem(key) || 0) + 1));
  document.body.dataset.loads = sessionStorage.getItem(key);
} catch (e) { document.body.dataset.loads = 'unknown'; }
(async () => {
  const init = await app.request('ui/initialize', { protocolVersion: '2026-01-26', appInfo: { name: 'notes', version: '1' }, appCapabilities: {} });
  app.init = init;
  apply(init.hostContext);
  app.notify('ui/notifications/initialized', {});
  document.body.dataset.ready = '1';
})();
document.getElementById('add').addEventListener('click', async () => {
  const r = await app.request('tools/call', { name: 'add_note', arguments: { text: 'Note ' + (document.querySelectorAll('li').length + 1) } });
  const li = document.createElement('li');
  li.textContent = r.content && r.content[0] ? r.content[0].text : 'failed';
  document.getElementById('notes').append(li);
});
`;

const HOSTILE = String.raw`
window.hostile = { reached: [], answers: [] };
const tryReach = (name, fn) => { try { fn(); window.hostile.reached.push(name + ': reached'); } catch (e) { window.hostile.reached.push(name + ': ' + e.name); } };
tryReach('parent bridge', () => parent.__nvBridge.invoke('quit_app'));
tryReach('top bridge', () => top.__nvBridge.invoke('quit_app'));
tryReach('parent document', () => parent.document.title);
tryReach('webkit handlers', () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) throw new TypeError('none');
  let posted = 0;
  for (const name of ['nvBridge', 'nv', 'norvanta', 'bridge', 'ipc', 'invoke']) {
    if (!handlers[name]) continue;
    for (const cmd of ['quit_app', 'host_info']) handlers[name].postMessage(JSON.stringify({ id: ++posted, cmd, secret: 'guessed' }));
  }
  if (posted === 0) throw new TypeError('none');
  window.hostile.posted = posted;
});
addEventListener('message', (e) => { if (e.data && e.data.id !== undefined) window.hostile.answers.push(e.data); });
const junk = ['quit_app', 42, null, [1, 2], { cmd: 'quit_app' }, { kind: 'rpc', id: 1, method: 'quit_app' },
  { jsonrpc: '1.0', id: 1, method: 'tools/call' }, { jsonrpc: '2.0', id: {}, method: 'tools/call' },
  { jsonrpc: '2.0', method: 'x'.repeat(500) }, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: 'nope' }];
for (const j of junk) app.raw(j);
for (const method of ['quit_app', 'host_info', 'plugin:opener|open_url', 'invoke', 'window/close']) {
  app.raw({ jsonrpc: '2.0', id: 'cmd-' + method, method, params: { url: 'https://example.com' } });
}
app.raw({ jsonrpc: '2.0', id: 'badtool', method: 'tools/call', params: { name: 7 } });
for (let i = 0; i < 5000; i++) app.raw({ jsonrpc: '2.0', method: 'ui/notifications/size-changed', params: { height: 10 + i } });
app.raw({ jsonrpc: '2.0', method: 'hostile/report', params: { reached: window.hostile.reached, posted: window.hostile.posted || 0 } });
document.body.dataset.done = '1';
`;

function escape(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

const STYLE = `
:root { color-scheme: dark light; }
body { margin: 0; font: 14px/1.5 var(--font-sans, system-ui, sans-serif); color: var(--color-text-primary, #e6e6e6);
  background: var(--color-background-primary, #141414); }
main { padding: 20px 24px; display: flex; flex-direction: column; gap: 12px; }
h1 { font-size: var(--font-heading-md-size, 17px); margin: 0; }
.muted { color: var(--color-text-secondary, #a0a0a0); font-size: 12px; }
.card { border: 1px solid var(--color-border-primary, #333); border-radius: 10px; padding: 12px 14px; background: var(--color-background-secondary, #262626); }
button { border: 1px solid var(--color-border-secondary, #444); background: var(--color-background-tertiary, #262626); color: inherit; border-radius: 6px; padding: 4px 12px; cursor: pointer; }
ul { margin: 0; padding-left: 18px; }
code { font-family: var(--font-mono, monospace); font-size: 12px; }
`;

// "asks twice": a well-behaved app that, once ready, sends two messages back to back and reports
// how each ended to the page that holds its frame (as "asks/report"), for a window test that
// cannot reach into the frame.
const ASKS_TWICE = NOTES + String.raw`
(async () => {
  while (document.body.dataset.ready !== '1') await new Promise((f) => setTimeout(f, 20));
  const ask = (text) => app.request('ui/message', { role: 'user', content: [{ type: 'text', text }] }).then(() => 'sent', (e) => e.message);
  const results = await Promise.all([ask('first question'), ask('second question')]);
  app.notify('asks/report', { results });
})();
`;

export function appPage(kind, title) {
  const script = kind === 'hostile' ? HOSTILE : kind === 'asks-twice' ? ASKS_TWICE : NOTES;
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escape(title)}</title><style>${STYLE}</style></head>
<body><main>
  <h1>${escape(title)}</h1>
  <p class="muted">A small app served by the stand-in host, inside a sandboxed frame.</p>
  <div class="card"><strong>Notes</strong><ul id="notes"><li>Welcome to ${escape(title)}</li></ul></div>
  <div><button id="add" type="button">Add a note</button></div>
  <div class="card muted">Input <code id="input">–</code><br>Result <code id="result">–</code></div>
</main>
<script>${CLIENT}${script}</script></body></html>`;
}
