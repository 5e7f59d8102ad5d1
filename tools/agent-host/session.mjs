// The host side of the front end's connection: the greeting with the token and protocol version 1,
// calls with their answers, the sequenced event stream with replay after a reconnection, and the
// binary echo used by byte-exact relay tests. One HostSession per WebSocket; the EventStream is
// shared by all of them.

import { randomBytes, timingSafeEqual } from 'node:crypto';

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
  }

  emit(event) {
    this.seq += 1;
    const frame = JSON.stringify({ kind: 'event', seq: this.seq, event });
    this.ring.push({ seq: this.seq, frame });
    if (this.ring.length > this.ringSize) this.ring.shift();
    for (const s of this.sessions) s.ws.sendText(frame);
    return this.seq;
  }

  // Whether the events after `afterSeq` can be replayed from this stream.
  canContinue(afterSeq, epoch) {
    if (epoch !== undefined && epoch !== this.epoch) return false;
    if (afterSeq > this.seq) return false;
    if (afterSeq === this.seq) return true;
    return this.ring.length > 0 && afterSeq >= this.ring[0].seq - 1;
  }

  framesAfter(afterSeq) {
    return this.ring.filter((e) => e.seq > afterSeq).map((e) => e.frame);
  }
}

function isCount(v) {
  return Number.isSafeInteger(v) && v >= 0;
}

export class HostSession {
  // host: {token, build, stream, methods, calls} where `calls` is the shared registry of calls in
  // progress (a Set) that a drain waits for, and `draining` tells whether new calls are refused.
  constructor(ws, host) {
    this.ws = ws;
    this.host = host;
    this.greeted = false;
    ws.onMessage = (data, isBinary) => this.onMessage(data, isBinary);
    ws.onClose = () => host.stream.sessions.delete(this);
  }

  onMessage(data, isBinary) {
    if (isBinary) {
      // Binary messages come straight back, byte for byte, once greeted.
      if (this.greeted) this.ws.sendBinary(data);
      return;
    }
    let frame;
    try {
      frame = JSON.parse(data);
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
  }

  onHello(frame) {
    const { host } = this;
    if (typeof frame.token !== 'string' || !tokensEqual(frame.token, host.token)) {
      this.ws.fail(CLOSE_BAD_TOKEN, 'invalid token');
      return;
    }
    if (frame.protocolVersion !== PROTOCOL_VERSION) {
      this.ws.fail(CLOSE_BAD_PROTOCOL, 'unsupported protocol version');
      return;
    }
    const { stream } = host;
    let resync = false;
    let replay = [];
    if (isCount(frame.afterSeq)) {
      const epoch = typeof frame.streamEpoch === 'string' ? frame.streamEpoch : undefined;
      if (stream.canContinue(frame.afterSeq, epoch)) {
        replay = stream.framesAfter(frame.afterSeq);
      } else {
        resync = true;
      }
    }
    const hello = {
      kind: 'hello_ok',
      protocolVersion: PROTOCOL_VERSION,
      resyncRequired: resync,
      currentSeq: stream.seq,
      streamEpoch: stream.epoch,
    };
    if (host.build) hello.build = host.build;
    this.ws.sendText(JSON.stringify(hello));
    // Replay and joining the live stream happen in the same turn of the event loop, so no event
    // can fall between them.
    for (const f of replay) this.ws.sendText(f);
    this.greeted = true;
    stream.sessions.add(this);
  }

  onCall(frame) {
    const { id, method } = frame;
    if (typeof id !== 'string') return;
    const params = frame.params ?? {};
    if (this.host.draining) {
      this.answerError(id, new HostError('internal', 'the host is draining', true));
      return;
    }
    const handler = typeof method === 'string' ? this.host.methods.get(method) : undefined;
    if (!handler) {
      this.answerError(id, new HostError('internal', `unknown method: ${String(method)}`));
      return;
    }
    const call = { id, method, cut: false };
    this.host.calls.add(call);
    Promise.resolve()
      .then(() => handler(params, { session: this }))
      .then(
        (result) => this.settle(call, () => this.answer(id, result)),
        (err) => this.settle(call, () => this.answerError(id, err)),
      );
  }

  settle(call, send) {
    this.host.calls.delete(call);
    // A call cut by a drain has been reported as cut; its late answer is not sent.
    if (!call.cut && this.ws.open) send();
    this.host.onCallSettled?.();
  }

  answer(id, result) {
    this.ws.sendText(JSON.stringify({ kind: 'res', id, ok: true, result: result ?? null }));
  }

  answerError(id, err) {
    const e = err instanceof HostError ? err : new HostError('internal', String(err?.message ?? err));
    const error = { code: e.code, message: e.message, retryable: e.retryable };
    if (e.data !== undefined) error.data = e.data;
    this.ws.sendText(JSON.stringify({ kind: 'res', id, ok: false, error }));
  }
}
