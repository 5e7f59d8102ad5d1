// An in-memory agent host for unit tests of the platform and the store: answers calls through handlers
// per method, records every call, and pushes events. It speaks the real frames over fake sockets.
// Runs on the test's event loop.
import { createHostPlatform, type HostPlatform, type HostPlatformOptions } from "../platform";
import { FakeSocket } from "./fakeSocket";

export class FakeHostError {
  constructor(readonly code: string, readonly message: string, readonly retryable = false) {}
}

type Handler = (params: Record<string, unknown>) => unknown;

export class FakeHost {
  readonly calls: { method: string; params: Record<string, unknown> }[] = [];
  readonly sockets: FakeSocket[] = [];
  private readonly handlers = new Map<string, Handler>();
  private seq = 0;
  /** When false, new sockets wait for `accept()` instead of greeting at once. */
  autoGreet = true;

  /** Answers `method` by the handler, or with a fixed value when given one. */
  on(method: string, handler: Handler): this;
  on(method: string, value: unknown): this;
  on(method: string, handler: unknown): this {
    this.handlers.set(method, typeof handler === "function" ? (handler as Handler) : () => handler);
    return this;
  }

  callsOf(method: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.method === method).map((c) => c.params);
  }

  get socket(): FakeSocket {
    const socket = this.sockets[this.sockets.length - 1];
    if (!socket) throw new Error("no socket");
    return socket;
  }

  readonly factory = (url: string): FakeSocket => {
    const socket = new FakeSocket(url);
    socket.send = (text: string) => {
      socket.sent.push(text);
      this.receive(socket, JSON.parse(text) as Record<string, unknown>);
    };
    this.sockets.push(socket);
    if (this.autoGreet) queueMicrotask(() => socket.open());
    return socket;
  };

  accept(extra: Record<string, unknown> = {}): void {
    this.socket.open();
    this.socket.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: this.seq, streamEpoch: "e", ...extra });
  }

  emit(event: Record<string, unknown>): void {
    this.seq += 1;
    this.socket.receive({ kind: "event", seq: this.seq, event });
  }

  drop(): void {
    this.socket.hostClose();
  }

  platform(options: Partial<HostPlatformOptions> = {}): HostPlatform {
    return createHostPlatform({ hostUrl: "ws://127.0.0.1:1", token: "t", socketFactory: this.factory, ...options });
  }

  private receive(socket: FakeSocket, frame: Record<string, unknown>): void {
    if (frame.kind === "hello") {
      if (this.autoGreet) {
        socket.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: this.seq, streamEpoch: "e" });
      }
      return;
    }
    if (frame.kind !== "rpc") return;
    const id = frame.id as string;
    const method = frame.method as string;
    const params = (frame.params ?? {}) as Record<string, unknown>;
    this.calls.push({ method, params });
    const handler = this.handlers.get(method);
    const answer = (run: () => unknown) => {
      Promise.resolve()
        .then(run)
        .then(
          (result) => socket.receive({ kind: "res", id, ok: true, result: result === undefined ? { ok: true } : result }),
          (error: unknown) => {
            const e = error instanceof FakeHostError ? error : new FakeHostError("internal", String(error));
            socket.receive({ kind: "res", id, ok: false, error: { code: e.code, message: e.message, retryable: e.retryable } });
          },
        );
    };
    if (!handler) {
      answer(() => {
        throw new FakeHostError("internal", "no handler: " + method);
      });
      return;
    }
    answer(() => handler(params));
  }
}
