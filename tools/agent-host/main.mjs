// Stand-in agent host for development and tests. It honours the host contract that the keeper and
// the window program rely on -- command line, QV_ environment, the ready line and reports on
// standard output, the drain and activate lines on standard input, and the WebSocket greeting and
// calls -- and nothing of a real host's inner working. STANDIN_ knobs script its behaviour for
// tests (README.md). Besides the contract it keeps a small world (projects, sessions, stored
// messages) in memory and in the --db file, runs scripted agent turns, terminals and command runs
// as real child processes, and offers test controls behind a token of their own. Node.js 22 with
// the `ws` package; the build (build.mjs) bundles it into one main.mjs that runs from a bare folder.
//
// Standard output carries only what the supervisor reads (the ready line, reports, the standby
// check, and whatever a knob asks for); the stand-in's own diagnostics go to standard error.

import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

import { WebSocketServer } from 'ws';

import { buildForHello, parseArgs, readKnobs } from './options.mjs';
import { EventStream, HostConnection } from './connection.mjs';
import { createMethods } from './methods.mjs';
import { createControls, CallGates } from './controls.mjs';
import { registerSessionViewControls } from './methods-session-views.mjs';
import { Store, StoreError } from './store.mjs';
import { Children } from './children.mjs';
import { createChecker } from './checks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const RAW_ECHO_PREAMBLE = Buffer.from('STANDIN-RAW-ECHO\n');
// Attachments travel as Base64 text inside one call; the largest one the front end may send is a
// little under 45 MB, so leave generous room above it.
const MAX_MESSAGE_BYTES = 128 * 1024 * 1024;
const CONTROL_PATH = '/__control';
const DEFAULT_DRAIN_MS = 10000;
const EXIT_FLUSH_MS = 1000;

// Blocking whole writes straight to the descriptor, so lines leave in order and before an exit.
const sleepCell = new Int32Array(new SharedArrayBuffer(4));
function writeAll(fd, text) {
  const buf = Buffer.from(text, 'utf8');
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(fd, buf, off);
    } catch (e) {
      if (e.code === 'EAGAIN') {
        Atomics.wait(sleepCell, 0, 0, 5);
        continue;
      }
      return;  // EPIPE and the like: nobody is listening any more
    }
  }
}
const writeStdout = (text) => writeAll(1, text);
const log = (msg) => writeAll(2, `[standin] ${msg}\n`);

function readBundleInfo() {
  try {
    return JSON.parse(fs.readFileSync(path.join(here, 'bundle-info.json'), 'utf8'));
  } catch {
    return null;
  }
}

const opts = parseArgs(process.argv.slice(2));
const { knobs, warnings } = readKnobs(process.env);
for (const w of [...opts.warnings, ...warnings]) log(w);

// Declared before the host record: building it starts the children service, whose standby check
// reads host.info() at once.
let server = null;
let port = null;
let activated = false;
let exiting = false;
const sockets = new Set();
const webSockets = new Set();

const envToken = process.env.QV_HOST_TOKEN;
const gates = new CallGates();
let nextConnection = 0;
let forceResync = false;
const host = {
  token: envToken ? envToken : randomBytes(16).toString('hex'),
  // Test controls answer only a connection greeted on the control path with this token; without
  // the variable there is no control channel at all.
  controlToken: process.env.STANDIN_CONTROL_TOKEN || null,
  legacyControl: knobs.control,
  build: buildForHello(process.env.QV_HOST_SOURCE, readBundleInfo()),
  stream: new EventStream(),
  knobs,
  opts,
  env: process.env,
  log,
  calls: new Set(),
  draining: false,
  onCallSettled: null,
  writeStdout,
  exit: (code) => finish(code),
  gates,
  beforeCall: (method) => gates.before(method),
  afterCall: (method) => gates.after(method),
  nextConnectionId: () => ++nextConnection,
  takeForcedResync: () => {
    const f = forceResync;
    forceResync = false;
    return f;
  },
  forceResyncNextHello: () => {
    forceResync = true;
  },
  // What clients sent (kind, ids, method names, cursors; never parameters), kept only while a
  // control channel exists, for tests that check what reached the host.
  received: [],
  record: (conn, entry) => {
    if (!host.controlToken && !host.legacyControl) return;
    if (conn.controlPath) return;
    host.received.push({ conn: conn.id, ...entry });
    if (host.received.length > 100000) host.received.splice(0, 50000);
  },
  connections: () => [...webSockets],
  info: () => ({
    argv: process.argv.slice(2),
    pid: process.pid,
    ppid: process.ppid,
    cwd: process.cwd(),
    port,
    standby: opts.standby,
    db: opts.db,
    watchParent: opts.watchParent,
    env: Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('QV_'))),
  }),
};
host.check = createChecker(log);
host.store = new Store(opts.db, log);
host.children = new Children(host);
host.methods = createMethods(host);
host.controls = createControls(host);
registerSessionViewControls(host.controls, host);


// Ends the process: closes every connection (a going-away close for WebSockets), waits briefly for
// the bytes to leave, prints the exit texts of the knobs and exits.
async function finish(code) {
  if (exiting) return;
  exiting = true;
  if (server) server.close();
  host.children.stopAll();
  host.store.saveNow();
  for (const c of webSockets) c.ws.close(1001, 'host going away');
  for (const s of sockets) s.end();
  await new Promise((resolve) => {
    const pending = [...sockets].filter((s) => !s.writableFinished && !s.destroyed);
    if (pending.length === 0) return resolve();
    let left = pending.length;
    const timer = setTimeout(resolve, EXIT_FLUSH_MS);
    for (const s of pending) {
      const done = () => {
        if (--left === 0) {
          clearTimeout(timer);
          resolve();
        }
      };
      s.once('finish', done);
      s.once('close', done);
    }
  });
  if (knobs.stderrAtExit !== null) writeAll(2, knobs.stderrAtExit);
  if (knobs.stdoutAtExit !== null) writeStdout(knobs.stdoutAtExit);
  process.exit(code);
}

// Plain HTTP requests are told to upgrade; WebSockets on any path but the control path speak to
// clients, the control path to tests (only when a control token is set).
const httpServer = http.createServer((req, res) => {
  res.writeHead(426, { 'Content-Type': 'text/plain', Upgrade: 'websocket', Connection: 'close' });
  res.end('This is a WebSocket endpoint.\n');
});
const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false });
httpServer.on('upgrade', (req, socket, head) => {
  const controlPath = (req.url ?? '').split('?')[0] === CONTROL_PATH;
  if (controlPath && !host.controlToken) {
    socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const conn = new HostConnection(ws, host, { controlPath });
    webSockets.add(conn);
    ws.on('close', () => webSockets.delete(conn));
  });
});
httpServer.on('clientError', (err, socket) => {
  if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
});

function onConnection(socket) {
  if (exiting) {
    socket.destroy();
    return;
  }
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => {});
  if (!knobs.rawEcho) {
    httpServer.emit('connection', socket);
    return;
  }
  // With STANDIN_RAW_ECHO, a connection that opens with the preamble line is echoed byte for byte
  // (half-close included) instead of speaking HTTP: relay tests compare streams with it.
  let head = Buffer.alloc(0);
  const sniff = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const n = Math.min(head.length, RAW_ECHO_PREAMBLE.length);
    if (!head.subarray(0, n).equals(RAW_ECHO_PREAMBLE.subarray(0, n))) {
      socket.off('data', sniff);
      socket.off('end', endEarly);
      socket.pause();
      socket.unshift(head);
      httpServer.emit('connection', socket);
      socket.resume();
      return;
    }
    if (head.length < RAW_ECHO_PREAMBLE.length) return;
    socket.off('data', sniff);
    socket.off('end', endEarly);
    const echo = (data) => {
      if (!socket.write(data)) {
        socket.pause();
        socket.once('drain', () => socket.resume());
      }
    };
    socket.on('data', echo);
    socket.on('end', () => socket.end());
    const rest = head.subarray(RAW_ECHO_PREAMBLE.length);
    if (rest.length > 0) echo(rest);
  };
  const endEarly = () => socket.end();
  socket.on('data', sniff);
  socket.on('end', endEarly);
}

function printReady() {
  if (exiting) return;
  if (!knobs.noReady) {
    const line = knobs.readyLine !== null ? knobs.readyLine
               : JSON.stringify({ ready: true, port, token: host.token });
    writeStdout(`${line}\n`);
  }
  if (knobs.stdoutAfterReady !== null) writeStdout(knobs.stdoutAfterReady);
}

// Listens on the loopback interface and announces itself.
function goLive() {
  try {
    host.store.load();
  } catch (e) {
    if (!(e instanceof StoreError)) throw e;
    writeStdout(`${e.message}\n`);
    log(e.message);
    finish(1);
    return;
  }
  server = net.createServer({ allowHalfOpen: true }, onConnection);
  server.on('error', (e) => {
    log(`cannot listen on 127.0.0.1:${opts.port}: ${e.message}`);
    finish(1);
  });
  server.listen(opts.port, '127.0.0.1', () => {
    port = server.address().port;
    log(`listening on 127.0.0.1:${port}`);
    if (knobs.readyDelayMs) setTimeout(printReady, knobs.readyDelayMs);
    else printReady();
  });
}

// Drain: refuse new calls, let calls in progress finish for up to timeoutMs, report the ones cut
// and exit.
async function drain(timeoutMs) {
  if (knobs.ignoreDrain) {
    log('ignoring drain (STANDIN_IGNORE_DRAIN)');
    return;
  }
  if (host.draining || exiting) return;
  host.draining = true;
  if (server) server.close();
  log(`draining, up to ${timeoutMs} ms`);
  await new Promise((resolve) => {
    if (host.calls.size === 0) return resolve();
    const timer = setTimeout(resolve, timeoutMs);
    host.onCallSettled = () => {
      if (host.calls.size === 0) {
        clearTimeout(timer);
        resolve();
      }
    };
  });
  host.onCallSettled = null;
  const cut = [];
  for (const call of host.calls) {
    call.cut = true;
    cut.push(call.method);
  }
  const report = knobs.drainReport !== null ? JSON.parse(knobs.drainReport) : { cut };
  writeStdout(`${JSON.stringify({ drained: report })}\n`);
  finish(0);
}

function activate() {
  if (!opts.standby) {
    log('ignoring activate: not started as a standby host');
    return;
  }
  if (activated || exiting) return;
  activated = true;
  if (knobs.activateExitCode !== null) {
    log(`exiting on activate with code ${knobs.activateExitCode} (STANDIN_ACTIVATE_EXIT_CODE)`);
    finish(knobs.activateExitCode);
    return;
  }
  goLive();
}

function onControlLine(line) {
  if (line.trim() === '') return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    log(`ignoring control line that is not JSON: ${JSON.stringify(line)}`);
    return;
  }
  if (msg?.op === 'drain') {
    const t = msg.timeoutMs;
    drain(Number.isSafeInteger(t) && t >= 0 ? t : DEFAULT_DRAIN_MS);
  } else if (msg?.op === 'activate') {
    activate();
  } else {
    log(`ignoring control line: ${line}`);
  }
}

// Standard input carries the control lines. With --watch-parent the host ends when its parent
// goes: the end of standard input when it is a pipe or socket (the parent's end closes when the
// parent dies, and a keeper that hands itself over passes that end on, so the host outlives the
// hand-over), otherwise a change of parent process.
function watchStdin() {
  let stdinIsPipe = false;
  try {
    const st = fs.fstatSync(0);
    stdinIsPipe = st.isFIFO() || st.isSocket();
  } catch {
    stdinIsPipe = false;
  }
  if (opts.watchParent && !stdinIsPipe) {
    const parent = process.ppid;
    setInterval(() => {
      if (process.ppid !== parent) {
        log('parent process gone; exiting');
        finish(0);
      }
    }, 200);
  }
  if (!stdinIsPipe) return;
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).replace(/\r$/, '');
      pending = pending.slice(nl + 1);
      onControlLine(line);
    }
  });
  process.stdin.on('end', () => {
    if (pending !== '') onControlLine(pending);
    pending = '';
    if (opts.watchParent) {
      log('standard input closed; exiting');
      finish(0);
    } else {
      log('standard input closed');
    }
  });
  process.stdin.on('error', () => {});
}

function main() {
  if (knobs.floodLines) {
    const lines = [];
    for (let i = 1; i <= knobs.floodLines; i++) lines.push(`standin flood line ${i}\n`);
    writeStdout(lines.join(''));
  }
  if (knobs.stdoutBeforeReady !== null) writeStdout(knobs.stdoutBeforeReady);
  if (knobs.exitCode !== null && knobs.exitAfterMs === null) {
    finish(knobs.exitCode);
    return;
  }
  if (knobs.exitAfterMs !== null) {
    setTimeout(() => finish(knobs.exitCode ?? 0), knobs.exitAfterMs);
  }
  process.on('SIGTERM', () => {
    if (knobs.ignoreSigterm) {
      log('ignoring SIGTERM (STANDIN_IGNORE_SIGTERM)');
      return;
    }
    log('SIGTERM; exiting');
    finish(0);
  });
  process.on('SIGINT', () => finish(0));
  watchStdin();
  if (opts.standby) {
    const line = knobs.standbyLine !== null ? knobs.standbyLine : JSON.stringify({ standby: true });
    writeStdout(`${line}\n`);
    log('standby; waiting for activate');
  } else {
    goLive();
  }
}

main();
