// The message rules of an app frame's bridge (the MCP Apps SDK's AppBridge over the frame's own
// channel): only its own window and origin are heard, malformed and oversized messages are dropped,
// floods are cut, requests reach only the bridge's own handlers.
import { describe, expect, it, vi } from "vitest";
import { connectAppBridge, jsonSizeWithin, timedOut, readAppMessage, readDragNote, type BridgeEnv } from "./appBridge";
import { checkFrameUrl, dragEndPoint, frameHeight, linkAllowed, messageText, sandboxFor, shouldNotifyChange } from "./frameRules";

function fakeEnv() {
  let listener: ((e: MessageEvent) => void) | null = null;
  let now = 0;
  const env: BridgeEnv = {
    addListener(h) {
      listener = h;
      return () => (listener = null);
    },
    now: () => now,
  };
  return {
    env,
    tick: (ms: number) => (now += ms),
    send: (source: unknown, data: unknown, origin = "http://127.0.0.1:9000") =>
      listener?.({ source, data, origin } as unknown as MessageEvent),
    listening: () => listener !== null,
  };
}

function setup(limits = { perWindow: 5, windowMs: 1000, pending: 2, maxChars: 2000 }) {
  const posted: unknown[] = [];
  const frame = { postMessage: (m: unknown) => posted.push(m) } as unknown as Window;
  const f = fakeEnv();
  const requests = {
    callTool: vi.fn(async () => ({ content: [] })),
    readResource: vi.fn(async () => ({ contents: [] })),
    openLink: vi.fn(async () => ({})),
    message: vi.fn(async () => ({})),
  };
  const notifications = { initialized: vi.fn(), sizeChanged: vi.fn(), drag: vi.fn() };
  const { bridge, transport } = connectAppBridge({
    target: () => frame, origin: "http://127.0.0.1:9000", requests, notifications, env: f.env, limits,
    hostInfo: { name: "Norvanta", version: "1" }, hostCapabilities: { openLinks: {} }, hostContext: { theme: "dark" },
  });
  // The SDK answers on later turns of the loop.
  const flush = () => new Promise((r) => setTimeout(r, 20));
  return { bridge, transport, frame, posted, requests, notifications, flush, ...f };
}

describe("reading messages", () => {
  it.each([
    ["not an object", "hello", null],
    ["no jsonrpc", { method: "x", id: 1 }, null],
    ["array params", { jsonrpc: "2.0", method: "x", id: 1, params: [1] }, null],
    ["object id", { jsonrpc: "2.0", method: "x", id: {} }, null],
    ["empty method", { jsonrpc: "2.0", method: "", id: 1 }, null],
    ["huge method", { jsonrpc: "2.0", method: "m".repeat(200) }, null],
    ["answer with both", { jsonrpc: "2.0", id: 1, result: 1, error: {} }, null],
    ["answer with neither", { jsonrpc: "2.0", id: 1 }, null],
    ["request", { jsonrpc: "2.0", method: "tools/call", id: 7 }, { kind: "request", id: 7, method: "tools/call", params: {} }],
    ["notification", { jsonrpc: "2.0", method: "n", params: { a: 1 } }, { kind: "notification", method: "n", params: { a: 1 } }],
    ["answer", { jsonrpc: "2.0", id: "h1", result: 2 }, { kind: "answer", id: "h1", result: 2 }],
  ])("%s", (_name, data, expected) => {
    expect(readAppMessage(data)).toEqual(expected);
  });

  it("drag notes are checked for shape and length", () => {
    expect(readDragNote({ phase: "start", uri: "https://a", text: "a" })).toEqual({ phase: "start", uri: "https://a", text: "a" });
    expect(readDragNote({ phase: "start", uri: "x".repeat(4097), text: "a" })).toBeNull();
    expect(readDragNote({ phase: "end", x: 1, y: 2, width: 3, height: Infinity })).toBeNull();
    expect(readDragNote({ phase: "middle" })).toBeNull();
  });
});

describe("the bridge", () => {
  it("hears only its own frame's window at the frame's origin", async () => {
    const t = setup();
    await t.flush();
    const call = { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "t" } };
    t.send({ postMessage() {} }, call);
    t.send({ name: "the page itself" }, call);
    t.send(t.frame, call, "http://127.0.0.1:9001");
    await t.flush();
    expect(t.requests.callTool).not.toHaveBeenCalled();
    expect(t.posted).toEqual([]);
    t.send(t.frame, call);
    await t.flush();
    expect(t.requests.callTool).toHaveBeenCalledWith({ name: "t", arguments: {} });
    expect(t.posted).toEqual([{ jsonrpc: "2.0", id: 1, result: { content: [] } }]);
  });

  it("answers initialisation with the host's identity, capabilities and context", async () => {
    const t = setup();
    await t.flush();
    t.send(t.frame, { jsonrpc: "2.0", id: 1, method: "ui/initialize", params: { protocolVersion: "2026-01-26", appInfo: { name: "a", version: "1" }, appCapabilities: {} } });
    await t.flush();
    expect(t.posted).toEqual([{ jsonrpc: "2.0", id: 1, result: expect.objectContaining({ hostInfo: { name: "Norvanta", version: "1" }, hostCapabilities: { openLinks: {} }, hostContext: { theme: "dark" } }) }]);
    t.send(t.frame, { jsonrpc: "2.0", method: "ui/notifications/initialized", params: {} });
    t.send(t.frame, { jsonrpc: "2.0", method: "norvanta/notifications/drag", params: { phase: "start", uri: "https://a", text: "a" } });
    t.send(t.frame, { jsonrpc: "2.0", method: "norvanta/notifications/drag", params: { phase: "middle" } });
    await t.flush();
    expect(t.notifications.initialized).toHaveBeenCalledTimes(1);
    expect(t.notifications.drag).toHaveBeenCalledWith({ phase: "start", uri: "https://a", text: "a" });
    expect(t.transport.dropped).toEqual({ shape: 1 });
  });

  it("refuses unknown methods and bad parameters with errors, and never calls a handler for them", async () => {
    const t = setup({ perWindow: 100, windowMs: 1000, pending: 32, maxChars: 2000 });
    await t.flush();
    // Window commands, and the protocol's requests this host does not offer (the SDK would answer
    // them only with handlers set, which this bridge never sets).
    const unknown = ["quit_app", "host_info", "invoke", "plugin:opener|open_url", "tools/list", "resources/list", "sampling/createMessage", "ui/download-file", "ui/update-model-context"];
    for (const method of unknown) t.send(t.frame, { jsonrpc: "2.0", id: method, method });
    t.send(t.frame, { jsonrpc: "2.0", id: "bad", method: "tools/call", params: { name: 5 } });
    await t.flush();
    expect(t.posted).toHaveLength(unknown.length + 1);
    for (const m of t.posted as { id: string; error: { code: number } }[]) if (m.id !== "bad") expect(m.error.code, m.id).toBe(-32601);
    for (const m of t.posted as { error: { code: number } }[]) expect(m.error.code).toBeLessThan(0);
    const bad = (t.posted as { id: string; error: { code: number; message: string } }[]).find((m) => m.id === "bad")!;
    expect(bad.error.message).toContain("name");
    expect(Object.values(t.requests).every((f) => f.mock.calls.length === 0)).toBe(true);
  });

  it("drops malformed and oversized messages, counting them", async () => {
    const t = setup();
    await t.flush();
    t.send(t.frame, "junk");
    t.send(t.frame, { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "x".repeat(3000) } });
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    t.send(t.frame, loop);
    await t.flush();
    expect(t.transport.dropped).toEqual({ shape: 2, size: 1 });
    // The oversized one was a request: it is refused, not left without an answer.
    expect(t.posted).toEqual([{ jsonrpc: "2.0", id: 1, error: { code: -32600, message: "The message is too large" } }]);
    expect(t.requests.callTool).not.toHaveBeenCalled();
  });

  it("measures size without writing the message out", () => {
    const huge = { jsonrpc: "2.0", id: 1, method: "tools/call", params: { arguments: { blob: "x".repeat(40 * 1024 * 1024) } } };
    const stringify = vi.spyOn(JSON, "stringify");
    try {
      expect(jsonSizeWithin(huge, 1_048_576)).toBe(false);
      expect(stringify).not.toHaveBeenCalled();
    } finally {
      stringify.mockRestore();
    }
    const many = { list: Array.from({ length: 300_000 }, () => 1) };
    expect(jsonSizeWithin(many, 1_048_576)).toBe(false);
    expect(jsonSizeWithin({ a: "b", c: [1, null, true] }, 100)).toBe(true);
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(jsonSizeWithin(loop, 100)).toBe("cycle");
  });

  it("answers every request of a flood: beyond the allowance with a refusal", async () => {
    const t = setup({ perWindow: 5, windowMs: 1000, pending: 32, maxChars: 2000 });
    await t.flush();
    for (let i = 0; i < 50; i++) t.send(t.frame, { jsonrpc: "2.0", id: i, method: "ping" });
    await t.flush();
    const answered = new Set((t.posted as { id: number }[]).map((m) => m.id));
    expect(answered.size).toBe(50);
    expect((t.posted as { result?: unknown }[]).filter((m) => "result" in m)).toHaveLength(5);
  });

  it("cuts a flood to the window's allowance and hears the frame again in the next window", async () => {
    const t = setup();
    await t.flush();
    for (let i = 0; i < 50; i++) t.send(t.frame, { jsonrpc: "2.0", method: "ui/notifications/size-changed", params: { height: i } });
    await t.flush();
    expect(t.notifications.sizeChanged).toHaveBeenCalledTimes(5);
    expect(t.transport.dropped.flood).toBe(45);
    t.tick(1000);
    t.send(t.frame, { jsonrpc: "2.0", method: "ui/notifications/size-changed", params: { height: 1 } });
    await t.flush();
    expect(t.notifications.sizeChanged).toHaveBeenCalledTimes(6);
  });

  it("refuses requests beyond the pending allowance at once", async () => {
    const t = setup({ perWindow: 100, windowMs: 1000, pending: 2, maxChars: 2000 });
    await t.flush();
    const releases: (() => void)[] = [];
    t.requests.callTool.mockImplementation(() => new Promise((r) => releases.push(() => r({ content: [] }))));
    for (let i = 0; i < 3; i++) t.send(t.frame, { jsonrpc: "2.0", id: i, method: "tools/call", params: { name: "t" } });
    await t.flush();
    expect(t.posted).toEqual([{ jsonrpc: "2.0", id: 2, error: { code: -32000, message: "Too many requests at once" } }]);
    // An answer makes room again; so does the app's cancelling of a request.
    releases[0]();
    await t.flush();
    t.send(t.frame, { jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 1 } });
    for (let i = 3; i < 5; i++) t.send(t.frame, { jsonrpc: "2.0", id: i, method: "tools/call", params: { name: "t" } });
    await t.flush();
    expect((t.posted as { id: number; error?: unknown }[]).filter((m) => m.error !== undefined).map((m) => m.id)).toEqual([2]);
    for (const r of releases) r();
  });

  it("answers a handler's refusal as an error and stays silent after closing", async () => {
    const t = setup();
    await t.flush();
    t.requests.openLink.mockRejectedValue(new Error("The user declined"));
    t.send(t.frame, { jsonrpc: "2.0", id: 9, method: "ui/open-link", params: { url: "https://x" } });
    await t.flush();
    expect(t.posted).toEqual([{ jsonrpc: "2.0", id: 9, error: { code: expect.any(Number), message: "The user declined" } }]);
    const teardown = t.bridge.teardownResource({});
    await t.bridge.close();
    await expect(teardown).rejects.toThrow();
    expect(t.listening()).toBe(false);
    expect(t.transport.isClosed).toBe(true);
  });

  it("matches the app's answers to the host's requests", async () => {
    const t = setup();
    await t.flush();
    const asked = t.bridge.teardownResource({});
    const sent = t.posted[0] as { id: string };
    t.send(t.frame, { jsonrpc: "2.0", id: sent.id, result: {} });
    await expect(asked).resolves.toEqual({});
    // An app that does not answer in time: the teardown tells a time-out from other failures.
    const silent = await t.bridge.teardownResource({}, { timeout: 10 }).then(() => null, (e: unknown) => e);
    expect(timedOut(silent)).toBe(true);
    expect(timedOut(new Error("failed"))).toBe(false);
  });
});

describe("frame rules", () => {
  it("accepts only loopback http addresses other than the page's and the host's", () => {
    const refused = ["http://127.0.0.1:5000", "http://127.0.0.1:6000"];
    expect("url" in checkFrameUrl("http://127.0.0.1:7000/app", refused)).toBe(true);
    for (const bad of ["https://127.0.0.1:7000/", "http://localhost:7000/", "http://127.0.0.1:5000/x", "file:///etc/passwd", "http://u:p@127.0.0.1:7000/", "nonsense"]) {
      expect("error" in checkFrameUrl(bad, refused)).toBe(true);
    }
  });

  it("gives same-origin rights only to an origin no other app uses", () => {
    expect(sandboxFor("http://127.0.0.1:1", [])).toBe("allow-scripts allow-same-origin allow-forms");
    expect(sandboxFor("http://127.0.0.1:1", ["http://127.0.0.1:1"])).toBe("allow-scripts allow-forms");
  });

  it.each([[10, 24], [5000, 2000], [99.2, 100], [undefined, null]])("size %s gives %s", (reported, height) => {
    expect(frameHeight(reported)).toBe(height);
  });

  it("offers http, https and mailto links only", () => {
    expect(["https://a.b", "http://a.b", "mailto:x@y"].every(linkAllowed)).toBe(true);
    expect(["file:///etc/passwd", "javascript:alert(1)", "norvanta://x", "nope"].some(linkAllowed)).toBe(false);
  });

  it("takes the text parts of a message and counts the rest", () => {
    expect(messageText([{ type: "text", text: "a" }, { type: "image" }, { type: "text", text: "b" }, null])).toEqual({ text: "a\n\nb", dropped: 2 });
  });

  it("tells a code change unless it is this frame's own single step", () => {
    expect(shouldNotifyChange(3, 4, "me", "me")).toBe(false);
    expect(shouldNotifyChange(3, 5, "me", "me")).toBe(true);
    expect(shouldNotifyChange(3, 4, "other", "me")).toBe(true);
    expect(shouldNotifyChange(4, 4, null, "me")).toBe(false);
  });

  it("places a drag's end in the page, scaled from the frame when needed", () => {
    const box = { left: 100, top: 50, width: 202, height: 102, borderLeft: 1, borderTop: 1 };
    expect(dragEndPoint({ x: 150, y: 60, width: 0, height: 0 }, box, true)).toBeNull();
    expect(dragEndPoint({ x: 10, y: 10, width: 0, height: 0 }, box, true)).toEqual({ x: 10, y: 10 });
    expect(dragEndPoint({ x: 50, y: 20, width: 400, height: 200 }, box, false)).toBeNull();
    expect(dragEndPoint({ x: -100, y: 100, width: 400, height: 200 }, box, false)).toEqual({ x: 51, y: 101 });
  });
});
