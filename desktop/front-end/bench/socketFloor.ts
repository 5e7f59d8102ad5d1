// The least a page can spend on a stream of WebSocket messages: a blank page in the same browser
// takes the same number of messages at the same rate, each a host event frame like the stream
// benchmark's deltas, and does nothing with each but read its JSON. What its main thread spends on
// a processor per 1,000 messages is the engine's own cost of a message, which no page code can go
// under while the host sends one message per delta. Measured from Chromium's timeline, less what the
// blank page spends idle in as long.
import http from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser } from "playwright-core";
import { WebSocketServer } from "ws";
import { busyShare, markedWindows, type TraceEvent } from "./timeline";

export interface SocketFloor {
  /** Processor milliseconds of the page's main thread per 1,000 messages. */
  cpuMsPerThousand: number;
  /** Its main thread's busy share on a processor while the messages came. */
  busy: number;
}

export async function socketFloor(browser: Browser, { count, rate, text }: { count: number; rate: number; text: string }): Promise<SocketFloor> {
  const server = http.createServer((_, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>floor</title><body></body>");
  });
  const sockets = new WebSocketServer({ server });
  // Paced as the stand-in paces its stream: every few milliseconds, what is due by then.
  sockets.on("connection", (ws) => {
    ws.once("message", () => {
      const started = Date.now();
      let sent = 0;
      const tick = () => {
        const due = Math.min(count, Math.floor(((Date.now() - started) * rate) / 1000) + 1);
        for (; sent < due; sent++) {
          ws.send(JSON.stringify({ kind: "event", seq: 1000 + sent, event: { type: "message_delta", sessionId: "s-floor-000000000000", seq: 7, role: "assistant", text } }));
        }
        if (sent < count) setTimeout(tick, 5);
      };
      tick();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`);
    const cdp = await context.newCDPSession(page);
    const traced: TraceEvent[] = [];
    cdp.on("Tracing.dataCollected", (e: { value: TraceEvent[] }) => traced.push(...e.value));
    await cdp.send("Tracing.start", { categories: "toplevel,devtools.timeline", transferMode: "ReportEvents" });
    await page.evaluate(
      ({ port, count }) =>
        new Promise<void>((resolve) => {
          const second = () => new Promise((r) => setTimeout(r, 1000));
          void (async () => {
            console.timeStamp("nv-bench idle start");
            await second();
            console.timeStamp("nv-bench idle end");
            const ws = new WebSocket("ws://127.0.0.1:" + port);
            let taken = 0;
            let chars = 0;
            ws.onmessage = (m) => {
              chars += (JSON.parse(String(m.data)) as { event: { text: string } }).event.text.length;
              if (++taken === count) {
                console.timeStamp("nv-bench floor done");
                document.body.dataset.chars = String(chars);
                ws.close();
                resolve();
              }
            };
            ws.onopen = () => {
              console.timeStamp("nv-bench floor start");
              ws.send("go");
            };
          })();
        }),
      { port: (server.address() as AddressInfo).port, count },
    );
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.end");
    await complete;
    // The trace holds every page of the browser: only the blank page's process counts.
    const mark = traced.find((e) => e.name === "TimeStamp" && e.args?.data?.message === "nv-bench floor start");
    const own = traced.filter((e) => e.pid === mark?.pid);
    const marks = markedWindows(own);
    const idle = marks.get("idle")!;
    const floor = marks.get("floor")!;
    const idleShare = busyShare(own, idle).cpu;
    const taking = busyShare(own, { start: floor.start, end: floor.done });
    const spent = taking.cpuMs - idleShare * ((floor.done - floor.start) / 1000);
    return { cpuMsPerThousand: (spent / count) * 1000, busy: taking.cpu };
  } finally {
    await context.close();
    sockets.close();
    await new Promise<void>((resolve) => server.close(() => resolve()));
  }
}
