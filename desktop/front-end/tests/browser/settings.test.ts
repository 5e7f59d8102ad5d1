// The settings window in Chromium against the real stand-in host with a fixture world: categories by
// mode, notifications, rules of deleted sessions, a trash that partly fails to empty, theme files with
// their problems and urgency findings, a theme applied and deleted, imports that fail and succeed, and
// machines in several states (diagnosis, version mismatch, an install walked to the end, adding one).
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { bridgeCalls, openApp, startHarness, toastsShown, type Harness } from "./harness";
import { APP_VERSION } from "../../src/desktop/version";

const TOKEN = "integration-token";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let client: Awaited<ReturnType<typeof openClient>>["client"];
let dir = "";

const session = (id: string, name: string) => ({
  id, projectId: "p1", name, tool: "standin", state: "idle", cwd: "/", createdAt: 1, lastActivityAt: 1, pendingQuestions: [],
});
const hubSide = { version: "1.2.0", protocolVersion: 3, dev: false };
const machine = (over: Record<string, unknown>) => ({
  shell: "posix", wslDistro: null, command: null, status: "unreachable", error: null, versions: null, lastConnectedAt: null, localPort: null,
  sameLocalPort: false, hostStarted: null, install: null, operation: null, autostart: null, ...over,
});

function world(projectDir: string) {
  return {
    schema: 1,
    projects: [{ id: "p1", path: projectDir, name: "Web", defaultTool: null, defaultModels: {}, commands: [], worktreeSetup: null, worktreeManager: null, trusted: true, git: null }],
    sessions: [], messages: {}, grid: [], workspace: null, prefs: {},
    rules: [
      { id: 1, scope: "session", matcher: "Bash(npm test)", decision: "allow", createdAt: Date.UTC(2026, 2, 5), projectId: null, sessionId: "gone" },
      { id: 2, scope: "project", matcher: "Edit(*)", decision: "allow", createdAt: Date.UTC(2026, 2, 6), projectId: "p1", sessionId: null },
    ],
    trash: [
      { session: session("t1", "Alpha"), messages: [], deletedAt: Date.UTC(2026, 2, 1), purgeError: "e1" },
      { session: session("t2", "Beta"), messages: [], deletedAt: Date.UTC(2026, 2, 2), purgeError: "e2" },
      { session: session("t3", "Gamma"), messages: [], deletedAt: Date.UTC(2026, 2, 3) },
    ],
    machines: [
      machine({ id: "m1", name: "Nowhere", sshTarget: "me@nowhere", error: "ssh: Could not resolve hostname nowhere: Name or service not known" }),
      machine({
        id: "m2", name: "Newer", sshTarget: "me@newer", status: "versions_differ",
        versions: { hub: hubSide, remote: { version: "1.3.0", protocolVersion: 3, dev: false }, older: "hub", compatible: true, sameChannel: true, accepted: false },
      }),
      machine({ id: "m3", name: "Fresh", sshTarget: "me@fresh", status: "not_running" }),
      machine({
        id: "m4", name: "Kept", sshTarget: "me@kept", status: "connected",
        install: { managed: true, current: { version: "1.2.0", node: "22.12.0" }, previous: { version: "1.1.0", node: "22.12.0" } },
        autostart: { on: true, how: "systemd", linger: false }, hostStarted: { how: "detached", at: 1, note: null },
        activity: { working: 2, approvals: 0, questions: 0, background: 0, terminals: 1, commandRuns: 3 },
      }),
    ],
    counters: { session: 10, project: 10, request: 0, call: 0, message: 0 },
  };
}

const themesDir = () => join(dir, "data", "themes");

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), "nv-settings-"));
  const projectDir = join(dir, "web");
  mkdirSync(projectDir);
  mkdirSync(themesDir(), { recursive: true });
  // Text brighter than the signal: the urgency order breaks on every surface.
  writeFileSync(join(themesDir(), "loud.json"), JSON.stringify({ name: "Loud", base: "dark", tokens: { "ink-signal": "#9a9a9a", ink: "#ffffff", "surface-side": "#202020" } }));
  writeFileSync(join(themesDir(), "long.json"), JSON.stringify({ name: "Long", base: "light", tokens: { ink: "#" + "a".repeat(400) } }));
  writeFileSync(join(themesDir(), "broken.json"), "{ this is not json");
  writeFileSync(join(dir, "world.json"), JSON.stringify(world(projectDir)));
  host = await startHost(buildHost(), { db: join(dir, "world.json"), env: { QV_DATA_DIR: join(dir, "data") } });
  control = await openControl(host.port);
  client = (await openClient(host.port)).client;
  h = await startHarness();
});

afterAll(async () => {
  control?.close();
  client?.close();
  await host?.stop();
  await h?.close();
});

async function openSettings(page: Page, category?: string) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  if (category) await page.locator(".nv-settings-nav button", { hasText: category }).click();
}

const calledMethods = async () => (await control.call<{ method?: string }[]>("standin.received")).map((r) => r.method);

describe("settings", () => {
  it("lists the categories of direct mode, keeps notification choices, and names rules of deleted sessions", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await openSettings(page);
    const labels = await page.locator(".nv-settings-nav button").allTextContents();
    expect(labels).toEqual(["Orchestrator", "Apps", "Notifications", "Machines", "Appearance", "Permissions", "Trash", "Shortcuts", "Updates"]);
    expect(await page.locator(".nv-settings-page h3").textContent()).toBe("Notifications");
    const sound = page.getByLabel("Play a sound — the one signal that reaches the next room");
    await sound.uncheck();
    await page.getByRole("button", { name: "Reset to defaults" }).click();
    expect(await sound.isChecked()).toBe(true);

    await page.locator(".nv-settings-nav button", { hasText: "Permissions" }).click();
    const rules = page.getByTestId("rules");
    await expect.poll(() => rules.textContent()).toContain("removed session");
    expect(await rules.textContent()).toContain("Project · Web · 3/6/2026");

    await page.locator(".nv-settings-nav button", { hasText: "Trash" }).click();
    await expect.poll(() => page.getByTestId("trash-total").textContent()).toMatch(/^3 sessions · \d+ B$/);
    await page.getByRole("button", { name: "Empty trash…" }).click();
    expect(await page.getByRole("alertdialog").textContent()).toContain("Delete all 3 for good?");
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete for good" }).click();
    await expect.poll(() => page.getByTestId("empty-result").textContent()).toBe("2 stayed in the trash: Alpha — e1; Beta — e2");
    await expect.poll(() => page.getByTestId("trash-total").textContent()).toMatch(/^2 sessions/);

    // Updates names the version this window runs, before and after the host's status arrives.
    await page.locator(".nv-settings-nav button", { hasText: "Updates" }).click();
    expect(await page.locator(".nv-settings-page").textContent()).toContain(`Running ${APP_VERSION}`);
    expect(await page.locator(".nv-settings-page").textContent()).not.toContain("this version");

    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog", { name: "Settings" }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("offers Background in keeper mode and sets it through the window", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN }, { host_build: { mode: "keeper" }, background_mode: false, set_background_mode: true });
    await openSettings(page, "Background");
    const box = page.getByLabel("Keep agents running after Norvanta quits");
    await expect.poll(() => box.isEnabled()).toBe(true);
    await box.check();
    expect(await bridgeCalls(page, "set_background_mode")).toEqual([{ on: true }]);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("orchestrator", () => {
  it("asks before switching the agent, and configures it while no orchestrator session exists", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    await openSettings(page, "Orchestrator");
    const echo = page.getByRole("radio", { name: /Echo agent/ });
    await echo.click();
    expect(await echo.isChecked()).toBe(false);
    const ask = page.getByRole("alertdialog");
    expect(await ask.textContent()).toContain("Run the orchestrator on Echo agent?");
    await control.call("standin.received", { clear: true });
    await ask.getByRole("button", { name: "Switch" }).click();
    await expect.poll(() => calledMethods()).toContain("orchestrator.configure");
    await expect.poll(() => echo.isChecked()).toBe(true);
    expect(await calledMethods()).not.toContain("agents.switchTool");
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("appearance", () => {
  let page: Page;
  let problems: string[];
  beforeAll(async () => {
    ({ page, problems } = await openApp(h, { port: host.port, token: TOKEN }));
    await openSettings(page, "Appearance");
  });
  afterAll(async () => {
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("reports broken files, unusable values and the urgency order, and applies a chosen theme", async () => {
    const file = (id: string) => page.locator(`[data-theme-file="${id}"]`);
    await expect.poll(() => file("broken").textContent()).toContain("The file cannot be read as a theme, so the last version that could is still showing.");
    expect(await file("long").textContent()).toContain(`is not a usable value for ink; it is ignored.`);
    const loud = await file("loud").getByTestId("theme-problems").textContent();
    expect(loud).toContain("The urgency order breaks: the signal has to stand out most, then text, secondary, background.");
    expect(loud).toContain("On the sidebar, text stands out as much as signal or more.");

    await page.getByTestId("theme-dark").selectOption("loud");
    await expect.poll(() => page.evaluate(() => document.documentElement.style.getPropertyValue("--color-ink"))).toBe("#ffffff");
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--color-surface-side"))).toBe("#202020");

    // An invalid value is marked and never saved.
    await file("loud").getByRole("button", { name: "Edit" }).click();
    const before = (await calledMethods()).filter((m) => m === "themes.save").length;
    const field = file("loud").locator('input[data-token="ink-faint"]');
    await field.fill("not-a-colour");
    await field.press("Enter");
    await expect.poll(() => field.getAttribute("aria-invalid")).toBe("true");
    expect(await file("loud").textContent()).toContain("The browser does not accept this value");
    await field.fill("#555555");
    await field.press("Enter");
    await expect.poll(async () => (await calledMethods()).filter((m) => m === "themes.save").length).toBe(before + 1);

    // Deleting the file the dark side uses puts the dark side back on the preset.
    await page.evaluate(() => globalThis.__nvFake!.handle("trash_path", () => null));
    await file("loud").getByRole("button", { name: "Delete" }).click();
    await expect.poll(async () => ((await client.call("prefs.get", {})) as { themeDark: string }).themeDark).toBe("dark");
    expect(await bridgeCalls(page, "trash_path")).toEqual([{ path: join(themesDir(), "loud.json") }]);
  });

  it("offers the body and code fonts of the list, the system's first", async () => {
    const options = (label: string) => page.locator(".nv-field", { has: page.locator("span", { hasText: label }) }).locator("option").allTextContents();
    expect(await options("Body font")).toEqual(["System (default)", "Inter", "Helvetica Neue", "Avenir Next", "IBM Plex Sans", "Pretendard", "Other…"]);
    expect(await options("Code font")).toEqual([
      "System monospace (default)", "SF Mono", "Menlo", "JetBrains Mono", "Fira Code", "Cascadia Code", "IBM Plex Mono", "Source Code Pro", "Other…",
    ]);
  });

  it("tells why an import fails and names what it imported", async () => {
    const bad = join(dir, "bad.json");
    const good = join(dir, "good.json");
    writeFileSync(bad, '{"name": "Half"');
    writeFileSync(good, JSON.stringify({ name: "Imported One", base: "light", tokens: { ink: "#111111" } }));
    await page.evaluate((p) => globalThis.__nvFake!.handle("plugin:dialog|open", () => p), bad);
    await page.getByRole("button", { name: "Import…" }).click();
    await expect.poll(() => toastsShown(page)).toContainEqual(expect.stringMatching(/^Could not import that theme: it is not JSON/));
    await page.evaluate((p) => globalThis.__nvFake!.handle("plugin:dialog|open", () => p), good);
    await page.getByRole("button", { name: "Import…" }).click();
    await expect.poll(() => toastsShown(page)).toContain("Imported “Imported One”");
    await expect.poll(() => page.locator('[data-theme-file="imported-one"]').count()).toBe(1);
  });
});

describe("machines", () => {
  let page: Page;
  let problems: string[];
  beforeAll(async () => {
    ({ page, problems } = await openApp(h, { port: host.port, token: TOKEN }));
    await openSettings(page, "Machines");
  });
  afterAll(async () => {
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("explains each machine's state and walks an install to the end", async () => {
    const row = (id: string) => page.locator(`[data-machine="${id}"]`);
    await expect.poll(() => row("m1").getByTestId("machine-problem").textContent()).toContain("The name me@nowhere does not resolve to a machine");

    const newer = row("m2").getByTestId("machine-mismatch");
    expect(await newer.textContent()).toContain("Newer runs Norvanta 1.3.0, newer than this computer's 1.2.0. Update this computer, or connect anyway.");
    expect(await newer.getByRole("button").allTextContents()).toEqual(["Check for an update", "Open Updates", "Connect anyway"]);

    await row("m4").getByRole("button", { name: "Roll back to 1.1.0" }).click();
    await expect.poll(() => row("m4").getByTestId("activity-text").textContent()).toBe(
      "Roll back stops Norvanta on Kept while it switches, and with it 2 working sessions, 1 terminal and 3 running commands. Sessions resume on the new version; a turn in progress is lost.",
    );
    await row("m4").getByRole("button", { name: "Cancel" }).click();

    // Not serving, with nothing saying Norvanta is there: offered the install, and not said to have it.
    expect(await row("m3").getByTestId("machine-problem").textContent()).toContain("Norvanta is not installed on Fresh");
    expect(await row("m3").textContent()).not.toContain("is installed on Fresh");
    await row("m3").getByRole("button", { name: "Install Norvanta on Fresh" }).click();
    await expect.poll(() => row("m3").getByTestId("machine-state").textContent(), { timeout: 10_000 }).toBe("connected");
    expect(await row("m3").textContent()).toContain("Installed from this computer: Norvanta");
    expect(await row("m3").textContent()).toContain("This computer started Norvanta there.");
  });

  it("adds a machine with trimmed values and keeps a refused one's error in the form", async () => {
    await page.getByRole("button", { name: "Add a machine" }).click();
    const form = page.getByTestId("add-machine");
    const add = form.getByRole("button", { name: "Add" });
    expect(await add.isDisabled()).toBe(true);
    await form.getByPlaceholder("Ubuntu server").fill("  Lab  ");
    await form.getByPlaceholder("me@server, or a Host from ~/.ssh/config").fill(" me@lab ");
    await form.locator("select").selectOption("wsl");
    expect(await add.isDisabled()).toBe(true);
    await form.getByPlaceholder("Ubuntu-24.04 (wsl.exe -l -v lists them)").fill("Ubuntu-24.04");
    await add.click();
    const lab = page.locator(".nv-machine", { hasText: "Lab" });
    await expect.poll(() => lab.locator(".nv-small").first().textContent()).toBe("me@lab · WSL on Windows · Ubuntu-24.04");

    await page.getByRole("button", { name: "Add a machine" }).click();
    await form.getByPlaceholder("Ubuntu server").fill("Lab");
    await form.getByPlaceholder("me@server, or a Host from ~/.ssh/config").fill("me@other");
    await add.click();
    await expect.poll(() => form.locator(".nv-error").textContent()).toBe("a machine named Lab is already linked");
  });
});

describe("settings kept mounted", () => {
  it("hides the settings on close and shows the same page and typing again, reloading only the rules", async () => {
    const { page, problems } = await openApp(h, { port: host.port, token: TOKEN });
    const settings = page.getByRole("dialog", { name: "Settings" });
    await openSettings(page, "Machines");
    await page.getByRole("button", { name: "Add a machine" }).click();
    await page.getByTestId("add-machine").getByPlaceholder("Ubuntu server").fill("Half typ");
    await page.keyboard.press("Escape");
    await expect.poll(() => settings.count()).toBe(0);
    expect(await page.locator("[data-slot=settings]").count()).toBe(1);
    // Hidden, it neither takes the focus nor answers Escape. The engine takes the focus from a hidden
    // field at its next frame, which on a loaded machine can come after the dialog has gone.
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest("[data-slot=settings]") ?? null)).toBeNull();

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await settings.waitFor();
    expect(await page.locator(".nv-settings-nav button[aria-current=page]").textContent()).toBe("Machines");
    expect(await page.getByTestId("add-machine").getByPlaceholder("Ubuntu server").inputValue()).toBe("Half typ");

    // The rules are read at every opening.
    await page.locator(".nv-settings-nav button", { hasText: "Trash" }).click();
    await expect.poll(() => page.getByTestId("trash-total").textContent()).toMatch(/sessions? ·/);
    await page.locator(".nv-settings-nav button", { hasText: "Permissions" }).click();
    await expect.poll(() => page.getByTestId("rules").count()).toBe(1);
    await control.call("standin.received", { clear: true });
    await page.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => settings.count()).toBe(0);
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await expect.poll(() => calledMethods()).toContain("approvals.rules");
    expect(await page.locator(".nv-settings-nav button[aria-current=page]").textContent()).toBe("Permissions");

    // The trash page is read each time it is shown: a session deleted while the settings were
    // closed is listed at the next opening, and one deleted while the page shows appears on it.
    await page.locator(".nv-settings-nav button", { hasText: "Trash" }).click();
    const total = page.getByTestId("trash-total");
    await expect.poll(() => total.textContent()).toMatch(/sessions? ·/);
    const count = async () => Number(/^(\d+)/.exec((await total.textContent()) ?? "")?.[1] ?? -1);
    const before = await count();
    await page.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => settings.count()).toBe(0);
    const made = async (name: string) => {
      const s = (await client.call("agents.createSession", { projectId: "p1", cwd: "/", tool: "standin" })) as { id: string };
      await client.call("sessions.rename", { sessionId: s.id, name });
      return s.id;
    };
    await client.call("agents.deleteSession", { sessionId: await made("Deleted while closed") });
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await settings.waitFor();
    await expect.poll(count).toBe(before + 1);
    expect(await page.locator(".nv-settings-page").textContent()).toContain("Deleted while closed");
    await client.call("agents.deleteSession", { sessionId: await made("Deleted while shown") });
    await expect.poll(() => page.locator(".nv-settings-page").textContent()).toContain("Deleted while shown");
    await expect.poll(count).toBe(before + 2);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});

describe("apps page", () => {
  let page: Page;
  let problems: string[];
  const logged: string[] = [];
  const row = (title: string) => page.getByTestId("app-row").filter({ has: page.locator("strong", { hasText: title }) });
  beforeAll(async () => {
    await control.call("standin.putApp", {
      appId: "vault", name: "Vault", span: { cols: 2, rows: 1 },
      secrets: [{ name: "API_KEY", set: false }, { name: "REGION", set: true }],
    });
    await control.call("standin.putApp", { appId: "plain", name: "Plain" });
    await control.call("standin.putApp", { appId: "probe", name: "Probe", home: null, secrets: [{ name: "TOKEN", set: true }] });
    await control.call("standin.putApp", { appId: "far", name: "Far", machine: "m4", status: "running" });
    ({ page, problems } = await openApp(h, { port: host.port, token: TOKEN }));
    page.on("console", (m) => logged.push(m.text()));
    await openSettings(page, "Apps");
  });
  afterAll(async () => {
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("sorts apps by title in their groups and shows another machine's app as a later version with nothing to do here", async () => {
    await expect.poll(() => page.getByTestId("app-group").locator("h4").allTextContents()).toEqual(["Your apps", "Kept"]);
    expect(await page.getByTestId("app-group").first().getByTestId("app-row").locator("strong").allTextContents()).toEqual(["Plain", "Probe", "Vault"]);
    const far = row("Far");
    expect(await far.textContent()).toContain("Later version");
    expect(await far.textContent()).not.toContain("Running");
    expect(await far.getByRole("button").count()).toBe(0);
  });

  it("sets, replaces and clears secrets that live only in their field", async () => {
    const SECRET = "s3cr3t-Value-7f1c";
    const vault = row("Vault");
    await vault.getByRole("button", { name: "Secrets · 1 of 2 missing" }).click();
    expect(await row("Probe").getByRole("button", { name: "Secrets · 1 set" }).count()).toBe(1);
    const editor = vault.getByTestId("secrets-editor");
    const apiKey = editor.locator("[data-secret=API_KEY]");
    const region = editor.locator("[data-secret=REGION]");
    expect(await apiKey.textContent()).toContain("Missing");
    expect(await region.textContent()).toContain("Set");
    expect(await region.locator("input").count()).toBe(0);

    // Refused: the error stands under the field and the value stays there to try again.
    await control.call("standin.gate", { method: "apps.setSecret", error: { code: "internal", message: "the keyring is locked" } });
    const field = apiKey.getByLabel("Value for API_KEY");
    expect(await field.getAttribute("type")).toBe("password");
    expect(await field.getAttribute("placeholder")).toBe("Value");
    await field.fill(SECRET);
    await field.press("Enter");
    await expect.poll(() => apiKey.getByRole("alert").textContent()).toBe("the keyring is locked");
    expect(await field.inputValue()).toBe(SECRET);
    await control.call("standin.gate", { method: "apps.setSecret" });

    await apiKey.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => editor.getByRole("status").textContent()).toBe("Saved API_KEY. Vault gets it the next time it starts");
    expect(await control.call("standin.secrets", { app: "_user/vault" })).toEqual({ API_KEY: SECRET });
    await expect.poll(() => vault.getByRole("button", { name: "Secrets · 2 set" }).count()).toBe(1);
    expect(await apiKey.locator("input").count()).toBe(0);

    await region.getByRole("button", { name: "Replace" }).click();
    const next = region.getByLabel("New value for REGION");
    expect(await next.getAttribute("placeholder")).toBe("New value");
    await next.fill("eu-north");
    await region.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => editor.getByRole("status").textContent()).toBe("Saved REGION. Vault gets it the next time it starts");
    expect(await region.locator("input").count()).toBe(0);

    await apiKey.getByRole("button", { name: "Clear" }).click();
    await expect.poll(() => editor.getByRole("status").textContent()).toBe("Cleared API_KEY");
    expect(await control.call("standin.secrets", { app: "_user/vault" })).toEqual({ REGION: "eu-north" });
    await expect.poll(() => vault.getByRole("button", { name: "Secrets · 1 of 2 missing" }).count()).toBe(1);

    // The value went to the host and nowhere else the page keeps or shows.
    const kept = await page.evaluate(() => document.body.innerText + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(kept).not.toContain(SECRET);
    expect(logged.join("\n")).not.toContain(SECRET);
  });

  it("picks the size on the grid, saved with the workspace, and goes back to the default", async () => {
    expect(await row("Probe").getByRole("button", { name: /^Size on the grid/ }).count()).toBe(0);
    await row("Plain").getByRole("button", { name: "Size on the grid · 1×1" }).click();
    expect(await row("Plain").getByRole("button", { name: /^Use the default/ }).textContent()).toBe("Use the default: 1 × 1, one cell");

    const vault = row("Vault");
    await vault.getByRole("button", { name: "Size on the grid · 2×1" }).click();
    const picker = vault.getByRole("group", { name: "Panel size in grid cells" });
    const byDefault = picker.getByRole("button", { name: "Use the default: 2 × 1, as the app recommends" });
    expect(await byDefault.getAttribute("aria-pressed")).toBe("true");
    expect(await picker.locator("button.nv-on").count()).toBe(2);

    await picker.getByRole("button", { name: "3 × 2", exact: true }).click();
    await expect.poll(() => vault.getByRole("button", { name: "Size on the grid · 3×2" }).count()).toBe(1);
    const spans = async () => ((await client.call("workspace.load", {})) as { appSpans?: Record<string, unknown> } | null)?.appSpans ?? {};
    await expect.poll(spans).toEqual({ "_user/vault": { cols: 3, rows: 2 } });
    expect(await byDefault.getAttribute("aria-pressed")).toBe("false");
    expect(await picker.getByRole("button", { name: "3 × 2", exact: true }).getAttribute("aria-pressed")).toBe("true");

    // A new window reads the choice back from the workspace.
    const other = await openApp(h, { port: host.port, token: TOKEN });
    await openSettings(other.page, "Apps");
    const there = other.page.getByTestId("app-row").filter({ has: other.page.locator("strong", { hasText: "Vault" }) });
    await expect.poll(() => there.getByRole("button", { name: "Size on the grid · 3×2" }).count()).toBe(1);
    expect(other.problems).toEqual([]);
    await other.page.context().close();

    await byDefault.click();
    await expect.poll(spans).toEqual({});
    await expect.poll(() => vault.getByRole("button", { name: "Size on the grid · 2×1" }).count()).toBe(1);
  });
});
