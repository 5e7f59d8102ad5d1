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
