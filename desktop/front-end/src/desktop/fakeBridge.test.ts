import { afterEach, describe, expect, it } from "vitest";
import { bridgeMissingText, invoke, listen } from "./bridge";
import { installFakeBridge } from "./fakeBridge";

afterEach(() => {
  globalThis.__nvBridge = undefined;
  globalThis.__nvFake = undefined;
});

describe("bridge module", () => {
  it("rejects with a text when no bridge is installed", async () => {
    await expect(invoke("host_info")).rejects.toBe(bridgeMissingText);
    await expect(listen("host-status", () => {})).rejects.toBe(bridgeMissingText);
  });

  it("routes commands to the installed bridge and rejects with strings", async () => {
    const fake = installFakeBridge();
    fake.handle("host_info", () => ({ port: 1, token: "t" }));
    fake.handle("trash_path", () => {
      throw new Error("Error during a `trash` operation: gone");
    });
    await expect(invoke("host_info")).resolves.toEqual({ port: 1, token: "t" });
    await expect(invoke("trash_path", { path: "/x" })).rejects.toBe(
      "Error during a `trash` operation: gone",
    );
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    expect(fake.calls).toEqual([
      { cmd: "host_info", args: undefined },
      { cmd: "trash_path", args: { path: "/x" } },
      { cmd: "nope", args: undefined },
    ]);
  });

  it("delivers events until unlistened", async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    const unlisten = await listen("host-status", (e) => seen.push(e));
    fake.emit("host-status", { state: "starting" });
    fake.emit("host-build", { mode: "keeper" });
    unlisten();
    fake.emit("host-status", { state: "ready", port: 2, token: "t" });
    expect(seen).toEqual([{ event: "host-status", payload: { state: "starting" } }]);
    expect(fake.listenerCount("host-status")).toBe(0);
  });
});
