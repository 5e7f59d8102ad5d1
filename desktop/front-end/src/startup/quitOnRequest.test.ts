import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../desktop/fakeBridge";
import { quitOnRequest } from "./quitOnRequest";

describe("quitOnRequest", () => {
  afterEach(() => {
    globalThis.__nvBridge = undefined;
  });

  it("answers each quit request with quit_app until unlistened", async () => {
    const fake = installFakeBridge();
    fake.handle("quit_app", () => null);
    const unlisten = await quitOnRequest();
    expect(fake.calls).toEqual([]);
    fake.emit("quit-requested", null);
    fake.emit("quit-requested", null);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["quit_app", "quit_app"]);
    unlisten();
    fake.emit("quit-requested", null);
    expect(fake.calls.length).toBe(2);
    expect(fake.listenerCount("quit-requested")).toBe(0);
  });
});
