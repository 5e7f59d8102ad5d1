// The one WebSocket connection of a window to the agent host: greeting, calls with their time-outs and
// limits, the ordered event stream with its cursor, terminal output, and reconnection with back-off.
// Runs on the page's single event loop; every socket callback checks that its socket is still current.
import { PROTOCOL_VERSION, readHostFrame, type HelloFrame, type HelloOkFrame, type TermAckFrame } from "../protocol/frames";
import { DrawnOutput, type OutputHold } from "./drawnOutput";
import type { HostEvent } from "../protocol/events";
import { LONG_METHODS, methodEntry, type MethodName, type MethodParams, type MethodResult } from "../protocol/methods";
import { readLenient } from "./lenient";
import { HostCallError, MAX_PENDING_CALLS, MAX_QUEUED_BYTES, clientErrors, errorMessage } from "./hostCallError";
import { realTimers, type TimerHandle, type Timers } from "./timers";

export type ConnectionChange = "connecting" | "connected" | "disconnected" | "resync_required";

export interface TerminalOutput {
  terminalId: string;
  data: string;
  /** Where `data` starts in the terminal's output, when the host tells it. */
  offset?: number;
}
export interface TerminalExit {
  terminalId: string;
  exitCode: number | null;
}

/** The part of a WebSocket the client uses; the browser's WebSocket and the `ws` package both fit. */
export interface SocketLike {
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(text: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

export interface HostClientTimings {
  handshakeMs: number;
  reconnectBaseMs: number;
  reconnectMaxMs: number;
  callTimeoutMs: number;
  longCallTimeoutMs: number;
  appInvokeTimeoutMs: number;
}

export const defaultHostClientTimings: HostClientTimings = {
  handshakeMs: 10_000,
  reconnectBaseMs: 200,
  reconnectMaxMs: 5_000,
  callTimeoutMs: 30_000,
  longCallTimeoutMs: 180_000,
  appInvokeTimeoutMs: 900_000,
};

export interface HostClientOptions {
  url: string;
  token: string;
  socketFactory?: SocketFactory;
  timers?: Timers;
  timings?: Partial<HostClientTimings>;
  log?: (message: string, error: unknown) => void;
  /** Longest incoming frame accepted, in UTF-16 code units. */
  maxFrameChars?: number;
}

/**
 * Incoming frames longer than this are refused unread: the largest legitimate answer is a page of
 * stored messages with a few Base64 images, far below it.
 */
export const MAX_INCOMING_FRAME_CHARS = 268_435_456;
/**
 * An event this far past the cursor cannot follow from the stream the client was in; believing it
 * would silence every later event, so the client starts over with a fresh greeting instead.
 */
export const MAX_EVENT_SEQ_GAP = 10_000_000;
// Reads the id of an answer from the start of a frame that is too large to parse.
const RES_ID_AT_START = /^\s*\{\s*"kind"\s*:\s*"res"\s*,\s*"id"\s*:\s*"([^"\\]{1,64})"/;

interface PendingCall {
  method: string;
  resolve: (value: unknown) => void;
  reject: (error: HostCallError) => void;
  timer: TimerHandle;
  frame: string | null;
  bytes: number;
}

const utf8 = new TextEncoder();
const longMethods = new Set<string>(LONG_METHODS);

function defaultSocketFactory(url: string): SocketLike {
  const Ctor = (globalThis as { WebSocket?: new (url: string) => SocketLike }).WebSocket;
  if (!Ctor) throw new Error("This environment has no WebSocket");
  return new Ctor(url);
}

export class HostClient {
  private url: string;
  private token: string;
  private readonly socketFactory: SocketFactory;
  private readonly timers: Timers;
  private readonly timings: HostClientTimings;
  private readonly log: (message: string, error: unknown) => void;
  private readonly maxFrameChars: number;

  private socket: SocketLike | null = null;
  private readonly pending = new Map<string, PendingCall>();
  private queuedBytes = 0;
  private readonly eventSubscribers = new Set<(event: HostEvent) => void>();
  private readonly outputSubscribers = new Set<(output: TerminalOutput) => void>();
  private readonly exitSubscribers = new Set<(exit: TerminalExit) => void>();
  private readonly connectionSubscribers = new Set<(change: ConnectionChange) => void>();
  private nextId = 1;
  private lastSeq = 0;
  private epoch = "";
  private cursorValid = false;
  private greeted = false;
  private ready = false;
  private attempt = 0;
  private closed = false;
  private reconnectTimer: TimerHandle | null = null;
  private handshakeTimer: TimerHandle | null = null;
  private readonly drawn = new DrawnOutput((terminalId, chars) => this.sendAck(terminalId, chars));

  constructor(options: HostClientOptions) {
    this.url = options.url;
    this.token = options.token;
    this.socketFactory = options.socketFactory ?? defaultSocketFactory;
    this.timers = options.timers ?? realTimers;
    this.timings = { ...defaultHostClientTimings, ...options.timings };
    this.log = options.log ?? ((message, error) => console.error(message, error));
    this.maxFrameChars = options.maxFrameChars ?? MAX_INCOMING_FRAME_CHARS;
  }

  /** The event cursor, for diagnostics and tests. */
  get cursor(): { lastSeq: number; epoch: string; valid: boolean } {
    return { lastSeq: this.lastSeq, epoch: this.epoch, valid: this.cursorValid };
  }

  get isReady(): boolean {
    return this.ready;
  }

  get endpoint(): { url: string; token: string } {
    return { url: this.url, token: this.token };
  }

  get queued(): { calls: number; bytes: number } {
    let calls = 0;
    for (const call of this.pending.values()) if (call.frame !== null) calls += 1;
    return { calls, bytes: this.queuedBytes };
  }

  connect(): void {
    if (this.closed || this.socket) return;
    this.cancelTimers();
    this.ready = false;
    this.tell(this.connectionSubscribers, "connecting");
    let socket: SocketLike;
    try {
      socket = this.socketFactory(this.url);
    } catch (error) {
      this.log("Could not open a socket to the host", error);
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    this.handshakeTimer = this.timers.setTimeout(() => {
      if (this.socket === socket) this.lose(socket);
    }, this.timings.handshakeMs);
    socket.onopen = () => {
      if (this.socket !== socket) return;
      const hello: HelloFrame = { kind: "hello", token: this.token, protocolVersion: PROTOCOL_VERSION };
      if (this.cursorValid) {
        hello.afterSeq = this.lastSeq;
        if (this.epoch !== "") hello.streamEpoch = this.epoch;
      }
      hello.termAck = true;
      this.sendText(socket, JSON.stringify(hello));
    };
    socket.onmessage = (message) => {
      if (this.socket !== socket) return;
      if (typeof message.data === "string") this.handleText(message.data);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.lose(socket);
    };
    socket.onerror = () => {};
  }

  call<M extends MethodName>(method: M, params: MethodParams<M>): Promise<MethodResult<M>>;
  call(method: string, params: unknown): Promise<unknown>;
  call(method: string, params: unknown): Promise<unknown> {
    if (this.closed) return Promise.reject(clientErrors.closed());
    const id = String(this.nextId++);
    let frame: string;
    try {
      frame = JSON.stringify({ kind: "rpc", id, method, params });
    } catch (error) {
      return Promise.reject(clientErrors.unwritable(method, errorMessage(error)));
    }
    if (this.pending.size >= MAX_PENDING_CALLS) return Promise.reject(clientErrors.tooManyPending());
    const bytes = this.ready ? 0 : utf8.encode(frame).length;
    if (this.queuedBytes + bytes > MAX_QUEUED_BYTES) return Promise.reject(clientErrors.tooManyBytes());
    return new Promise((resolve, reject) => {
      const timer = this.timers.setTimeout(() => {
        if (this.take(id)) reject(clientErrors.timeout(method));
      }, this.timeoutFor(method));
      const call: PendingCall = { method, resolve, reject, timer, frame: null, bytes: 0 };
      this.pending.set(id, call);
      if (this.ready && this.socket) {
        this.sendText(this.socket, frame);
      } else {
        call.frame = frame;
        call.bytes = bytes;
        this.queuedBytes += bytes;
      }
    });
  }

  onEvent(handler: (event: HostEvent) => void): () => void {
    return this.subscribe(this.eventSubscribers, handler);
  }
  onTerminalOutput(handler: (output: TerminalOutput) => void): () => void {
    return this.subscribe(this.outputSubscribers, handler);
  }
  /**
   * A view that draws the terminal's output takes a hold on it and reports what it drew; the host
   * holds the terminal's output at its source while the view is far behind.
   */
  holdTerminalOutput(terminalId: string): OutputHold {
    return this.drawn.hold(terminalId);
  }
  onTerminalExit(handler: (exit: TerminalExit) => void): () => void {
    return this.subscribe(this.exitSubscribers, handler);
  }
  onConnectionChange(handler: (change: ConnectionChange) => void): () => void {
    return this.subscribe(this.connectionSubscribers, handler);
  }

  updateEndpoint(url: string, token: string): void {
    if (url === this.url && token === this.token) return;
    this.url = url;
    this.token = token;
    this.attempt = 0;
    this.lastSeq = 0;
    this.epoch = "";
    this.cursorValid = false;
    this.ready = false;
    this.cancelTimers();
    this.dropSocket();
    this.failSent(clientErrors.hostRestarted);
    this.connect();
  }

  close(): void {
    this.closed = true;
    this.ready = false;
    this.cancelTimers();
    this.dropSocket();
    for (const id of [...this.pending.keys()]) {
      const call = this.take(id);
      call?.reject(clientErrors.closed());
    }
  }

  private timeoutFor(method: string): number {
    if (method === "apps.invoke") return this.timings.appInvokeTimeoutMs;
    if (longMethods.has(method)) return this.timings.longCallTimeoutMs;
    return this.timings.callTimeoutMs;
  }

  private subscribe<T>(set: Set<(value: T) => void>, handler: (value: T) => void): () => void {
    // A wrapper per subscription, so the same handler added twice is two subscribers.
    const entry = (value: T) => handler(value);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  private tell<T>(set: Set<(value: T) => void>, value: T): void {
    for (const subscriber of [...set]) {
      try {
        subscriber(value);
      } catch (error) {
        this.log("A subscriber of the host connection threw", error);
      }
    }
  }

  private sendText(socket: SocketLike, text: string): void {
    try {
      socket.send(text);
    } catch (error) {
      // A socket that cannot send is about to close; its close is the loss.
      this.log("Could not send to the host", error);
    }
  }

  private sendAck(terminalId: string, chars: number): void {
    if (!this.ready || !this.socket) return;
    const ack: TermAckFrame = { kind: "term_ack", terminalId, chars };
    this.sendText(this.socket, JSON.stringify(ack));
  }

  private take(id: string): PendingCall | undefined {
    const call = this.pending.get(id);
    if (!call) return undefined;
    this.pending.delete(id);
    this.timers.clearTimeout(call.timer);
    if (call.frame !== null) this.queuedBytes -= call.bytes;
    return call;
  }

  private failSent(makeError: () => HostCallError): void {
    for (const [id, call] of [...this.pending]) {
      if (call.frame !== null) continue;
      this.take(id);
      call.reject(makeError());
    }
  }

  private cancelTimers(): void {
    if (this.reconnectTimer !== null) this.timers.clearTimeout(this.reconnectTimer);
    if (this.handshakeTimer !== null) this.timers.clearTimeout(this.handshakeTimer);
    this.reconnectTimer = null;
    this.handshakeTimer = null;
  }

  private dropSocket(): void {
    const socket = this.socket;
    this.socket = null;
    if (!socket) return;
    socket.onopen = null;
    socket.onmessage = null;
    socket.onclose = null;
    // Not null: the `ws` package reports a socket closed before it opened as an error, and throws it
    // where nobody listens.
    socket.onerror = () => {};
    try {
      socket.close();
    } catch {
      // Closing a socket that never opened may throw; it is gone either way.
    }
  }

  private lose(socket: SocketLike): void {
    if (this.socket !== socket) return;
    this.dropSocket();
    this.ready = false;
    this.cancelTimers();
    if (this.closed) return;
    this.failSent(clientErrors.connectionLost);
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    const delay = Math.min(this.timings.reconnectMaxMs, this.timings.reconnectBaseMs * 2 ** this.attempt);
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, delay);
    this.attempt += 1;
    this.tell(this.connectionSubscribers, "disconnected");
  }

  private handleText(text: string): void {
    if (text.length > this.maxFrameChars) {
      this.refuseOversized(text);
      return;
    }
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      return;
    }
    const parsed = readHostFrame(value);
    if (!parsed.success) {
      this.salvage(value);
      return;
    }
    const frame = parsed.data;
    if (frame.kind === "hello_ok") {
      if (!this.ready) this.greet(frame);
      return;
    }
    if (!this.ready) return;
    switch (frame.kind) {
      case "event":
        if (frame.seq <= this.lastSeq) return;
        if (frame.seq - this.lastSeq > MAX_EVENT_SEQ_GAP) {
          this.restartStream(frame.seq);
          return;
        }
        this.lastSeq = frame.seq;
        this.tell(this.eventSubscribers, frame.event);
        return;
      case "term":
        // Counted before the views see it: what they draw of it is reported against this.
        this.drawn.received(frame.terminalId, frame.data.length);
        this.tell(this.outputSubscribers, { terminalId: frame.terminalId, data: frame.data, ...(frame.offset !== undefined ? { offset: frame.offset } : {}) });
        return;
      case "term_exit":
        this.tell(this.exitSubscribers, { terminalId: frame.terminalId, exitCode: frame.exitCode });
        return;
      case "res": {
        const call = this.take(frame.id);
        if (!call) return;
        if (!frame.ok) {
          call.reject(new HostCallError(frame.error.code, frame.error.message, frame.error.retryable));
          return;
        }
        let result: unknown;
        try {
          const entry = methodEntry(call.method);
          if (!entry) throw new Error(`${call.method} is not a method of the host`);
          result = readLenient(entry.result, frame.result);
        } catch (error) {
          call.reject(clientErrors.unreadable(call.method, errorMessage(error)));
          return;
        }
        call.resolve(result);
        return;
      }
    }
  }

  private refuseOversized(text: string): void {
    this.log(`Refused a frame from the host: too large (${text.length} characters, at most ${this.maxFrameChars})`, null);
    if (!this.ready) return;
    const id = RES_ID_AT_START.exec(text.slice(0, 200))?.[1];
    const call = id === undefined ? undefined : this.take(id);
    call?.reject(clientErrors.tooLarge(call.method));
  }

  /** Forgets the cursor and reconnects, so the next greeting starts a resync from the host's own count. */
  private restartStream(seq: number): void {
    this.log(`Event ${seq} is far ahead of the stream's ${this.lastSeq}; reconnecting to resynchronise`, null);
    this.cursorValid = false;
    this.epoch = "";
    if (this.socket) this.lose(this.socket);
  }

  private salvage(value: unknown): void {
    if (!this.ready || value === null || typeof value !== "object" || Array.isArray(value)) return;
    const frame = value as { kind?: unknown; id?: unknown; error?: unknown };
    if (frame.kind !== "res" || typeof frame.id !== "string") return;
    const call = this.take(frame.id);
    if (!call) return;
    const error = frame.error;
    const message = error !== null && typeof error === "object" ? (error as { message?: unknown }).message : undefined;
    call.reject(clientErrors.malformed(message));
  }

  private greet(frame: HelloOkFrame): void {
    if (this.handshakeTimer !== null) this.timers.clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    const hadCursor = this.cursorValid;
    const epochAgrees = frame.streamEpoch === undefined || this.epoch === "" || frame.streamEpoch === this.epoch;
    const cursorKept = hadCursor && epochAgrees && frame.currentSeq >= this.lastSeq;
    const wasGreeted = this.greeted;
    this.greeted = true;
    this.drawn.restart();
    this.cursorValid = true;
    this.ready = true;
    this.attempt = 0;
    this.epoch = frame.streamEpoch ?? "";
    let resync: boolean;
    if (hadCursor) {
      resync = frame.resyncRequired || !cursorKept;
      if (resync) this.lastSeq = frame.currentSeq;
    } else {
      this.lastSeq = frame.currentSeq;
      resync = wasGreeted;
    }
    this.flush();
    this.tell(this.connectionSubscribers, "connected");
    if (resync) this.tell(this.connectionSubscribers, "resync_required");
  }

  private flush(): void {
    const socket = this.socket;
    if (!socket) return;
    for (const call of this.pending.values()) {
      if (call.frame === null) continue;
      const frame = call.frame;
      call.frame = null;
      this.queuedBytes -= call.bytes;
      call.bytes = 0;
      this.sendText(socket, frame);
    }
  }
}
