import { describe, expect, it } from "vitest";
import { sendTerminalInput } from "./projectTerminals";

describe("terminal input", () => {
  it.each([
    ["connected", true],
    ["connecting", false],
    ["disconnected", false],
  ] as const)("while %s it is sent: %s", (connection, sent) => {
    const calls: string[] = [];
    const methods = { input: async (_id: string, data: string) => void calls.push(data) };
    expect(sendTerminalInput(connection, methods, "t1", "ls\r")).toBe(sent);
    expect(calls).toEqual(sent ? ["ls\r"] : []);
  });

  it("a failed send is swallowed", async () => {
    const methods = { input: () => Promise.reject(new Error("gone")) };
    expect(sendTerminalInput("connected", methods, "t1", "x")).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
  });
});

describe("early output", () => {
  it("keeps the frames of listed shells since the answer, for every mount, and lets go on disposal", async () => {
    const { EarlyOutput } = await import("./projectTerminals");
    const out = new Set<(o: { terminalId: string; data: string }) => void>();
    const ex = new Set<(e: { terminalId: string; exitCode: number | null }) => void>();
    const frames = {
      onOutput: (h: (o: { terminalId: string; data: string }) => void) => (out.add(h), () => void out.delete(h)),
      onExit: (h: (e: { terminalId: string; exitCode: number | null }) => void) => (ex.add(h), () => void ex.delete(h)),
    };
    const early = new EarlyOutput(frames, ["a", "b"], 8);
    out.forEach((h) => h({ terminalId: "a", data: "$ " }));
    out.forEach((h) => h({ terminalId: "x", data: "other" }));
    ex.forEach((h) => h({ terminalId: "b", exitCode: 2 }));
    expect(early.since("a")).toEqual({ data: "$ " });
    expect(early.since("a")).toEqual({ data: "$ " });
    out.forEach((h) => h({ terminalId: "a", data: "0123456789" }));
    expect(early.since("a")).toEqual({ data: "23456789" });
    expect(early.since("b")).toEqual({ data: "", exit: 2 });
    early.dispose();
    expect(out.size + ex.size).toBe(0);
  });
});
