// The import dialog in Chromium against the real stand-in host: picking a .zip, a review that is
// cancelled when the dialog closes or goes back, a link that downloads only on Review, a refused
// source, and imports with and without enabling that open the app and name their source.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openControl, startHost, type RunningHost } from "../integration/standin";
import { bridgeCalls, openApp, startHarness, toastsShown, type Harness } from "./harness";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let dir = "";

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "nv-import-"));
  host = await startHost(buildHost());
  control = await openControl(host.port);
  h = await startHarness();
}, 120_000);

afterAll(async () => {
  control?.close();
  await host?.stop();
  await h?.close();
});

const prepared = async () => (await control.call<{ prepared: string[] }>("standin.imports")).prepared;
const calledMethods = async () => (await control.call<{ method?: string }[]>("standin.received")).map((r) => r.method);
const dialogOf = (page: Page) => page.getByRole("dialog", { name: "Import an app" });

async function openImport(page: Page) {
  await page.getByRole("button", { name: "Import an app from a folder, a .zip, or a link" }).click();
  await dialogOf(page).waitFor();
}

/** Opens the dialog and reviews the source; gives the dialog showing the review. */
async function reviewed(page: Page, source: string) {
  await openImport(page);
  const dialog = dialogOf(page);
  await dialog.getByLabel("Folder, .zip file, or https link to a .zip").fill(source);
  await dialog.getByRole("button", { name: "Review" }).click();
  await dialog.getByRole("button", { name: "Import and enable" }).waitFor();
  return dialog;
}

describe("import dialog", () => {
  let page: Page;
  let problems: string[];
  beforeAll(async () => {
    ({ page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { "plugin:dialog|open": join(dir, "notes.zip") }));
  });
  afterAll(async () => {
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("picks a .zip, reviews it, and cancels the prepared import on Cancel, Escape and Back", async () => {
    await openImport(page);
    const dialog = dialogOf(page);
    expect(await dialog.textContent()).toContain("It arrives turned off. You see what it runs before you turn it on.");
    expect(await dialog.textContent()).not.toContain("A link asked Norvanta");
    const field = dialog.getByLabel("Folder, .zip file, or https link to a .zip");
    expect(await field.getAttribute("placeholder")).toBe("/Users/you/Downloads/notes.zip");
    expect(await dialog.getByRole("button", { name: "Review" }).isDisabled()).toBe(true);

    await dialog.getByRole("button", { name: "Choose .zip…" }).click();
    await expect.poll(() => field.inputValue()).toBe(join(dir, "notes.zip"));
    const [options] = (await bridgeCalls(page, "plugin:dialog|open")) as { options: { title?: string; directory: boolean } }[];
    expect(options.options).toMatchObject({ title: "Choose an app .zip", directory: false });

    await dialog.getByRole("button", { name: "Review" }).click();
    await expect.poll(() => dialog.locator("h4").first().textContent()).toBe("From " + join(dir, "notes.zip"));
    expect(await dialog.locator("h4").allTextContents()).toContain("What it runs");
    expect(await prepared()).toHaveLength(1);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(prepared).toEqual([]);

    // Escape closes it as any dialog, and the prepared import goes with it.
    await reviewed(page, join(dir, "notes"));
    expect(await prepared()).toHaveLength(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(prepared).toEqual([]);

    // Back drops the review and cancels it, keeping what was typed.
    await reviewed(page, join(dir, "notes"));
    await dialog.getByRole("button", { name: "Back" }).click();
    await expect.poll(prepared).toEqual([]);
    expect(await dialog.getByLabel("Folder, .zip file, or https link to a .zip").inputValue()).toBe(join(dir, "notes"));
    await dialog.getByRole("button", { name: "Cancel" }).click();
  });

  it("says it downloads a link, and shows why a source is refused", async () => {
    await openImport(page);
    const dialog = dialogOf(page);
    const field = dialog.getByLabel("Folder, .zip file, or https link to a .zip");
    await control.call("standin.gate", { method: "apps.importPrepare", hold: true });
    await field.fill("https://example.com/clock.zip");
    await dialog.getByRole("button", { name: "Review" }).click();
    await expect.poll(() => dialog.getByRole("button", { name: "Downloading…" }).count()).toBe(1);
    expect(await dialog.getByRole("button", { name: "Downloading…" }).isDisabled()).toBe(true);
    await control.call("standin.gate", { method: "apps.importPrepare" });
    await expect.poll(() => dialog.locator("h4").first().textContent()).toBe("From https://example.com/clock.zip");
    await dialog.getByRole("button", { name: "Back" }).click();

    await control.call("standin.gate", { method: "apps.importPrepare", error: { code: "internal", message: "the file is not a zip archive" } });
    await field.fill(join(dir, "broken.zip"));
    await dialog.getByRole("button", { name: "Review" }).click();
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("the file is not a zip archive");
    expect(await dialog.getByRole("button", { name: "Review" }).isEnabled()).toBe(true);
    await control.call("standin.gate", { method: "apps.importPrepare" });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(prepared).toEqual([]);
  });

  it("imports and enables, or imports turned off, opening the app with its source named", async () => {
    const source = join(dir, "weather");
    const dialog = await reviewed(page, source);
    await dialog.getByRole("button", { name: "Import and enable" }).click();
    await expect.poll(() => toastsShown(page)).toContain("Imported and enabled weather");
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => page.locator(".nv-app-head h2").textContent()).toBe("weather");
    expect(await prepared()).toEqual([]);

    await reviewed(page, join(dir, "ledger.zip"));
    await dialog.getByRole("button", { name: "Import", exact: true }).click();
    await expect.poll(() => toastsShown(page)).toContain("Imported ledger. It stays off until you enable it");
    await expect.poll(() => page.locator(".nv-app-head h2").textContent()).toBe("ledger");

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.locator(".nv-settings-nav button", { hasText: "Apps" }).click();
    const row = (title: string) => page.getByTestId("app-row").filter({ has: page.locator("strong", { hasText: title }) });
    await expect.poll(() => row("weather").textContent()).toContain("Imported from " + source);
    expect(await row("ledger").textContent()).toContain("Imported from " + join(dir, "ledger.zip"));
    expect(await row("ledger").getByRole("button", { name: "Review and enable…" }).count()).toBe(1);
    await page.keyboard.press("Escape");
  });
});

describe("import by link", () => {
  it("fills the link in and reads nothing until Review", async () => {
    const link = "norvanta://app?url=" + encodeURIComponent("https://example.com/timer.zip");
    await control.call("standin.received", { clear: true });
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { take_app_links: [link] });
    const dialog = dialogOf(page);
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain("A link asked Norvanta to import this app. Nothing is read or downloaded until you choose Review.");
    expect(await dialog.getByLabel("Folder, .zip file, or https link to a .zip").inputValue()).toBe("https://example.com/timer.zip");
    // The page has loaded its apps from the host, and still no import was prepared.
    await expect.poll(() => calledMethods()).toContain("apps.list");
    expect(await calledMethods()).not.toContain("apps.importPrepare");
    expect(await prepared()).toEqual([]);
    await dialog.getByRole("button", { name: "Review" }).click();
    await expect.poll(() => dialog.locator("h4").first().textContent()).toBe("From https://example.com/timer.zip");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(prepared).toEqual([]);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
