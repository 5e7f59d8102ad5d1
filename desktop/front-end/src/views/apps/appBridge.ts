// The host side of the MCP Apps protocol for one app frame: the MCP Apps SDK's AppBridge, reaching
// the frame through a transport of our own that hears the frame's own window at the frame's own
// origin and nothing else, and posts to that origin only (the SDK's postMessage transport checks
// neither origin and posts to "*"). Messages of the wrong shape, too large or too many never reach
// the SDK; a request among them is still answered with a refusal, so the app's promises settle.
// Size is measured on the message as it came, before any copy of it is made. The SDK answers only
// the handlers set on it: a frame has no path to the desktop bridge or a window command. Runs on
// the page's loop.
import { AppBridge, type McpUiHostCapabilities, type McpUiHostContext } from "@modelcontextprotocol/ext-apps/app-bridge";
import { SdkError, SdkErrorCode, type JSONRPCMessage, type Transport } from "@modelcontextprotocol/client";
import { z } from "zod";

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

/** Whether a request to the app ended because the app did not answer in time. */
export const timedOut = (e: unknown) => e instanceof SdkError && e.code === SdkErrorCode.RequestTimeout;

export interface TransportOptions {
  /** The frame's window as it is now (null while the frame has none). */
  target(): Window | null;
  /** The origin the frame's document must have: the frame URL's origin, or "null" for an opaque one. */
  origin: string;
  env?: BridgeEnv;
  limits?: BridgeLimits;
  /** Told once per reason and window when messages were dropped; for the log. */
  onDropped?(reason: string): void;
}

/**
 * The postMessage channel of one frame, held to the frame's limits. Requests waiting for an answer
 * are counted from the moment they pass to the SDK until the SDK's answer goes out (or the app
 * cancels them).
 */
export class FrameTransport implements Transport {
  onclose?: () => void;
  onerror?: (error: Error) => void;
  onmessage?: (message: JSONRPCMessage) => void;
  private readonly env: BridgeEnv;
  private readonly limits: BridgeLimits;
  private stop: (() => void) | null = null;
  private windowStart = 0;
  private inWindow = 0;
  private readonly waiting = new Map<Id, number>();
  private pendingIn = 0;
  private closed = false;
  private readonly droppedNoted = new Set<string>();
  /** Messages dropped since the channel started, by reason; read by tests and the log. */
  readonly dropped: Record<string, number> = {};

  constructor(private readonly options: TransportOptions) {
    this.env = options.env ?? windowEnv;
    this.limits = options.limits ?? defaultBridgeLimits;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  async start(): Promise<void> {
    if (this.closed || this.stop) return;
    this.stop = this.env.addListener((event) => this.receive(event));
  }

  async send(message: JSONRPCMessage): Promise<void> {
    const m = message as Json;
    if (m.method === undefined && isId(m.id)) this.settle(m.id);
    this.post(m);
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.stop?.();
    this.stop = null;
    this.onclose?.();
  }

  /** A message that passed this channel's checks but that the SDK's handler found malformed. */
  noteDropped(reason: string): void {
    this.drop(reason);
  }

  private settle(id: Id): void {
    const n = this.waiting.get(id);
    if (n === undefined) return;
    if (n > 1) this.waiting.set(id, n - 1);
    else this.waiting.delete(id);
    this.pendingIn -= 1;
  }

  private post(message: Json): void {
    const target = this.options.target();
    if (this.closed || !target) return;
    // "*" is needed for an opaque frame, whose origin is "null"; the message goes to this window only.
    target.postMessage(message, this.options.origin === "null" ? "*" : this.options.origin);
  }

  private refuse(id: Id, code: number, message: string): void {
    this.post({ jsonrpc: "2.0", id, error: { code, message } });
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
      if (id !== null) this.refuse(id, -32000, "Too many messages at once");
      return;
    }
    const within = jsonSizeWithin(event.data, this.limits.maxChars);
    if (within !== true) {
      this.drop(within === "cycle" ? "shape" : "size");
      if (id !== null) this.refuse(id, -32600, within === "cycle" ? "The message is not JSON" : "The message is too large");
      return;
    }
    const message = readAppMessage(event.data);
    if (!message) {
      this.drop("shape");
      if (id !== null) this.refuse(id, -32600, "Invalid request");
      return;
    }
    if (message.kind === "request") {
      if (this.pendingIn >= this.limits.pending) return this.refuse(message.id, -32000, "Too many requests at once");
      this.pendingIn += 1;
      this.waiting.set(message.id, (this.waiting.get(message.id) ?? 0) + 1);
    } else if (message.kind === "notification" && message.method === "notifications/cancelled" && isId(message.params.requestId)) {
      // The SDK sends no answer to a request the app cancelled.
      this.settle(message.params.requestId);
    }
    this.onmessage?.(event.data as JSONRPCMessage);
  }
}

/** What the app may ask the host for, beyond what the SDK answers itself (initialisation, ping). */
export interface AppRequestHandlers {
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

export interface BridgeOptions extends TransportOptions {
  hostInfo: { name: string; version: string };
  hostCapabilities: Record<string, unknown>;
  hostContext: Record<string, unknown>;
  requests: AppRequestHandlers;
  notifications: AppNotificationHandlers;
}

const anyParams = z.record(z.string(), z.unknown());

/**
 * The SDK's bridge for one frame, its handlers set and connected through the frame's own channel.
 * Closing the returned transport (or the bridge) ends the conversation; nothing is answered afterwards.
 */
export function connectAppBridge(options: BridgeOptions): { bridge: AppBridge; transport: FrameTransport } {
  const transport = new FrameTransport(options);
  const r = options.requests;
  const n = options.notifications;
  const bridge = new AppBridge(null, options.hostInfo, options.hostCapabilities as McpUiHostCapabilities, {
    hostContext: options.hostContext as McpUiHostContext,
  });
  bridge.oncalltool = async (params) => {
    const token = params._meta?.progressToken;
    return (await r.callTool({
      name: params.name, arguments: params.arguments ?? {}, ...(isId(token) ? { progressToken: token } : {}),
    })) as Awaited<ReturnType<NonNullable<AppBridge["oncalltool"]>>>;
  };
  bridge.onreadresource = async (params) => (await r.readResource({ uri: params.uri })) as Awaited<ReturnType<NonNullable<AppBridge["onreadresource"]>>>;
  bridge.onopenlink = async (params) => (await r.openLink({ url: params.url })) as Record<string, never>;
  bridge.onmessage = async (params) => (await r.message({ role: params.role, content: params.content as unknown[] })) as Record<string, never>;
  // Logging from the app is not kept; the level it asks for is accepted.
  bridge.setRequestHandler("logging/setLevel", async () => ({}));
  bridge.oninitialized = () => n.initialized();
  bridge.onsizechange = (params) =>
    n.sizeChanged({
      ...(finite(params.width) ? { width: params.width } : {}),
      ...(finite(params.height) ? { height: params.height } : {}),
    });
  bridge.setNotificationHandler("norvanta/notifications/drag", { params: anyParams }, (params) => {
    const note = readDragNote(params);
    if (note) n.drag(note);
    else transport.noteDropped("shape");
  });
  void bridge.connect(transport);
  return { bridge, transport };
}
