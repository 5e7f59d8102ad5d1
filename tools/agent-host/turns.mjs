// Scripted agent turns: what `agents.send` starts in place of a real agent. A turn records the
// user's message, goes "working", streams reasoning and a reply as deltas, may run a tool, ask for
// an approval or ask a question (and wait for the answer from any client), reports usage and ends
// "idle". Every recorded step is also stored as a message with the same seq its event carried, so
// a history page and the live stream overlap exactly. Steps come from a script: by default chosen
// by words in the message ("tool", "approval", "question", "fail"), or set by a test control.
// Runs on the host's event loop.

import { HostError } from './connection.mjs';

const CHUNK_CHARS = 8;

function chunks(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out.length ? out : [''];
}

class Cancelled extends Error {}

export function defaultScript(text) {
  const words = text.toLowerCase();
  const steps = [{ step: 'reasoning', text: 'Thinking about the request.' }];
  if (words.includes('tool')) steps.push({ step: 'tool', command: 'ls', output: 'README.md\nsrc\n' });
  if (words.includes('approval') || words.includes('approve')) steps.push({ step: 'approval', command: 'rm -rf build' });
  if (words.includes('question')) steps.push({ step: 'question' });
  if (words.includes('fail')) steps.push({ step: 'error', code: 'adapter_crashed', message: 'the stand-in agent failed' });
  steps.push({ step: 'reply', text: `Stand-in reply to: ${text}` });
  steps.push({ step: 'usage' });
  return steps;
}

export class Turns {
  // stepMs: the pause between steps and between deltas (STANDIN_TURN_STEP_MS).
  constructor(host, stepMs) {
    this.host = host;
    this.stepMs = stepMs;
    this.running = new Map();   // sessionId -> turn
    this.nextScript = null;     // set by a test control: the steps of the next turn
  }

  get sessions() {
    return this.host.sessions;
  }

  pause(turn) {
    return new Promise((resolve, reject) => {
      const t = this.stepMs > 0 ? setTimeout(resolve, this.stepMs) : setImmediate(resolve);
      turn.cancel = () => {
        if (this.stepMs > 0) clearTimeout(t);
        else clearImmediate(t);
        reject(new Cancelled());
      };
    });
  }

  start(session, text, attachments) {
    if (this.running.has(session.id)) {
      throw new HostError('conversation_locked', 'the session is already working on a turn', true);
    }
    const steps = this.nextScript ?? defaultScript(text);
    this.nextScript = null;
    const turn = { cancel: () => {}, waiting: null };
    this.running.set(session.id, turn);
    const { store } = this.host;
    const user = store.appendMessage(session, 'user', 'text', attachments ? { text, attachments } : { text });
    const event = { type: 'user_message', sessionId: session.id, seq: user.seq, text };
    if (attachments) event.attachments = attachments;
    this.sessions.emit(event);
    this.sessions.setState(session, 'working');
    this.play(session, turn, steps).catch((e) => {
      if (!(e instanceof Cancelled)) this.host.log(`turn of ${session.id} failed: ${e.stack ?? e}`);
    }).finally(() => {
      if (this.running.get(session.id) === turn) this.running.delete(session.id);
    });
  }

  // Stored message and event for one recorded step; the event carries the message's seq.
  record(session, role, kind, event) {
    const msg = this.host.store.appendMessage(session, role, kind, event);
    this.sessions.emit({ ...event, sessionId: session.id, seq: msg.seq });
    return msg.seq;
  }

  // A block of deltas sharing one seq; the whole text is stored under that seq at the end.
  async deltas(session, turn, type, role, kind, text, extra = {}) {
    const seq = ++session.lastSeq;
    for (const piece of chunks(text, CHUNK_CHARS)) {
      await this.pause(turn);
      this.sessions.emit({ type, sessionId: session.id, seq, ...(type === 'message_delta' ? { role: 'assistant' } : {}), text: piece, ...extra });
    }
    this.host.store.putMessage(session, seq, role, kind, { type, text, ...extra });
  }

  async play(session, turn, steps) {
    const sid = session.id;
    const emit = (e) => this.sessions.emit({ ...e, sessionId: sid });
    for (const s of steps) {
      await this.pause(turn);
      if (s.step === 'reasoning') {
        await this.deltas(session, turn, 'reasoning_delta', 'assistant', 'reasoning', s.text ?? '');
      } else if (s.step === 'reply') {
        await this.deltas(session, turn, 'message_delta', 'assistant', 'text', s.text ?? '', { messageId: `m${this.host.store.nextId('message')}` });
      } else if (s.step === 'tool') {
        const callId = `call-${this.host.store.nextId('call')}`;
        this.record(session, 'assistant', 'tool_call', {
          type: 'tool_call', callId, summary: { tool: 'shell', title: s.command, readOnly: true, paths: [] }, input: { command: s.command },
        });
        for (const piece of chunks(s.output ?? '', CHUNK_CHARS * 4)) {
          await this.pause(turn);
          emit({ type: 'tool_output_delta', callId, text: piece });
        }
        this.record(session, 'assistant', 'tool_result', { type: 'tool_result', callId, ok: true, summary: 'done', output: s.output ?? '' });
      } else if (s.step === 'approval') {
        const requestId = `req-${this.host.store.nextId('request')}`;
        const detail = { kind: 'command', command: s.command ?? 'true', cwd: this.cwdOf(session) };
        session.pendingApproval = { requestId, detail };
        this.record(session, 'assistant', 'approval', { type: 'approval_request', requestId, detail });
        this.sessions.setState(session, 'waiting_approval');
        const decision = await this.wait(turn, requestId);
        session.pendingApproval = null;
        this.record(session, 'system', 'approval', { type: 'approval_resolved', requestId, decision });
        this.sessions.setState(session, 'working');
      } else if (s.step === 'question') {
        const requestId = `req-${this.host.store.nextId('request')}`;
        const questions = s.questions ?? [{ question: 'Which way?', header: 'Choice', options: [{ label: 'Left', description: '' }, { label: 'Right', description: '' }], multiSelect: false }];
        session.pendingQuestions = [...session.pendingQuestions, { requestId, questions }];
        emit({ type: 'question_request', requestId, questions });
        // A question holds the turn like an approval does: the front end counts both as waiting_approval.
        this.sessions.setState(session, 'waiting_approval');
        await this.wait(turn, requestId);
        session.pendingQuestions = session.pendingQuestions.filter((q) => q.requestId !== requestId);
        emit({ type: 'question_resolved', requestId });
        this.sessions.setState(session, 'working');
      } else if (s.step === 'usage') {
        const tokens = { inputTokens: 1200, outputTokens: 340, cacheReadTokens: 0, cacheCreationTokens: 0 };
        session.usage = tokens;
        session.context = { used: 1540, window: 200000, exactness: 'exact' };
        emit({ type: 'usage_update', tokens });
        emit({ type: 'context_update', used: 1540, window: 200000, exactness: 'exact' });
      } else if (s.step === 'error') {
        this.record(session, 'system', 'marker', { type: 'error', error: { code: s.code ?? 'internal', message: s.message ?? 'failed', retryable: false } });
        this.finish(session, 'error', s.message);
        return;
      }
    }
    this.finish(session, 'idle');
  }

  finish(session, state, reason) {
    this.running.delete(session.id);
    this.sessions.emit({ type: 'turn_complete', sessionId: session.id });
    this.sessions.setState(session, state, reason);
  }

  cwdOf(session) {
    return this.host.store.project(session.projectId)?.path ?? process.cwd();
  }

  wait(turn, requestId) {
    return new Promise((resolve, reject) => {
      turn.waiting = { requestId, resolve };
      turn.cancel = () => reject(new Cancelled());
    });
  }

  // An answer from any client ends the wait; every client then sees the resolution event.
  answer(sessionId, requestId, value) {
    const turn = this.running.get(sessionId);
    if (!turn?.waiting || turn.waiting.requestId !== requestId) {
      throw new HostError('internal', `no request ${requestId} is waiting in ${sessionId}`);
    }
    const { resolve } = turn.waiting;
    turn.waiting = null;
    resolve(value);
  }

  interrupt(session) {
    const turn = this.running.get(session.id);
    if (!turn) return;
    this.running.delete(session.id);
    turn.cancel();
    session.pendingApproval = null;
    session.pendingQuestions = [];
    this.finish(session, 'idle', 'interrupted');
  }

  cancel(sessionId) {
    const turn = this.running.get(sessionId);
    if (!turn) return;
    this.running.delete(sessionId);
    turn.cancel();
  }

  // Load for benchmarks and reconnection tests: `count` message deltas at `perSecond`, one block
  // with one seq, then a turn_complete. Without a `text` each delta carries its number ("0;",
  // "1;", ...), so a receiver can tell a lost or repeated one; `first`, when given, is the first
  // delta's text. Answers at once.
  stream(sessionId, { count, perSecond, text, first }) {
    const session = this.sessions.get(sessionId);
    const seq = ++session.lastSeq;
    const started = Date.now();
    let sent = 0;
    const firstEventSeq = this.host.stream.seq + 1;
    const delta = (i) => (i === 0 && first !== undefined ? first : text ?? `${i};`);
    let stopped = false;
    const complete = () => {
      const whole = Array.from({ length: sent }, (_, i) => delta(i)).join('');
      this.host.store.putMessage(session, seq, 'assistant', 'text', { type: 'message_delta', text: whole });
      this.sessions.emit({ type: 'turn_complete', sessionId });
    };
    const stop = (end) => {
      stopped = true;
      if (end) complete();
      return sent;
    };
    (this.streams ??= new Map()).set(sessionId, stop);
    const tick = () => {
      if (stopped) return;
      const due = Math.min(count, Math.floor(((Date.now() - started) * perSecond) / 1000) + 1);
      while (sent < due) {
        this.sessions.emit({ type: 'message_delta', sessionId, seq, role: 'assistant', text: delta(sent) });
        sent += 1;
      }
      if (sent < count) {
        setTimeout(tick, 5);
        return;
      }
      this.streams.delete(sessionId);
      complete();
    };
    tick();
    return { firstEventSeq, count, messageSeq: seq };
  }

  // Ends a load stream early: no more deltas and, unless `complete`, no turn_complete. With
  // `complete` the turn ends as if the stream had been that long: what was sent is stored and
  // turn_complete follows; answers how many deltas were sent as well. A test then decides when the
  // turn ends instead of racing the stream's own end on a loaded machine.
  stopStream(sessionId, { complete = false } = {}) {
    const stop = this.streams?.get(sessionId);
    this.streams?.delete(sessionId);
    if (stop === undefined) return { stopped: false };
    const sent = stop(complete);
    return complete ? { stopped: true, sent } : { stopped: true };
  }
}
