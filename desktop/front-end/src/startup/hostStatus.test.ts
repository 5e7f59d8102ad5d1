import { describe, expect, it } from "vitest";
import { describeHostStatus, describeStartup } from "./hostStatus";

describe("describeHostStatus", () => {
  const rows: [string, unknown, ReturnType<typeof describeHostStatus>][] = [
    ["starting", { state: "starting" }, { state: "starting", text: "Starting the agent host…" }],
    [
      "ready",
      { state: "ready", port: 4321, token: "t" },
      { state: "ready", port: 4321, text: "Agent host ready on port 4321" },
    ],
    [
      "restarting",
      { state: "restarting", attempt: 2 },
      { state: "restarting", attempt: 2, text: "Restarting the agent host (attempt 2)…" },
    ],
    [
      "failed",
      { state: "failed", message: "node exited\nwith 1" },
      { state: "failed", message: "node exited\nwith 1", text: "The agent host stopped" },
    ],
    ["the shutdown string", "shutdown", null],
    ["null", null, null],
    ["an array", [{ state: "ready", port: 1 }], null],
    ["an unknown state", { state: "sleeping" }, null],
    ["ready without a port", { state: "ready", token: "t" }, null],
    ["restarting without an attempt", { state: "restarting" }, null],
  ];
  it.each(rows)("%s", (_name, payload, expected) => {
    expect(describeHostStatus(payload)).toEqual(expected);
  });
});

describe("describeStartup", () => {
  it("shows the port when ready and the failure's own text otherwise", () => {
    expect(describeStartup({ ok: true, port: 4321, token: "t" })).toEqual({
      state: "ready",
      port: 4321,
      text: "Agent host ready on port 4321",
    });
    expect(describeStartup({ ok: false, message: "agent-host did not become ready in time" })).toEqual({
      state: "failed",
      message: "agent-host did not become ready in time",
      text: "Could not start the agent host",
    });
  });
});
