// Test controls: methods named `standin.*` that tests call to script the host (emit any event,
// drop every client connection, start a new stream epoch, hold, delay or fail a method, stream
// message deltas at a rate, read what clients sent). They are served only on the control path
// with STANDIN_CONTROL_TOKEN (or, for the keeper's tests, on any connection with
// STANDIN_CONTROL=1); a development host has none. Runs on the host's event loop.

import { HostError } from './connection.mjs';
import { registerStreamControls } from './methods-stream.mjs';

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function need(cond, message) {
  if (!cond) throw new HostError('internal', message);
}

// Per-method gates that calls pass before their handler runs: a delay, a hold until released, or
// a failure with a given HostError; and a hold of the answer after the handler has run (what the
// call did, and the events it caused, reach clients before its answer).
export class CallGates {
  constructor() {
    this.delays = new Map();
    this.failures = new Map();
    this.holds = new Map();  // method -> [resolve...] of calls waiting, or [] while held
    this.answerHolds = new Map();  // the same for answers held after the handler
  }

  async after(method) {
    const held = this.answerHolds.get(method);
    if (held) await new Promise((resolve) => held.push(resolve));
  }

  async before(method) {
    const fail = this.failures.get(method);
    if (fail) throw new HostError(fail.code, fail.message, fail.retryable ?? false, fail.data);
    const ms = this.delays.get(method);
    if (ms) await new Promise((resolve) => setTimeout(resolve, ms));
    const held = this.holds.get(method);
    if (held) await new Promise((resolve) => held.push(resolve));
  }

  release(method) {
    const held = [...(this.holds.get(method) ?? []), ...(this.answerHolds.get(method) ?? [])];
    this.holds.delete(method);
    this.answerHolds.delete(method);
    for (const resolve of held) resolve();
    return held.length;
  }
}

export function createControls(host) {
  const controls = new Map();
  const { stream, gates } = host;

  // Writes the text to standard output as given (reports, plain lines, partial lines).
  controls.set('standin.print', async (params) => {
    need(isPlainObject(params) && typeof params.text === 'string', 'standin.print needs a "text" string');
    host.writeStdout(params.text);
    return null;
  });
  // Exits at once with the code, without answering.
  controls.set('standin.exit', async (params) => {
    const code = isPlainObject(params) && Number.isSafeInteger(params.code) ? params.code : 0;
    host.exit(code & 0xff);
    return new Promise(() => {});
  });
  // Puts one event on the stream as given (also events the front end would drop); answers its
  // sequence number.
  controls.set('standin.emit', async (params) => {
    need(isPlainObject(params) && isPlainObject(params.event), 'standin.emit needs an "event" object');
    return { seq: stream.emit(params.event) };
  });
  // A frame as given, to every greeted client (malformed frames, answers to no call).
  controls.set('standin.rawFrame', async (params) => {
    need(isPlainObject(params) && typeof params.text === 'string', 'standin.rawFrame needs a "text" string');
    stream.broadcast(params.text);
    return null;
  });
  // How the host was started: arguments, the QV_ environment, pids, the port.
  controls.set('standin.info', async () => host.info());
  // Cuts every client connection (not the control connections) without a closing handshake, as a
  // network loss would; the host and its stream go on.
  controls.set('standin.drop', async () => {
    let dropped = 0;
    for (const conn of host.connections()) {
      if (conn.controlPath) continue;
      conn.ws.terminate();
      dropped += 1;
    }
    return { dropped };
  });
  // A new stream epoch (clients that come back must reload), or a resync for the next greeting.
  controls.set('standin.setEpoch', async (params) => {
    stream.newEpoch(isPlainObject(params) && typeof params.epoch === 'string' ? params.epoch : undefined);
    return { epoch: stream.epoch };
  });
  controls.set('standin.forceResync', async () => {
    host.forceResyncNextHello();
    return null;
  });
  // Gates for a method: {method, delayMs} / {method, hold: true} / {method, holdAnswer: true} /
  // {method, error: HostError} / {method} clears them and releases held calls and answers.
  controls.set('standin.gate', async (params) => {
    need(isPlainObject(params) && typeof params.method === 'string', 'standin.gate needs a "method"');
    const { method } = params;
    if (Number.isSafeInteger(params.delayMs) && params.delayMs > 0) gates.delays.set(method, params.delayMs);
    if (params.hold === true && !gates.holds.has(method)) gates.holds.set(method, []);
    if (params.holdAnswer === true && !gates.answerHolds.has(method)) gates.answerHolds.set(method, []);
    if (isPlainObject(params.error)) gates.failures.set(method, params.error);
    if (params.delayMs === undefined && params.hold === undefined && params.holdAnswer === undefined && params.error === undefined) {
      gates.delays.delete(method);
      gates.failures.delete(method);
      return { released: gates.release(method) };
    }
    return { released: 0 };
  });
  // What clients sent since the start or the last clear: greetings and calls, in order.
  controls.set('standin.received', async (params) => {
    const out = host.received.slice();
    if (isPlainObject(params) && params.clear === true) host.received.length = 0;
    return out;
  });
  // Streams `count` message deltas into a session at `perSecond`, then a turn_complete: a load
  // for benchmarks and reconnection tests. Answers at once with the first event's number.
  controls.set('standin.stream', async (params) => {
    need(isPlainObject(params) && typeof params.sessionId === 'string', 'standin.stream needs a "sessionId"');
    const count = Number.isSafeInteger(params.count) && params.count > 0 ? params.count : 100;
    const perSecond = Number.isFinite(params.perSecond) && params.perSecond > 0 ? params.perSecond : 1000;
    const text = typeof params.text === 'string' ? params.text : undefined;
    const first = typeof params.first === 'string' ? params.first : undefined;
    return host.turns.stream(params.sessionId, { count, perSecond, text, first });
  });
  controls.set('standin.stopStream', async (params) => {
    need(isPlainObject(params) && typeof params.sessionId === 'string', 'standin.stopStream needs a "sessionId"');
    return host.turns.stopStream(params.sessionId, { complete: params.complete === true });
  });
  // A session made by "another window": created and announced as agents.createSession would.
  controls.set('standin.createSession', async (params) => {
    need(isPlainObject(params), 'standin.createSession needs an object');
    return host.sessions.create(params);
  });
  // A user message stored in a session and told as its "user_message", as a message another window
  // (or, with `from`, another session) wrote would be; no turn starts. Answers the message's seq.
  controls.set('standin.postMessage', async (params) => {
    need(isPlainObject(params) && typeof params.sessionId === 'string' && typeof params.text === 'string',
      'standin.postMessage needs a "sessionId" and a "text"');
    const session = host.sessions.get(params.sessionId);
    const payload = isPlainObject(params.from) ? { text: params.text, from: params.from } : { text: params.text };
    const msg = host.store.appendMessage(session, 'user', 'text', payload);
    host.sessions.emit({ type: 'user_message', sessionId: session.id, seq: msg.seq, ...payload });
    return { seq: msg.seq };
  });
  // The update record that updates.status answers (latest, newer, phase, error...), told to clients.
  controls.set('standin.setUpdate', async (params) => {
    need(isPlainObject(params) && isPlainObject(params.status), 'standin.setUpdate needs a "status" object');
    return host.setUpdate(params.status);
  });
  // Children the host started that it reports as strays (the quit dialog's list).
  controls.set('standin.setStrays', async (params) => {
    need(isPlainObject(params) && Array.isArray(params.strays), 'standin.setStrays needs "strays"');
    host.children.extraStrays = params.strays;
    return null;
  });
  registerStreamControls(controls, host);
  for (const [name, fn] of host.appControls ?? []) controls.set(name, fn);
  return controls;
}
