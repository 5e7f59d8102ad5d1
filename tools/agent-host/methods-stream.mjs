// The conversation stream's own calls: `messages.image` (a picture a session's messages mention,
// read from the project folder or, for an absolute path, from anywhere the messages named it), and
// the test control `standin.seedMessages` (a long stored conversation for stream tests and
// benchmarks). Runs on the host's event loop.

import fs from 'node:fs';
import path from 'node:path';

import { HostError } from './connection.mjs';
import { resolveInProject } from './paths.mjs';

const IMAGE_MAX = 20 * 1024 * 1024;
const MIMES = {
  '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp',
  '.bmp': 'image/bmp', '.svg': 'image/svg+xml',
};

function mentioned(list, p) {
  return list.some((m) => {
    const payload = m.payload ?? {};
    if (typeof payload.text === 'string' && payload.text.includes(p)) return true;
    return Array.isArray(payload.attachments) && payload.attachments.some((a) => a?.path === p);
  });
}

export function registerStreamMethods(def, host) {
  const { store } = host;
  def('messages.image', async (p) => {
    const sessionId = typeof p?.sessionId === 'string' ? p.sessionId : '';
    const rel = typeof p?.path === 'string' ? p.path : '';
    const session = host.sessions.get(sessionId);
    const project = store.project(session.projectId);
    if (!mentioned(store.messagesOf(sessionId), rel)) {
      return { ok: false, reason: 'not_mentioned', message: 'No message of this session mentions this image' };
    }
    let file;
    try {
      file = path.isAbsolute(rel) ? rel : resolveInProject(project?.path ?? '/nonexistent', rel);
    } catch (e) {
      return { ok: false, reason: 'not_found', message: e.message };
    }
    const mime = MIMES[path.extname(file).toLowerCase()];
    let st;
    try {
      st = fs.statSync(file);
    } catch {
      return { ok: false, reason: 'not_found', message: 'No such file', file };
    }
    if (!mime) return { ok: false, reason: 'not_an_image', message: 'This file is not an image', file };
    if (st.size > IMAGE_MAX) return { ok: false, reason: 'too_large', message: 'The image is too large to show', file };
    try {
      return { ok: true, mime, data: fs.readFileSync(file).toString('base64'), file };
    } catch (e) {
      return { ok: false, reason: 'unreadable', message: e.message, file };
    }
  });
}

// Stored messages appended to a session: user questions and Markdown answers with a tool call
// every few turns, `count` in all.
export function registerStreamControls(controls, host) {
  controls.set('standin.seedMessages', async (params) => {
    const session = host.store.session(params?.sessionId);
    if (!session) throw new HostError('internal', 'standin.seedMessages needs a known "sessionId"');
    const count = Number.isSafeInteger(params.count) && params.count > 0 ? params.count : 100;
    for (let i = 0; i < count; i++) {
      const turn = Math.floor(i / 4);
      switch (i % 4) {
        case 0:
          host.store.appendMessage(session, 'user', 'text', { text: `Question ${turn}: how does step ${turn} work?` });
          break;
        case 1:
          host.store.appendMessage(session, 'assistant', 'tool_call', { callId: `seed-${turn}`, summary: { tool: 'Read', title: `src/step${turn}.ts`, readOnly: true } });
          break;
        case 2:
          host.store.appendMessage(session, 'assistant', 'tool_result', { callId: `seed-${turn}`, ok: true, summary: Array.from({ length: 6 }, (_, k) => `line ${k} of step ${turn}`).join('\n') });
          break;
        default:
          host.store.appendMessage(session, 'assistant', 'text', {
            text: `## Step ${turn}\n\nStep ${turn} reads its input, checks it and writes **one** record.\n\n- first it opens \`src/step${turn}.ts\`\n- then it calls \`check()\`\n\n\`\`\`ts\nconst r = check(input);\n\`\`\``,
          });
      }
    }
    return { lastSeq: session.lastSeq };
  });
}
