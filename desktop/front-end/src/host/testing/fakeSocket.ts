// An in-memory socket for the connection client's tests: records what the client sends and lets the test
// play the host's side (open, frames, close). Runs on the test's event loop.
import type { SocketFactory, SocketLike } from "../client";

export class FakeSocket implements SocketLike {
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  readonly sent: string[] = [];
  closedByClient = false;

  constructor(readonly url: string) {}

  send(text: string): void {
    this.sent.push(text);
  }
  close(): void {
    this.closedByClient = true;
  }

  /** Frames the client sent, parsed. */
  frames(): Record<string, unknown>[] {
    return this.sent.map((text) => JSON.parse(text) as Record<string, unknown>);
  }
  rpcs(): { id: string; method: string; params: unknown }[] {
    return this.frames().filter((f) => f.kind === "rpc") as unknown as { id: string; method: string; params: unknown }[];
  }
  open(): void {
    this.onopen?.({});
  }
  receive(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  hostClose(): void {
    this.onclose?.({});
  }
  /** Opens and greets: the usual start of a test. */
  greet(extra: Record<string, unknown> = {}): void {
    this.open();
    this.receive({ kind: "hello_ok", protocolVersion: 1, currentSeq: 0, ...extra });
  }
}

export function fakeSockets(): { factory: SocketFactory; sockets: FakeSocket[]; last: () => FakeSocket } {
  const sockets: FakeSocket[] = [];
  return {
    sockets,
    factory: (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
    last: () => {
      const socket = sockets[sockets.length - 1];
      if (!socket) throw new Error("no socket was opened");
      return socket;
    },
  };
}
