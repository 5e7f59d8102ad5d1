// The host side of the MCP Apps protocol for one app frame: JSON-RPC 2.0 over postMessage with the
// frame's own window and nothing else. Messages from any other window, from another origin, of the
// wrong shape, too large or too many never reach a handler; a request among them is still answered
// with a refusal, so the app's promises settle. Size is measured on the message as it came, before
// any copy of it is made. Requests reach only the fixed table of handlers below: a frame has no path
// to the desktop bridge or a window command. Runs on the page's loop.

/** What the app may ask the host for. Each answers a result or throws an error text for the app. */
export interface AppRequestHandlers {
  initialize(params: Record<string, unknown>): Promise<Record<string, unknown>> | Record<string, unknown>;
  callTool(params: { name: string; arguments: Record<string, unknown>; progressToken?: string | number }): Promise<unknown>;
  readResource(params: { uri: string }): Promise<unknown>;
  openLink(params: { url: string }): Promise<unknown>;
  message(params: { role: string; content: unknown[] }): Promise<unknown>;
}

export interface AppNotificationHandlers {
  initialized(): void;
  sizeChanged(params: { width?: number; height?: number }): void;
  drag(params: DragNote): void;
}

export type DragNote =
  | { phase: "start"; uri: string; text: string }
  | { phase: "end"; x: number; y: number; width: number; height: number };

/** The limits a frame is held to; tests shorten the window. */
export interface BridgeLimits {
  /** Messages accepted per window; the rest of the window's messages are dropped. */
  perWindow: number;
  windowMs: number;
  /** Requests waiting for an answer at once; more are refused at once. */
  pending: number;
  /** The largest message, measured as JSON text. */
  maxChars: number;
}

export const defaultBridgeLimits: BridgeLimits = { perWindow: 200, windowMs: 1_000, pending: 32, maxChars: 1_048_576 };

export const DRAG_TEXT_MAX = 4_096;
const METHOD_MAX = 128;

/** What a bridge needs of its surroundings: the page's message events and a clock. */
export interface BridgeEnv {
  addListener(handler: (event: MessageEvent) => void): () => void;
  now(): number;
}

export const windowEnv: BridgeEnv = {
  addListener(handler) {
    window.addEventListener("message", handler);
    return () => window.removeEventListener("message", handler);
  },
  now: () => performance.now(),
};

type Id = string | number;
type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => v !== null && typeof v === "object" && !Array.isArray(v);
const isId = (v: unknown): v is Id => (typeof v === "string" && v.length <= 256) || (typeof v === "number" && Number.isSafeInteger(v));

/**
 * Whether `data` written as JSON stays within `max` characters: a walk that counts as it goes and
 * stops at the limit, so a huge message costs no more than reaching the limit. "cycle" for a
 * structure JSON cannot write.
 */
export function jsonSizeWithin(data: unknown, max: number): boolean | "cycle" {
  let total = 0;
  const seen = new Set<object>();
  const stack: unknown[] = [data];
  while (stack.length > 0) {
    const v = stack.pop();
    if (typeof v === "string") total += v.length + 2;
    else if (typeof v === "number" || typeof v === "boolean" || typeof v === "bigint") total += 6;
    else if (v === null || v === undefined) total += 4;
    else if (typeof v === "object") {
      if (seen.has(v)) return "cycle";
      seen.add(v);
      total += 2;
      if (Array.isArray(v)) {
        total += v.length;
        if (total > max) return false;
        for (let i = v.length - 1; i >= 0; i--) stack.push(v[i]);
      } else {
        for (const key of Object.keys(v)) {
          total += key.length + 4;
          if (total > max) return false;
          stack.push((v as Json)[key]);
        }
      }
    }
    if (total > max) return false;
  }
  return true;
}

/** The id of something shaped like a request, read without reading the rest of it. */
function requestId(data: unknown): Id | null {
  if (!isObject(data) || data.jsonrpc !== "2.0" || typeof data.method !== "string") return null;
  return isId(data.id) ? data.id : null;
}

/** A message from an app read as a request, a notification or an answer; null for anything else. */
export type AppMessage =
  | { kind: "request"; id: Id; method: string; params: Json }
  | { kind: "notification"; method: string; params: Json }
  | { kind: "answer"; id: Id; result?: unknown; error?: unknown };

export function readAppMessage(data: unknown): AppMessage | null {
  if (!isObject(data) || data.jsonrpc !== "2.0") return null;
  const params = data.params === undefined ? {} : data.params;
  if (typeof data.method === "string") {
    if (data.method.length === 0 || data.method.length > METHOD_MAX || !isObject(params)) return null;
    if (data.id === undefined) return { kind: "notification", method: data.method, params };
    return isId(data.id) ? { kind: "request", id: data.id, method: data.method, params } : null;
  }
  if (data.method !== undefined || !isId(data.id)) return null;
  if (("result" in data) === ("error" in data)) return null;
  return "result" in data ? { kind: "answer", id: data.id, result: data.result } : { kind: "answer", id: data.id, error: data.error };
}

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** A drag notification's parameters, or null when they are not one of the two shapes. */
export function readDragNote(params: Json): DragNote | null {
  if (params.phase === "start") {
    const { uri, text } = params;
    if (typeof uri !== "string" || typeof text !== "string") return null;
    if (uri.length > DRAG_TEXT_MAX || text.length > DRAG_TEXT_MAX) return null;
    return { phase: "start", uri, text };
  }
  if (params.phase === "end") {
    const { x, y, width, height } = params;
    if (!finite(x) || !finite(y) || !finite(width) || !finite(height)) return null;
    return { phase: "end", x, y, width, height };
  }
  return null;
}

/** An error answer the app sees; handlers throw it (or any Error) to refuse a request. */
export class AppRequestError extends Error {
  constructor(message: string, readonly code = -32000) {
    super(message);
  }
}

export interface BridgeOptions {
  /** The frame's window as it is now (null while the frame has none). */
  target(): Window | null;
  /** The origin the frame's document must have: the frame URL's origin, or "null" for an opaque one. */
  origin: string;
  requests: AppRequestHandlers;
  notifications: AppNotificationHandlers;
  env?: BridgeEnv;
  limits?: BridgeLimits;
  /** Told once per reason and window when messages were dropped; for the log. */
  onDropped?(reason: string): void;
}

/** One frame's conversation with the host. `close` stops it; nothing is answered afterwards. */
export class AppBridge {
  private readonly env: BridgeEnv;
  private readonly limits: BridgeLimits;
  private readonly stop: () => void;
  private windowStart = 0;
  private inWindow = 0;
  private pendingIn = 0;
  private nextId = 1;
  private readonly waiting = new Map<Id, { resolve(v: unknown): void; reject(e: Error): void }>();
  private closed = false;
  private readonly droppedNoted = new Set<string>();
  /** Messages dropped since the bridge started, by reason; read by tests and the log. */
  readonly dropped: Record<string, number> = {};

  constructor(private readonly options: BridgeOptions) {
    this.env = options.env ?? windowEnv;
    this.limits = options.limits ?? defaultBridgeLimits;
    this.stop = this.env.addListener((event) => this.receive(event));
  }

  get isClosed(): boolean {
    return this.closed;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stop();
    for (const w of this.waiting.values()) w.reject(new Error("not-connected"));
    this.waiting.clear();
  }

  notify(method: string, params: Json = {}): void {
    this.post({ jsonrpc: "2.0", method, params });
  }

  /** Sends a request to the app; rejects with "timeout" after `timeoutMs` when given. */
  request(method: string, params: Json, timeoutMs?: number): Promise<unknown> {
    if (this.closed) return Promise.reject(new Error("not-connected"));
    const id = "h" + this.nextId++;
    return new Promise((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const done = (fn: () => void) => {
        if (timer !== undefined) clearTimeout(timer);
        this.waiting.delete(id);
        fn();
      };
      this.waiting.set(id, { resolve: (v) => done(() => resolve(v)), reject: (e) => done(() => reject(e)) });
      if (timeoutMs !== undefined) timer = setTimeout(() => this.waiting.get(id)?.reject(new Error("timeout")), timeoutMs);
      this.post({ jsonrpc: "2.0", id, method, params });
    });
  }

  private post(message: Json): void {
    const target = this.options.target();
    if (this.closed || !target) return;
    // "*" is needed for an opaque frame, whose origin is "null"; the message goes to this window only.
    target.postMessage(message, this.options.origin === "null" ? "*" : this.options.origin);
  }

  private drop(reason: string): void {
    this.dropped[reason] = (this.dropped[reason] ?? 0) + 1;
    if (!this.droppedNoted.has(reason)) {
      this.droppedNoted.add(reason);
      this.options.onDropped?.(reason);
    }
  }

  private admit(): boolean {
    const now = this.env.now();
    if (now - this.windowStart >= this.limits.windowMs) {
      this.windowStart = now;
      this.inWindow = 0;
      this.droppedNoted.clear();
    }
    this.inWindow += 1;
    return this.inWindow <= this.limits.perWindow;
  }

  private receive(event: MessageEvent): void {
    if (this.closed) return;
    const target = this.options.target();
    // Only this frame's own window speaks for this app; other frames and the page itself are not it.
    if (target === null || event.source !== target) return;
    if (event.origin !== this.options.origin) return this.drop("origin");
    const id = requestId(event.data);
    if (!this.admit()) {
      this.drop("flood");
      if (id !== null) this.answer(id, { error: { code: -32000, message: "Too many messages at once" } });
      return;
    }
    const within = jsonSizeWithin(event.data, this.limits.maxChars);
    if (within !== true) {
      this.drop(within === "cycle" ? "shape" : "size");
      if (id !== null) this.answer(id, { error: { code: -32600, message: within === "cycle" ? "The message is not JSON" : "The message is too large" } });
      return;
    }
    const message = readAppMessage(event.data);
    if (!message) {
      this.drop("shape");
      if (id !== null) this.answer(id, { error: { code: -32600, message: "Invalid request" } });
      return;
    }
    if (message.kind === "answer") {
      const w = this.waiting.get(message.id);
      if (!w) return;
      if (message.error !== undefined) w.reject(new Error(isObject(message.error) && typeof message.error.message === "string" ? message.error.message : "failed"));
      else w.resolve(message.result);
      return;
    }
    if (message.kind === "notification") return this.onNotification(message.method, message.params);
    void this.onRequest(message.id, message.method, message.params);
  }

  private onNotification(method: string, params: Json): void {
    const n = this.options.notifications;
    switch (method) {
      case "ui/notifications/initialized":
        return n.initialized();
      case "ui/notifications/size-changed":
        return n.sizeChanged({
          ...(finite(params.width) ? { width: params.width } : {}),
          ...(finite(params.height) ? { height: params.height } : {}),
        });
      case "norvanta/notifications/drag": {
        const note = readDragNote(params);
        return note ? n.drag(note) : this.drop("shape");
      }
      default:
        // Logging and notifications this host does not use are ignored.
        return;
    }
  }

  private answer(id: Id, body: { result: unknown } | { error: { code: number; message: string } }): void {
    this.post({ jsonrpc: "2.0", id, ...body });
  }

  private async onRequest(id: Id, method: string, params: Json): Promise<void> {
    if (this.pendingIn >= this.limits.pending) {
      this.answer(id, { error: { code: -32000, message: "Too many requests at once" } });
      return;
    }
    const r = this.options.requests;
    let run: (() => Promise<unknown> | unknown) | null = null;
    switch (method) {
      case "ui/initialize":
        run = () => r.initialize(params);
        break;
      case "tools/call": {
        const args = params.arguments === undefined ? {} : params.arguments;
        const meta = isObject(params._meta) ? params._meta : {};
        if (typeof params.name !== "string" || !isObject(args)) break;
        const token = meta.progressToken;
        run = () => r.callTool({ name: params.name as string, arguments: args, ...(isId(token) ? { progressToken: token } : {}) });
        break;
      }
      case "resources/read":
        if (typeof params.uri === "string") run = () => r.readResource({ uri: params.uri as string });
        break;
      case "ui/open-link":
        if (typeof params.url === "string") run = () => r.openLink({ url: params.url as string });
        break;
      case "ui/message":
        if (Array.isArray(params.content)) run = () => r.message({ role: typeof params.role === "string" ? params.role : "user", content: params.content as unknown[] });
        break;
      case "logging/setLevel":
        run = () => ({});
        break;
      case "ping":
        run = () => ({});
        break;
      default:
        this.answer(id, { error: { code: -32601, message: "Method not found: " + method } });
        return;
    }
    if (run === null) {
      this.answer(id, { error: { code: -32602, message: "Invalid params for " + method } });
      return;
    }
    this.pendingIn += 1;
    try {
      const result = await run();
      if (!this.closed) this.answer(id, { result: result ?? {} });
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      if (!this.closed) this.answer(id, { error: { code: error instanceof AppRequestError ? error.code : -32000, message } });
    } finally {
      this.pendingIn -= 1;
    }
  }
}
