import { describe, expect, it } from "vitest";
import { ClientFrame, HostFrame, readHostFrame } from "./frames";

describe("frames", () => {
  it.each([
    ["hello", { kind: "hello", token: "t", protocolVersion: 1 }, { kind: "hello", token: "t", protocolVersion: 2 }],
    [
      "hello with a cursor",
      { kind: "hello", token: "t", protocolVersion: 1, afterSeq: 4, streamEpoch: "e" },
      { kind: "hello", token: "t", protocolVersion: 1, afterSeq: -1 },
    ],
    ["rpc", { kind: "rpc", id: "1", method: "sessions.list", params: {} }, { kind: "rpc", id: 1, method: "m", params: {} }],
  ])("client %s", (_name, valid, mutated) => {
    expect(ClientFrame.safeParse(valid).success).toBe(true);
    expect(ClientFrame.safeParse(mutated).success).toBe(false);
  });

  it.each([
    ["hello_ok", { kind: "hello_ok", protocolVersion: 1, currentSeq: 0 }, { kind: "hello_ok", protocolVersion: 1 }],
    [
      "hello_ok with epoch and build",
      { kind: "hello_ok", protocolVersion: 1, currentSeq: 3, streamEpoch: "e", build: { commit: "c", protocolVersion: 1 } },
      { kind: "hello_ok", protocolVersion: 1, currentSeq: 3, streamEpoch: "" },
    ],
    ["res ok", { kind: "res", id: "1", ok: true, result: [1] }, { kind: "res", id: "1", ok: "yes", result: [] }],
    [
      "res error",
      { kind: "res", id: "1", ok: false, error: { code: "rate_limited", message: "slow down", retryable: true } },
      { kind: "res", id: "1", ok: false, error: { code: "teapot", message: "m" } },
    ],
    [
      "event",
      { kind: "event", seq: 5, event: { type: "session_deleted", sessionId: "s" } },
      { kind: "event", seq: 5, event: { type: "session_deleted" } },
    ],
    ["term", { kind: "term", terminalId: "t", data: "x" }, { kind: "term", terminalId: "t" }],
    ["term_exit", { kind: "term_exit", terminalId: "t", exitCode: null }, { kind: "term_exit", terminalId: "t" }],
  ])("host %s", (_name, valid, mutated) => {
    expect(HostFrame.safeParse(valid).success).toBe(true);
    expect(HostFrame.safeParse(mutated).success).toBe(false);
  });

  it("reads an absent resyncRequired as false and ignores unnamed keys", () => {
    expect(HostFrame.parse({ kind: "hello_ok", protocolVersion: 1, currentSeq: 2, extra: 1 })).toEqual({
      kind: "hello_ok", protocolVersion: 1, currentSeq: 2, resyncRequired: false,
    });
  });

  it.each([
    ["a delta", { kind: "event", seq: 7, event: { type: "message_delta", sessionId: "s", seq: 2, role: "assistant", text: "w", extra: 1 } }],
    ["an event with defaults", { kind: "event", seq: 8, event: { type: "tool_result", sessionId: "s", callId: "c", ok: true } }],
    ["a delta of another role", { kind: "event", seq: 7, event: { type: "message_delta", sessionId: "s", role: "user", text: "w" } }],
    ["an event without its seq", { kind: "event", event: { type: "session_deleted", sessionId: "s" } }],
    ["an unknown event", { kind: "event", seq: 1, event: { type: "nothing", sessionId: "s" } }],
    ["a frame that is not an object", "event"],
    ["null", null],
    ["an answer", { kind: "res", id: "1", ok: true, result: 1 }],
    ["a terminal frame", { kind: "term", terminalId: "t", data: "x" }],
  ])("reads %s as the union does", (_name, value) => {
    const union = HostFrame.safeParse(value);
    const read = readHostFrame(value);
    expect(read.success).toBe(union.success);
    expect(read.data).toEqual(union.data);
  });
});
