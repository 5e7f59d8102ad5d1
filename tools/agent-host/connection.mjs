// The host side of the front end's connection: the greeting with the token and protocol version 1,
// calls with their answers, the sequenced event stream with replay after a reconnection, terminal
// output to every greeted client (held back at its source for a client that acknowledges what it
// drew and has fallen too far behind), and the binary echo used by byte-exact relay tests. One
// HostConnection per WebSocket (a `ws` socket); the EventStream is shared by all of them. Runs on
// the host's single event loop.

import { randomBytes, timingSafeEqual } from 'node:crypto';
import { UnackedOutput } from './terminalOutput.mjs';

export const PROTOCOL_VERSION = 1;

// Close codes of a refused greeting (private-use range of RFC 6455).
export const CLOSE_BAD_TOKEN = 4001;
export const CLOSE_BAD_PROTOCOL = 4002;

const ERROR_CODES = new Set([
  'adapter_crashed', 'conversation_locked', 'tool_not_installed', 'not_logged_in',
  'session_not_found', 'rate_limited', 'version_mismatch', 'internal',
]);

// A failure a method reports to its caller as a HostError.
export class HostError extends Error {
  constructor(code, message, retryable = false, data = undefined) {
    super(message);
    this.code = ERROR_CODES.has(code) ? code : 'internal';
    this.retryable = retryable;
    this.data = data;
  }
}

function tokensEqual(a, b) {
  const x = Buffer.from(a, 'utf8');
  const y = Buffer.from(b, 'utf8');
  // timingSafeEqual needs equal lengths; comparing y with itself keeps the time independent of
  // where a wrong token differs.
  if (x.length !== y.length) {
    timingSafeEqual(y, y);
    return false;
  }
  return timingSafeEqual(x, y);
}

// Sequenced events with a replay ring, so that a client that reconnects with `afterSeq` gets what
// it missed, or is told to resync when that is no longer possible.
export class EventStream {
  constructor({ firstSeq = 1000, ringSize = 5000 } = {}) {
    // Starting well above 0 keeps event numbers apart from any other counter a test may compare.
    this.seq = firstSeq;
    this.epoch = randomBytes(8).toString('hex');
    this.ring = [];
    this.ringSize = ringSize;
    this.sessions = new Set();  // greeted sessions, in greeting order
    this.drainWaiters = [];     // {low, fn}: run once every socket holds at most `low` bytes
    this.unacked = new UnackedOutput();
    this.onDrawn = null;        // (terminalId): a client drew some of it, or went away
  }

  // A terminal's output of `chars` characters went out: counted for every client that acknowledges
  // what it draws. Gives the most any of them is now behind on that terminal.
  terminalSent(terminalId, chars) {
    const acking = [];
    for (const c of this.sessions) if (c.open && c.termAck) acking.push(c);
    this.unacked.sent(terminalId, acking, chars);
    return this.unacked.most(terminalId);
  }

  terminalAcked(client, terminalId, chars) {
    this.unacked.acked(terminalId, client, chars);
    this.onDrawn?.(terminalId);
  }

  left(client) {
    this.sessions.delete(client);
    this.written();
    for (const terminalId of this.unacked.forget(client)) this.onDrawn?.(terminalId);
  }

  // The most bytes any greeted client's socket still holds. Terminal output waits at its source
  // (the child's pipe or the keeper's attach stream) while this is high, so a page that reads slowly
  // slows the child down instead of the host buffering without end.
  backlog() {
    let most = 0;
    for (const c of this.sessions) if (c.open) most = Math.max(most, c.ws.bufferedAmount);
    return most;
  }

  // Runs `fn` once every client's socket holds at most `low` bytes (at once when that holds now).
  whenBelow(low, fn) {
    if (this.backlog() <= low) fn();
    else this.drainWaiters.push({ low, fn });
  }

  // A client's socket wrote out some of what it held, or a client went away.
  written() {
    if (this.drainWaiters.length === 0) return;
    const backlog = this.backlog();
    const ready = this.drainWaiters.filter((w) => backlog <= w.low);
    if (ready.length === 0) return;
    this.drainWaiters = this.drainWaiters.filter((w) => backlog > w.low);
    for (const w of ready) w.fn();
  }

  emit(event) {
    this.seq += 1;
    const frame = JSON.stringify({ kind: 'event', seq: this.seq, event });
    this.ring.push({ seq: this.seq, frame });
    // Dropping from the front one at a time would copy the ring on every event; trimming a
    // tenth at once keeps the cost per event constant.
    if (this.ring.length > this.ringSize + this.ringSize / 10) {
      this.ring.splice(0, this.ring.length - this.ringSize);
    }
    this.broadcast(frame);
    return this.seq;
  }

  // Unsequenced frames (terminal output and exit) go to every greeted client as they come.
  broadcast(frame) {
    for (const c of this.sessions) c.send(frame);
  }

  // A new epoch: clients that come back must reload, as after a host restart.
  newEpoch(epoch) {
    this.epoch = epoch ?? randomBytes(8).toString('hex');
    this.ring = [];
  }

  // Whether the events after `afterSeq` can be replayed from this stream.
  canContinue(afterSeq, epoch) {
    if (epoch !== undefined && epoch !== this.epoch) return false;
    if (afterSeq > this.seq) return false;
    if (afterSeq === this.seq) return true;
    const keep = this.ring.length > this.ringSize ? this.ring.length - this.ringSize : 0;
    return this.ring.length > keep && afterSeq >= this.ring[keep].seq - 1;
  }

  framesAfter(afterSeq) {
    const out = [];
    for (let i = this.ring.length - 1; i >= 0 && this.ring[i].seq > afterSeq; i--) out.push(this.ring[i].frame);
    return out.reverse();
  }
}

function isCount(v) {
  return Number.isSafeInteger(v) && v >= 0;
}

// host: {token, controlToken, build, stream, methods, controls, calls, draining, received,
// onCallSettled, check}. `calls` is the shared registry of calls in progress (a Set) that a drain
// waits for; `controls` are the test methods, served only to a connection greeted with the control
// token (or to every connection under the older STANDIN_CONTROL knob).
export class HostConnection {
  constructor(ws, host, { controlPath = false } = {}) {
    this.ws = ws;
    this.host = host;
    this.greeted = false;
    this.termAck = false;  // acknowledges the terminal output it has drawn
    this.control = false;
    this.controlPath = controlPath;
    this.id = host.nextConnectionId();
    ws.on('message', (data, isBinary) => this.onMessage(data, isBinary));
    ws.on('close', () => host.stream.left(this));
    ws.on('error', () => {});
  }

  get open() {
    return this.ws.readyState === 1;
  }

  send(text) {
    if (this.open) this.ws.send(text, () => this.host.stream.written());
  }

  onMessage(data, isBinary) {
    if (isBinary) {
      // Binary messages come straight back, byte for byte, once greeted.
      if (this.greeted) this.ws.send(data, { binary: true });
      return;
    }
    let frame;
    try {
      frame = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (frame === null || typeof frame !== 'object' || Array.isArray(frame)) return;
    if (!this.greeted) {
      // Anything before the greeting is dropped.
      if (frame.kind === 'hello') this.onHello(frame);
      return;
    }
    if (frame.kind === 'rpc') this.onCall(frame);
    else if (frame.kind === 'term_ack') this.onTermAck(frame);
  }

  // {"kind":"term_ack","terminalId":T,"chars":N}: the client has drawn N more characters of T's
  // output. Only from a client that said in its greeting that it acknowledges.
  onTermAck(frame) {
    if (!this.termAck || typeof frame.terminalId !== 'string' || !isCount(frame.chars)) return;
    this.host.stream.terminalAcked(this, frame.terminalId, frame.chars);
  }

  onHello(frame) {
    const { host } = this;
    const token = typeof frame.token === 'string' ? frame.token : null;
    // The control path takes the control token only; the ordinary path the host token only.
    const expected = this.controlPath ? host.controlToken : host.token;
    if (token === null || !expected || !tokensEqual(token, expected)) {
      this.ws.close(CLOSE_BAD_TOKEN, 'invalid token');
      return;
    }
    if (frame.protocolVersion !== PROTOCOL_VERSION) {
      this.ws.close(CLOSE_BAD_PROTOCOL, 'unsupported protocol version');
      return;
    }
    this.control = this.controlPath || host.legacyControl;
    this.termAck = frame.termAck === true;
    const { stream } = host;
    let resync = false;
    let replay = [];
    if (isCount(frame.afterSeq)) {
      const epoch = typeof frame.streamEpoch === 'string' ? frame.streamEpoch : undefined;
      if (!host.takeForcedResync() && stream.canContinue(frame.afterSeq, epoch)) {
        replay = stream.framesAfter(frame.afterSeq);
      } else {
        resync = true;
      }
    }
    host.record(this, { kind: 'hello', afterSeq: frame.afterSeq, streamEpoch: frame.streamEpoch });
    const hello = {
      kind: 'hello_ok',
      protocolVersion: PROTOCOL_VERSION,
      resyncRequired: resync,
      currentSeq: stream.seq,
      streamEpoch: stream.epoch,
    };
    if (host.build) hello.build = host.build;
    this.ws.send(JSON.stringify(hello));
    // Replay and joining the live stream happen in the same turn of the event loop, so no event
    // can fall between them.
    for (const f of replay) this.ws.send(f);
    this.greeted = true;
    stream.sessions.add(this);
  }

  onCall(frame) {
    const { id, method } = frame;
    if (typeof id !== 'string') return;
    const params = frame.params ?? {};
    const { host } = this;
    // Method names and ids only: parameters can carry secrets.
    host.record(this, { kind: 'rpc', id, method });
    if (host.draining) {
      this.answerError(id, new HostError('internal', 'the host is draining', true));
      return;
    }
    const handler = typeof method !== 'string' ? undefined
                  : (this.control && host.controls.get(method)) || host.methods.get(method);
    if (!handler) {
      this.answerError(id, new HostError('internal', `unknown method: ${String(method)}`));
      return;
    }
    const call = { id, method, cut: false };
    host.calls.add(call);
    Promise.resolve()
      .then(() => host.check.params(method, params))
      .then((checked) => host.beforeCall(method).then(() => handler(checked, { connection: this })))
      .then((result) => (host.afterCall ? host.afterCall(method).then(() => result) : result))
      .then(
        (result) => this.settle(call, () => this.answer(id, result)),
        (err) => this.settle(call, () => this.answerError(id, err)),
      );
  }

  settle(call, send) {
    this.host.calls.delete(call);
    // A call cut by a drain has been reported as cut; its late answer is not sent.
    if (!call.cut && this.open) send();
    this.host.onCallSettled?.();
  }

  answer(id, result) {
    this.ws.send(JSON.stringify({ kind: 'res', id, ok: true, result: result ?? null }));
  }

  answerError(id, err) {
    const e = err instanceof HostError ? err : new HostError('internal', String(err?.message ?? err));
    const error = { code: e.code, message: e.message, retryable: e.retryable };
    if (e.data !== undefined) error.data = e.data;
    this.ws.send(JSON.stringify({ kind: 'res', id, ok: false, error }));
  }
}
