// A small WebSocket server side (RFC 6455) on plain net sockets: the HTTP upgrade, framing with
// fragmentation, masking, ping/pong and the closing handshake. No extensions, no subprotocols.
// Runs on the single Node event loop like everything else in the stand-in.

import { createHash } from 'node:crypto';

const ACCEPT_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_HEAD_BYTES = 16 * 1024;
// Attachments travel as Base64 text inside one call; the largest one the front end may send is a
// little under 45 MB, so leave generous room above it.
export const MAX_MESSAGE_BYTES = 128 * 1024 * 1024;
// A peer that never answers our close frame is cut off after this long.
const CLOSE_WAIT_MS = 3000;

const OP_CONTINUATION = 0x0;
const OP_TEXT = 0x1;
const OP_BINARY = 0x2;
const OP_CLOSE = 0x8;
const OP_PING = 0x9;
const OP_PONG = 0xa;

const utf8 = new TextDecoder('utf-8', { fatal: true });

function httpResponse(socket, status, reason, extraHeaders, body) {
  const text = body ?? '';
  const lines = [`HTTP/1.1 ${status} ${reason}`, 'Connection: close', 'Content-Type: text/plain'];
  for (const h of extraHeaders ?? []) lines.push(h);
  lines.push(`Content-Length: ${Buffer.byteLength(text)}`);
  socket.end(`${lines.join('\r\n')}\r\n\r\n${text}`);
}

// Parses an HTTP request head (the bytes before the blank line). Returns null when it is not a
// well-formed request line followed by header lines.
function parseHead(text) {
  const lines = text.split('\r\n');
  const m = /^([A-Z]+) (\S+) HTTP\/1\.1$/.exec(lines[0]);
  if (!m) return null;
  const headers = new Map();
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon <= 0) return null;
    const name = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    // Repeated headers are joined as HTTP allows for list-valued ones.
    headers.set(name, headers.has(name) ? `${headers.get(name)}, ${value}` : value);
  }
  return { method: m[1], path: m[2], headers };
}

function hasToken(value, token) {
  return (value ?? '')
    .split(',')
    .some((t) => t.trim().toLowerCase() === token);
}

// Completes the upgrade for a request head already read from the socket; `rest` holds the bytes
// that followed the head. Calls onOpen with a WebSocket, or answers with an HTTP error and closes.
export function acceptUpgrade(socket, headText, rest, onOpen) {
  const req = parseHead(headText);
  if (!req) {
    httpResponse(socket, 400, 'Bad Request', [], 'malformed request\n');
    return;
  }
  if (req.method !== 'GET' || !hasToken(req.headers.get('upgrade'), 'websocket') ||
      !hasToken(req.headers.get('connection'), 'upgrade')) {
    httpResponse(socket, 426, 'Upgrade Required', ['Upgrade: websocket'],
                 'this host speaks WebSocket only\n');
    return;
  }
  if (req.headers.get('sec-websocket-version') !== '13') {
    httpResponse(socket, 426, 'Upgrade Required', ['Sec-WebSocket-Version: 13'],
                 'unsupported WebSocket version\n');
    return;
  }
  const key = req.headers.get('sec-websocket-key') ?? '';
  if (!/^[A-Za-z0-9+/]{22}==$/.test(key)) {
    httpResponse(socket, 400, 'Bad Request', [], 'bad Sec-WebSocket-Key\n');
    return;
  }
  const accept = createHash('sha1').update(key + ACCEPT_GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  const ws = new WebSocket(socket, req.path);
  onOpen(ws);
  if (rest.length > 0) ws.feed(rest);
}

// Collects an HTTP request head from a socket that may also turn out to be something else: each
// chunk is offered to `sniff` first (which may take the socket over and return true).
export function readHead(socket, { sniff, onHead }) {
  let buf = Buffer.alloc(0);
  const onData = (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    if (sniff && sniff(buf, detach)) return;
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) {
      if (buf.length > MAX_HEAD_BYTES) {
        detach();
        httpResponse(socket, 431, 'Request Header Fields Too Large', [], 'request head too large\n');
      }
      return;
    }
    detach();
    onHead(buf.subarray(0, end).toString('latin1'), buf.subarray(end + 4));
  };
  const onEnd = () => socket.end();
  function detach() {
    socket.off('data', onData);
    socket.off('end', onEnd);
  }
  socket.on('data', onData);
  socket.on('end', onEnd);
}

// Bytes received but not yet parsed, kept as a list of chunks so that a large frame arriving in
// many reads is joined once instead of once per read.
class ByteQueue {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }
  push(chunk) {
    if (chunk.length === 0) return;
    this.chunks.push(chunk);
    this.length += chunk.length;
  }
  // The first n bytes (n <= length) without removing them.
  peek(n) {
    if (this.chunks[0].length >= n) return this.chunks[0].subarray(0, n);
    const joined = Buffer.concat(this.chunks);
    this.chunks = [joined];
    return joined.subarray(0, n);
  }
  take(n) {
    const out = Buffer.from(this.peek(n));
    let left = n;
    while (left > 0) {
      const first = this.chunks[0];
      if (first.length <= left) {
        left -= first.length;
        this.chunks.shift();
      } else {
        this.chunks[0] = first.subarray(left);
        left = 0;
      }
    }
    this.length -= n;
    return out;
  }
}

function validCloseCode(code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

export class WebSocket {
  constructor(socket, path) {
    this.socket = socket;
    this.path = path;
    this.open = true;           // neither side has sent a close frame yet
    this.closeSent = false;
    this.closed = false;        // the TCP connection is gone
    this.queue = new ByteQueue();
    this.fragments = null;      // {opcode, parts, size} while a fragmented message is in progress
    this.onMessage = () => {};  // (data: string | Buffer, isBinary)
    this.onClose = () => {};    // (code, reason), once
    this.closeTimer = null;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.feed(chunk));
    socket.on('end', () => this.finish(1006, ''));
    socket.on('error', () => this.finish(1006, ''));
    socket.on('close', () => this.finish(1006, ''));
  }

  sendText(text) {
    this.sendFrame(OP_TEXT, Buffer.from(text, 'utf8'));
  }

  sendBinary(bytes) {
    this.sendFrame(OP_BINARY, bytes);
  }

  ping(payload = Buffer.alloc(0)) {
    this.sendFrame(OP_PING, payload);
  }

  // Starts the closing handshake; the connection ends when the peer answers (or after a while).
  close(code = 1000, reason = '') {
    if (this.closed || this.closeSent) return;
    const r = Buffer.from(reason, 'utf8').subarray(0, 123);
    const payload = Buffer.alloc(2 + r.length);
    payload.writeUInt16BE(code, 0);
    r.copy(payload, 2);
    this.sendFrame(OP_CLOSE, payload);
    this.closeSent = true;
    this.open = false;
    this.closeTimer = setTimeout(() => this.socket.destroy(), CLOSE_WAIT_MS);
    this.closeTimer.unref();
  }

  sendFrame(opcode, payload) {
    if (this.closed || this.closeSent) return;
    const len = payload.length;
    let head;
    if (len < 126) {
      head = Buffer.from([0x80 | opcode, len]);
    } else if (len < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x80 | opcode;
      head[1] = 126;
      head.writeUInt16BE(len, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x80 | opcode;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(len), 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }

  // Closes with the code and ends the stream at once, without waiting for the peer's answer:
  // for protocol violations and refused greetings. Nothing more is read.
  fail(code, reason) {
    this.queue = new ByteQueue();
    this.fragments = null;
    this.close(code, reason);
    this.socket.end();
  }

  // The connection is over for this side. After a clean closing handshake the socket is ended so
  // that the close frame is flushed first; otherwise it is dropped at once.
  finish(code, reason, clean = false) {
    if (this.closed) return;
    this.closed = true;
    this.open = false;
    if (this.closeTimer) clearTimeout(this.closeTimer);
    if (clean) {
      this.socket.end();
      setTimeout(() => this.socket.destroy(), CLOSE_WAIT_MS).unref();
    } else {
      this.socket.destroy();
    }
    this.onClose(code, reason);
  }

  feed(chunk) {
    if (this.closed) return;
    this.queue.push(chunk);
    while (!this.closed && this.parseFrame()) {
      // keep going while whole frames are buffered
    }
  }

  // Parses one frame if the queue holds all of it; returns whether it did.
  parseFrame() {
    const q = this.queue;
    if (q.length < 2) return false;
    const b = q.peek(2);
    const fin = (b[0] & 0x80) !== 0;
    const rsv = b[0] & 0x70;
    const opcode = b[0] & 0x0f;
    const masked = (b[1] & 0x80) !== 0;
    let len = b[1] & 0x7f;
    let headLen = 2;
    if (len === 126) {
      if (q.length < 4) return false;
      len = q.peek(4).readUInt16BE(2);
      headLen = 4;
    } else if (len === 127) {
      if (q.length < 10) return false;
      const big = q.peek(10).readBigUInt64BE(2);
      if (big > BigInt(MAX_MESSAGE_BYTES)) {
        this.fail(1009, 'message too big');
        return false;
      }
      len = Number(big);
      headLen = 10;
    }
    if (rsv !== 0) {
      this.fail(1002, 'reserved bits set');
      return false;
    }
    if (!masked) {
      this.fail(1002, 'client frames must be masked');
      return false;
    }
    const control = opcode >= 0x8;
    if (control && (!fin || len > 125)) {
      this.fail(1002, 'bad control frame');
      return false;
    }
    if (![OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG].includes(opcode)) {
      this.fail(1002, 'unknown opcode');
      return false;
    }
    if (!control) {
      if (opcode === OP_CONTINUATION && !this.fragments) {
        this.fail(1002, 'continuation without a message');
        return false;
      }
      if (opcode !== OP_CONTINUATION && this.fragments) {
        this.fail(1002, 'new message inside a fragmented one');
        return false;
      }
      const sofar = this.fragments ? this.fragments.size : 0;
      if (sofar + len > MAX_MESSAGE_BYTES) {
        this.fail(1009, 'message too big');
        return false;
      }
    }
    if (q.length < headLen + 4 + len) return false;
    q.take(headLen);
    const mask = q.take(4);
    const payload = len > 0 ? q.take(len) : Buffer.alloc(0);
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    this.handleFrame(fin, opcode, payload);
    return true;
  }

  handleFrame(fin, opcode, payload) {
    switch (opcode) {
      case OP_PING:
        if (this.open) this.sendFrame(OP_PONG, payload);
        return;
      case OP_PONG:
        return;
      case OP_CLOSE:
        this.handleClose(payload);
        return;
      default:
        break;
    }
    if (!this.open) return;  // data after our close frame is discarded
    if (opcode !== OP_CONTINUATION) this.fragments = { opcode, parts: [], size: 0 };
    this.fragments.parts.push(payload);
    this.fragments.size += payload.length;
    if (!fin) return;
    const { opcode: kind, parts } = this.fragments;
    this.fragments = null;
    const data = parts.length === 1 ? parts[0] : Buffer.concat(parts);
    if (kind === OP_TEXT) {
      let text;
      try {
        text = utf8.decode(data);
      } catch {
        this.fail(1007, 'invalid UTF-8 in a text message');
        return;
      }
      this.onMessage(text, false);
    } else {
      this.onMessage(data, true);
    }
  }

  handleClose(payload) {
    let code = 1005;
    let reason = '';
    if (payload.length === 1) {
      this.fail(1002, 'bad close frame');
      return;
    }
    if (payload.length >= 2) {
      code = payload.readUInt16BE(0);
      try {
        reason = utf8.decode(payload.subarray(2));
      } catch {
        this.fail(1007, 'invalid UTF-8 in a close reason');
        return;
      }
      if (!validCloseCode(code)) {
        this.fail(1002, 'bad close code');
        return;
      }
    }
    if (!this.closeSent) {
      // Answer with the peer's code, as the closing handshake asks.
      const answer = Buffer.alloc(code === 1005 ? 0 : 2);
      if (code !== 1005) answer.writeUInt16BE(code, 0);
      this.sendFrame(OP_CLOSE, answer);
      this.closeSent = true;
    }
    this.open = false;
    this.finish(code, reason, true);
  }
}
