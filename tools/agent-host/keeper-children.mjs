// The client side of the keeper's children service (children.sock in the keeper's data folder):
// one control connection for requests and the keeper's events, and one attach connection per
// child stream carrying its raw output out and its input in. Used by children.mjs when the host
// runs under a keeper, so terminals and command runs live in the keeper and outlive this host.
// Runs on the host's event loop.

import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const PROTOCOL = 1;

// The socket of the keeper this host runs under, or null when it runs without one.
export function keeperChildrenSocket(env = process.env) {
  if (env.QV_KEEPER !== '1' || !env.QV_DATA_DIR) return null;
  const sock = path.join(env.QV_DATA_DIR, 'children.sock');
  try {
    return fs.statSync(sock).isSocket() ? sock : null;
  } catch {
    return null;
  }
}

// Splits a byte stream into lines; gives the rest after the first line through `rest`.
function firstLine(socket, onLine) {
  let buf = Buffer.alloc(0);
  const onData = (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    const nl = buf.indexOf(10);
    if (nl < 0) return;
    socket.off('data', onData);
    onLine(buf.subarray(0, nl).toString('utf8'), buf.subarray(nl + 1));
  };
  socket.on('data', onData);
}

export class KeeperChildren {
  constructor(sockPath, { onExit, onStop, onLost }) {
    this.sockPath = sockPath;
    this.onExit = onExit;
    this.onStop = onStop;
    this.onLost = onLost;
    this.nextRid = 1;
    this.pending = new Map();
    this.ready = this.connect();
  }

  connect() {
    return new Promise((resolve, reject) => {
      const s = net.createConnection(this.sockPath);
      this.control = s;
      let greeted = false;
      let buf = '';
      s.setEncoding('utf8');
      s.on('error', (e) => {
        if (!greeted) reject(e);
      });
      s.on('close', () => {
        for (const p of this.pending.values()) p.reject(new Error('the keeper closed the children connection'));
        this.pending.clear();
        if (greeted && !this.closing) this.onLost?.();
      });
      s.on('connect', () => s.write(`${JSON.stringify({ protocol: PROTOCOL, op: 'hello' })}\n`));
      s.on('data', (chunk) => {
        buf += chunk;
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          let msg;
          try {
            msg = JSON.parse(line);
          } catch {
            continue;
          }
          if (!greeted) {
            if (!msg.ok) {
              reject(new Error(msg.error ?? 'the keeper refused the children connection'));
              s.destroy();
              return;
            }
            greeted = true;
            resolve(msg);
          } else if (msg.event === 'exit') {
            this.onExit?.(msg.id, msg.code ?? null, msg.signal ?? null);
          } else if (msg.event === 'stop') {
            this.onStop?.();
          } else if (msg.rid !== undefined && this.pending.has(msg.rid)) {
            const p = this.pending.get(msg.rid);
            this.pending.delete(msg.rid);
            if (msg.ok) p.resolve(msg);
            else p.reject(new Error(msg.error));
          }
        }
      });
    });
  }

  // Ends the control connection once what was written to it has gone.
  close() {
    this.closing = true;
    this.control?.end();
  }

  async request(op, fields = {}) {
    await this.ready;
    // Writing after the end would reset the connection before the keeper saw it closed.
    if (this.closing) throw new Error('the children connection is closed');
    const rid = this.nextRid++;
    return new Promise((resolve, reject) => {
      this.pending.set(rid, { resolve, reject });
      this.control.write(`${JSON.stringify({ ...fields, op, rid })}\n`);
    });
  }

  // Reads the child's output from the oldest byte the keeper holds: onData with each chunk, onEnd
  // once the stream has ended (or the reader was replaced). Resolves to the stream, whose write()
  // sends input to the child.
  attach(childId, { onData, onEnd }) {
    return new Promise((resolve, reject) => {
      const s = net.createConnection(this.sockPath);
      let attached = false;
      s.on('error', (e) => {
        if (!attached) reject(e);
      });
      s.on('close', () => {
        if (attached) onEnd();
      });
      s.on('connect', () => s.write(`${JSON.stringify({ protocol: PROTOCOL, op: 'attach', id: childId, stream: 'out' })}\n`));
      firstLine(s, (line, rest) => {
        let reply;
        try {
          reply = JSON.parse(line);
        } catch {
          reply = { ok: false, error: 'the keeper answered the attach with something that is not JSON' };
        }
        if (!reply.ok) {
          s.destroy();
          reject(new Error(reply.error));
          return;
        }
        attached = true;
        if (rest.length) onData(rest);
        s.on('data', onData);
        // Pausing stops reading the attach stream; the keeper then stops reading the child's
        // pseudo-terminal, and the child waits on its own writes.
        resolve({ child: reply.child, write: (text) => s.write(text), close: () => s.destroy(), pause: () => s.pause(), resume: () => s.resume() });
      });
    });
  }
}
