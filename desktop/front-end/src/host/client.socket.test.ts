// slow: the connection client against a real WebSocket server on the loopback interface.
import { createServer, type Socket } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { WebSocketServer, WebSocket as WsSocket, type WebSocket } from "ws";
import { HostClient, type ConnectionChange, type SocketLike } from "./client";

interface Server {
  wss: WebSocketServer;
  port: number;
  hellos: Record<string, unknown>[];
  peers: WebSocket[];
}

async function startServer(onRpc: (peer: WebSocket, frame: Record<string, unknown>) => void): Promise<Server> {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise<void>((resolve) => wss.once("listening", () => resolve()));
  const server: Server = { wss, port: (wss.address() as { port: number }).port, hellos: [], peers: [] };
  let seq = 0;
  wss.on("connection", (peer) => {
    server.peers.push(peer);
    peer.on("message", (data) => {
      const frame = JSON.parse(String(data)) as Record<string, unknown>;
      if (frame.kind === "hello") {
        server.hellos.push(frame);
        peer.send(JSON.stringify({ kind: "hello_ok", protocolVersion: 1, currentSeq: seq, streamEpoch: "e1" }));
        seq += 1;
        peer.send(JSON.stringify({ kind: "event", seq, event: { type: "themes_changed" } }));
      } else {
        onRpc(peer, frame);
      }
    });
  });
  return server;
}

async function until(condition: () => boolean): Promise<void> {
  const deadline = Date.now() + 5_000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 5));
  }
}

let server: Server | undefined;
let client: HostClient | undefined;
afterEach(async () => {
  client?.close();
  for (const peer of server?.peers ?? []) peer.terminate();
  await new Promise((resolve) => server?.wss.close(resolve) ?? resolve(undefined));
});

describe("slow: a real socket", () => {
  it("greets, calls, loses the connection mid-stream, reconnects and continues from its cursor", async () => {
    server = await startServer((peer, frame) => {
      if (frame.method === "sessions.list") peer.send(JSON.stringify({ kind: "res", id: frame.id, ok: true, result: [] }));
      // "git.status" is never answered: the call is cut off by the drop below
    });
    const changes: ConnectionChange[] = [];
    const events: unknown[] = [];
    client = new HostClient({
      url: "ws://127.0.0.1:" + String(server.port), token: "secret",
      socketFactory: (url) => new WsSocket(url) as unknown as SocketLike,
    });
    client.onConnectionChange((c) => changes.push(c));
    client.onEvent((e) => events.push(e));
    client.connect();
    await expect(client.call("sessions.list", {})).resolves.toEqual([]);
    await until(() => events.length === 1);
    const cut = client.call("git.status", { projectId: "p" }).catch((e: { code: string }) => e.code);
    await until(() => server!.peers.length === 1);
    server.peers[0]!.terminate();
    expect(await cut).toBe("connection_lost");
    await until(() => server!.hellos.length === 2);
    expect(server.hellos).toEqual([
      { kind: "hello", token: "secret", protocolVersion: 1, termAck: true },
      { kind: "hello", token: "secret", protocolVersion: 1, afterSeq: 1, streamEpoch: "e1", termAck: true },
    ]);
    await until(() => events.length === 2);
    expect(changes).toEqual(["connecting", "connected", "disconnected", "connecting", "connected"]);
  });

  it("closes quietly while its socket is still opening", async () => {
    // A server that takes the connection and never answers the upgrade keeps the socket opening.
    const held: Socket[] = [];
    const silent = createServer((c) => held.push(c));
    await new Promise<void>((resolve) => silent.listen(0, "127.0.0.1", resolve));
    const port = (silent.address() as { port: number }).port;
    const uncaught: unknown[] = [];
    const keep = (error: unknown) => uncaught.push(error);
    process.on("uncaughtException", keep);
    try {
      const opening = new HostClient({
        url: "ws://127.0.0.1:" + String(port), token: "secret",
        socketFactory: (url) => new WsSocket(url) as unknown as SocketLike,
      });
      opening.connect();
      await until(() => held.length === 1);
      opening.close();
      await new Promise((r) => setTimeout(r, 50));
      expect(uncaught).toEqual([]);
    } finally {
      process.off("uncaughtException", keep);
      for (const c of held) c.destroy();
      await new Promise((r) => silent.close(r));
    }
  });
});
