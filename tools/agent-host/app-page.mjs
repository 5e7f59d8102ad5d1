// The screen the stand-in serves for an app: a small page speaking the MCP Apps protocol with its
// host over postMessage. "notes" is a well-behaved app on the app side of the MCP Apps SDK (served
// beside the page as /mcp-apps.js), which tests drive through `window.app`; "hostile" misbehaves on
// purpose and speaks raw messages: it reaches for the page's desktop bridge, posts malformed
// messages and asks for window commands, then floods, and records what came back in
// `window.hostile`. Pure text; runs on the host's event loop.

export const APP_SDK_PATH = '/mcp-apps.js';

// A raw sender for the hostile page, which must not go through any SDK.
const RAW_CLIENT = String.raw`
const send = (m) => parent.postMessage(m, '*');
window.app = { raw(data) { send(data); } };
`;

// The SDK's schemas (zod) would probe for eval, which the page's policy forbids and reports; set
// before the SDK loads.
const ZOD_WITHOUT_EVAL = 'globalThis.__zod_globalConfig = { jitless: true };';

// The SDK's App, connected to the host; `window.app` lets tests send any request or notification
// through it, and keeps every message the host sent, in order.
const SDK_CLIENT = String.raw`
import { App, PostMessageTransport } from '${APP_SDK_PATH}';
const received = [];
addEventListener('message', (e) => { if (e.source === parent) received.push(e.data); });
// Tests sizes themselves, so the SDK does not report the page's size on its own.
const sdk = new App({ name: 'notes', version: '1' }, {}, { autoResize: false });
// Takes any answer as it came: tests look at answers the SDK has no schema for, too.
const asItCame = { '~standard': { version: 1, vendor: 'standin', validate: (value) => ({ value }) } };
window.app = {
  received, init: null, sdk,
  // As long as the host itself waits for a tool call (the SDK's own default is a minute).
  request(method, params = {}) { return sdk.request({ method, params }, asItCame, { timeout: 900_000 }); },
  notify(method, params = {}) { return sdk.notification({ method, params }); },
  raw(data) { parent.postMessage(data, '*'); },
  of(method) { return received.filter((m) => m && m.method === method); },
};
const apply = (ctx) => {
  const vars = (ctx && ctx.styles && ctx.styles.variables) || {};
  for (const [k, v] of Object.entries(vars)) document.documentElement.style.setProperty(k, v);
  if (ctx && ctx.theme) document.documentElement.dataset.theme = ctx.theme;
};
function show(what, value) {
  const el = document.getElementById(what);
  if (el) el.textContent = JSON.stringify(value);
}
sdk.onhostcontextchanged = apply;
sdk.ontoolinput = (params) => show('input', params.arguments);
sdk.ontoolresult = (params) => show('result', params.content);
sdk.onteardown = async () => ({});
`;

const NOTES = String.raw`
// How often this view's page was loaded in this window: a frame that moves must stay at 1.
try {
  const key = 'nv-loads' + location.search;
  sessionStorage.setItem(key, String(Number(sessionStorage.getItem(key) || 0) + 1));
  document.body.dataset.loads = sessionStorage.getItem(key);
} catch (e) { document.body.dataset.loads = 'unknown'; }
await sdk.connect(new PostMessageTransport(window.parent, window.parent));
app.init = { hostInfo: sdk.getHostVersion(), hostCapabilities: sdk.getHostCapabilities(), hostContext: sdk.getHostContext() };
apply(app.init.hostContext);
document.body.dataset.ready = '1';
document.getElementById('add').addEventListener('click', async () => {
  const r = await sdk.callServerTool({ name: 'add_note', arguments: { text: 'Note ' + (document.querySelectorAll('li').length + 1) } });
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
const ask = (text) => sdk.sendMessage({ role: 'user', content: [{ type: 'text', text }] }).then(() => 'sent', (e) => e.message);
const results = await Promise.all([ask('first question'), ask('second question')]);
app.notify('asks/report', { results });
`;

export function appPage(kind, title) {
  const script = kind === 'hostile' ? `<script>${RAW_CLIENT}${HOSTILE}</script>`
    : `<script>${ZOD_WITHOUT_EVAL}</script><script type="module">${SDK_CLIENT}${kind === 'asks-twice' ? ASKS_TWICE : NOTES}</script>`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escape(title)}</title><style>${STYLE}</style></head>
<body><main>
  <h1>${escape(title)}</h1>
  <p class="muted">A small app served by the stand-in host, inside a sandboxed frame.</p>
  <div class="card"><strong>Notes</strong><ul id="notes"><li>Welcome to ${escape(title)}</li></ul></div>
  <div><button id="add" type="button">Add a note</button></div>
  <div class="card muted">Input <code id="input">–</code><br>Result <code id="result">–</code></div>
</main>
${script}</body></html>`;
}
