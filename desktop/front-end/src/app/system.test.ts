import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../desktop/fakeBridge";
import { createDesktopSystem, notificationsOffText, notifier } from "./system";

afterEach(() => {
  globalThis.__nvBridge = undefined;
  globalThis.__nvFake = undefined;
});

describe("desktop notifications", () => {
  it.each([
    ["the plugin reports permission", true, "denied", 0],
    ["a request grants it", false, "granted", 1],
  ])("are sent when %s, and the permission is settled once", async (_name, granted, answer, requests) => {
    const fake = installFakeBridge();
    fake.handle("plugin:notification|is_permission_granted", () => granted);
    fake.handle("plugin:notification|request_permission", () => answer);
    fake.handle("plugin:notification|notify", () => null);
    const notify = notifier();
    await notify("Awaiting approval", "one — agent is blocked, waiting");
    await notify("Error", "two — session stopped");
    expect(fake.calls.filter((c) => c.cmd === "plugin:notification|notify").map((c) => c.args)).toEqual([
      { options: { title: "Awaiting approval", body: "one — agent is blocked, waiting" } },
      { options: { title: "Error", body: "two — session stopped" } },
    ]);
    expect(fake.calls.filter((c) => c.cmd === "plugin:notification|is_permission_granted")).toHaveLength(1);
    expect(fake.calls.filter((c) => c.cmd === "plugin:notification|request_permission")).toHaveLength(requests);
  });

  it("refused: the first call says so, later calls are silent and nothing is sent", async () => {
    const fake = installFakeBridge();
    fake.handle("plugin:notification|is_permission_granted", () => false);
    fake.handle("plugin:notification|request_permission", () => "denied");
    const notify = notifier();
    await expect(notify("a", "b")).rejects.toThrow(notificationsOffText);
    await expect(notify("a", "b")).resolves.toBeUndefined();
    expect(fake.calls.map((c) => c.cmd)).toEqual(["plugin:notification|is_permission_granted", "plugin:notification|request_permission"]);
  });
});

describe("the desktop system", () => {
  it("truncates the badge count, passes the editor's line and sets the window's colour from rgb()", async () => {
    const fake = installFakeBridge();
    for (const cmd of ["set_badge", "open_in_ide", "plugin:window|set_theme", "plugin:window|set_background_color"]) fake.handle(cmd, () => null);
    fake.handle("plugin:dialog|open", () => "/home/u/p");
    const system = createDesktopSystem();
    await system.setBadge(-2.5);
    await system.setBadge(3.9);
    await system.openInIde("/p/a.ts", 42);
    await system.openInIde("/p/b.ts");
    expect(await system.pickDirectory()).toBe("/home/u/p");
    system.setWindowAppearance("dark", "rgba(20, 21, 22, 0.5)");
    system.setWindowAppearance(null, "transparent");
    await Promise.resolve();
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["set_badge", { count: 0 }],
      ["set_badge", { count: 3 }],
      ["open_in_ide", { path: "/p/a.ts", line: 42 }],
      ["open_in_ide", { path: "/p/b.ts" }],
      ["plugin:dialog|open", { options: { multiple: false, directory: true, title: "Choose project directory" } }],
      ["plugin:window|set_theme", { theme: "dark" }],
      ["plugin:window|set_background_color", { color: [20, 21, 22] }],
      ["plugin:window|set_theme", { theme: null }],
    ]);
  });

  it("rethrows an editor failure as an error with the command's text", async () => {
    const fake = installFakeBridge();
    fake.handle("open_in_ide", () => Promise.reject("no editor found"));
    await expect(createDesktopSystem().openInIde("/p/a.ts")).rejects.toThrow("no editor found");
  });
});
