// Watches a scripted turn: connects to a running host, adds a project (a new temporary folder),
// creates a session in it, sends the text and prints the events as they stream, until the turn
// ends.
//
//   node demo.mjs PORT TOKEN [TEXT]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import WebSocket from 'ws';

const [port, token, text = 'Hello! Use a tool, then ask for approval.'] = process.argv.slice(2);
if (!port || !token) {
  console.error('usage: node demo.mjs PORT TOKEN [TEXT]');
  process.exit(2);
}
const ws = new WebSocket(`ws://127.0.0.1:${port}`);
const pending = new Map();
let next = 1;
const call = (method, params) => new Promise((resolve, reject) => {
  const id = String(next++);
  pending.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(`${method}: ${f.error.message}`))));
  ws.send(JSON.stringify({ kind: 'rpc', id, method, params }));
});
let sessionId = null;

ws.on('message', async (data) => {
  const f = JSON.parse(data.toString());
  if (f.kind === 'res') pending.get(f.id)?.(f);
  if (f.kind === 'hello_ok') start().catch((e) => { console.error(e.message); process.exit(1); });
  if (f.kind !== 'event' || f.event.sessionId !== sessionId) return;
  const e = f.event;
  if (e.type === 'message_delta' || e.type === 'reasoning_delta' || e.type === 'tool_output_delta') {
    process.stdout.write(e.text ?? '');
    return;
  }
  console.log(`\n[${f.seq}] ${e.type} ${JSON.stringify({ ...e, type: undefined, sessionId: undefined })}`);
  if (e.type === 'approval_request') await call('agents.respondApproval', { sessionId, requestId: e.requestId, decision: 'allow' });
  if (e.type === 'question_request') {
    const answers = e.questions.map((q) => ({ question: q.question, answers: [q.options[0]?.label ?? ''] }));
    await call('agents.answerQuestion', { sessionId, requestId: e.requestId, answers });
  }
  if (e.type === 'turn_complete') {
    ws.close();
  }
});
ws.on('open', () => ws.send(JSON.stringify({ kind: 'hello', token, protocolVersion: 1 })));
ws.on('close', (code) => {
  if (code === 4001) console.error('the host refused the token');
});

async function start() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-demo-'));
  const project = await call('projects.add', { path: dir });
  const session = await call('agents.createSession', { projectId: project.id, cwd: dir, tool: 'standin' });
  sessionId = session.id;
  console.log(`session ${sessionId} in ${dir}; sending: ${text}`);
  await call('agents.send', { sessionId, text });
}
