// The command runner in Chromium against the real stand-in host: an opaque window in the modal
// layer that Escape closes at once, labelled fields, and a saved command's log that shows each line
// once when output arrives while the stored log is being read.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { keyWhenShown, openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;
let dir = "";

beforeAll(async () => {
  w = await startWorld();
  const projectId = await w.project("runner project");
  dir = w.dirs["runner project"]!;
  await w.session(projectId, "runner session");
  // The command writes a line, says so through a file, and writes its last line only when the test
  // has seen the first: so the first line surely arrives while the stored log is held back.
  const command = `echo first-line; sleep 0.2; touch '${join(dir, "said")}'; while [ ! -e '${join(dir, "go")}' ]; do sleep 0.05; done; echo tail-line; sleep 30`;
  await w.client.call("projects.setCommands", { projectId, commands: [{ command, label: "Twice?" }] });
}, 300_000);

afterAll(async () => {
  await w?.close();
});

async function openRunner(): Promise<{ page: Page; problems: string[] }> {
  const opened = await openApp(w.h, { port: w.host.port, token: TOKEN });
  await opened.page.locator(".nv-session-row", { hasText: "runner session" }).click({ timeout: 20_000 });
  await opened.page.getByRole("button", { name: "Saved commands" }).click();
  await opened.page.getByRole("dialog", { name: "Commands" }).waitFor();
  return opened;
}

describe("the command runner", () => {
  it("is an opaque window with labelled fields that Escape closes at once", async () => {
    const { page, problems } = await openRunner();
    const runner = page.getByRole("dialog", { name: "Commands" });
    const background = await runner.evaluate((el) => getComputedStyle(el).backgroundColor);
    expect(background).toMatch(/^rgb\(/);
    // It stands above the session and the sidebar, not beside them.
    const box = (await runner.boundingBox())!;
    const sidebar = (await page.locator(".nv-session-row").first().boundingBox())!;
    expect(box.x).toBeLessThan(sidebar.x + sidebar.width);
    expect(await page.getByLabel("Command, e.g. pnpm dev").count()).toBe(1);
    expect(await page.getByLabel("Name (optional)").count()).toBe(1);
    // The header's Close does not lie over the title.
    const title = (await runner.locator("h2").boundingBox())!;
    const close = (await runner.getByRole("button", { name: "Close" }).boundingBox())!;
    expect(close.x).toBeGreaterThanOrEqual(title.x + title.width);
    // Escape right after opening, with the focus where the click left it.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("command-runner-backdrop").count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("closes on an Escape pressed as soon as it shows", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await page.locator(".nv-session-row", { hasText: "runner session" }).click({ timeout: 20_000 });
    const pressed = await keyWhenShown(page, '[data-testid="command-runner-backdrop"]', "Escape");
    await page.getByRole("button", { name: "Saved commands" }).click();
    await pressed();
    await expect.poll(() => page.getByTestId("command-runner-backdrop").count(), { timeout: 5_000 }).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("shows a saved command's output once when it arrives while the stored log is read", async () => {
    const { page, problems } = await openRunner();
    await w.control.call("standin.gate", { method: "commands.log", hold: true });
    const runner = page.getByRole("dialog", { name: "Commands" });
    await runner.getByRole("button", { name: /Twice\?/ }).click();
    await runner.getByRole("button", { name: "Run", exact: true }).click();
    await expect.poll(() => existsSync(join(dir, "said")), { timeout: 20_000 }).toBe(true);
    await expect.poll(w.methodsSent).toContain("commands.log");
    await w.control.call("standin.gate", { method: "commands.log" });
    const text = () => runner.locator(".xterm-rows").innerText();
    await expect.poll(text, { timeout: 20_000 }).toContain("first-line");
    writeFileSync(join(dir, "go"), "");
    await expect.poll(text, { timeout: 20_000 }).toContain("tail-line");
    expect((await text()).match(/first-line/g)).toHaveLength(1);
    await runner.getByRole("button", { name: "Stop", exact: true }).click();
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
