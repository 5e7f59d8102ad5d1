// The session and project dialogs in Chromium against the real stand-in host: new session with a
// saved worktree setup and past conversations, the worktree manager, the hand-off warning, deleting
// a session in a dirty worktree, and deleting a project (typed name, folder to the trash).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { bridgeCalls, openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

let w: World;

async function menu(page: Page, owner: string, item: string) {
  const button = page.getByRole("button", { name: "Actions for " + owner });
  await button.hover();
  await button.click();
  await page.getByRole("menu", { name: "Actions for " + owner }).getByRole("menuitem", { name: item }).click();
}

beforeAll(async () => {
  w = await startWorld();
  const repo = await w.project("repo", { git: { branch: "main", changedFiles: 0, isRepo: true }, worktreeSetup: { command: "pnpm install", copyFiles: [".env.local"] } });
  await w.session(repo, "old one");
  await w.session(repo, "waiting", { pendingApproval: { requestId: "r1", detail: { kind: "command", command: "rm -rf x", cwd: "/" } } });
  await w.session(repo, "in tree", { worktree: { path: "/w/tree", branch: "feat/tree" } });
  await w.project("doomed");
  await w.control.call("standin.fixture", {
    name: "externalSessions",
    value: { standin: [
      { externalId: "e1", tool: "standin", title: "Fix the login bug", updatedAt: Date.now() - 3 * 3_600_000, branch: "fix/login", importedAs: w.ids["old one"] },
      { externalId: "e2", tool: "standin", title: "Write the docs", updatedAt: Date.now() - 120_000 },
    ] },
  });
  await w.control.call("standin.fixture", { name: "worktreeStatus", value: { dirty: true, changedFiles: 2 } });
  // Started beside other browser files on a loaded machine.
}, 300_000);

afterAll(async () => {
  await w?.close();
});

describe("session and project dialogs", () => {
  it("new session: saved setup summary, unchanged edit saves nothing, imported conversation jumps, other tools explain", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await expect.poll(() => page.locator(".nv-session-row").count(), { timeout: 20_000 }).toBe(3);
    await menu(page, "repo", "New session");
    const dialog = page.getByRole("dialog", { name: "New session" });
    expect(await dialog.locator(".nv-modal-title").textContent()).toBe("New session · repo");
    expect(await dialog.locator(".nv-warning").textContent()).toBe("3 sessions are already running in this directory. Editing the same files can lose changes.");
    const rows = dialog.getByRole("option");
    await expect.poll(() => rows.allTextContents()).toEqual([
      "Start a new conversation",
      "Fix the login buglast 3h agofix/loginAlready open · click to jump",
      "Write the docslast 2m ago",
    ]);
    // ↑/↓ outside text fields skip the imported conversation.
    await page.keyboard.press("ArrowDown");
    expect(await dialog.getByRole("option", { selected: true }).textContent()).toContain("Write the docs");
    expect(await dialog.getByRole("button", { name: "Load" }).count()).toBe(1);
    await page.keyboard.press("ArrowUp");
    await dialog.getByRole("checkbox").check();
    expect(await dialog.getByTestId("setup-summary").textContent()).toBe("setup: pnpm install · copies: .env.localEdit worktree setup");
    await dialog.getByRole("button", { name: "Edit worktree setup" }).click();
    await dialog.getByLabel("Setup command").fill(" pnpm install ");
    await dialog.getByLabel("Branch", { exact: true }).fill("  feat/new  ");
    await w.control.call("standin.received", { clear: true });
    await dialog.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    const sent = await w.methodsSent();
    expect(sent).toContain("agents.createSession");
    expect(sent).not.toContain("projects.setWorktreeSetup");

    await menu(page, "repo", "New session");
    await expect.poll(() => rows.count()).toBe(3);
    await w.control.call("standin.received", { clear: true });
    await rows.nth(1).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe("old one");
    expect(await w.methodsSent()).not.toContain("agents.createSession");

    await menu(page, "repo", "New session");
    await dialog.getByRole("radio", { name: /Echo agent/ }).click();
    await expect.poll(() => dialog.locator(".nv-past-note").textContent()).toBe("Could not load past conversations — the stand-in has no agent tools");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("hand-off warns about a pending approval; deleting a session in a dirty worktree says what is lost", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    await expect.poll(() => page.locator(".nv-session-row").count(), { timeout: 20_000 }).toBeGreaterThan(2);
    await menu(page, "waiting", "Hand off to a fresh session…");
    const handoff = page.getByRole("dialog", { name: "Hand off to a fresh session?" });
    expect(await handoff.locator(".nv-warning").textContent()).toBe(
      "This session is waiting on an approval. Asking for a note now would drop the approval card — answer it first, or build the note from the record.",
    );
    expect(await handoff.getByRole("button", { name: "Hand off" }).isDisabled()).toBe(true);
    await handoff.getByText("From the record", { exact: true }).click();
    expect(await handoff.locator(".nv-warning").count()).toBe(0);
    expect(await handoff.getByRole("button", { name: "Hand off" }).isDisabled()).toBe(false);
    await page.mouse.click(5, 790);
    await expect.poll(() => handoff.count()).toBe(0);

    await menu(page, "in tree", "Delete session…");
    const del = page.getByRole("dialog", { name: "Move this session to the trash?" });
    await expect.poll(() => del.getByTestId("worktree-note").locator("p").textContent()).toBe(
      "This session ran in a worktree — feat/tree. It stays where it is while the session is in the trash. 2 uncommitted changes would be lost once it is deleted.",
    );
    await del.getByRole("button", { name: "Move to trash" }).click();
    await expect.poll(() => del.count()).toBe(0);
    await expect.poll(() => page.locator(".nv-session-row", { hasText: "in tree" }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("delete project: the typed name with blanks enables it, and the project's own folder goes to the trash first", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN }, { trash_path: null });
    await expect.poll(() => page.locator(".nv-project").count(), { timeout: 20_000 }).toBe(2);
    await menu(page, "doomed", "Delete project…");
    const dialog = page.getByRole("dialog", { name: "Delete project" });
    const confirm = dialog.getByRole("button", { name: /^Delete/ });
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.getByLabel("Project name").fill("  doomed ");
    expect(await confirm.isDisabled()).toBe(false);
    await dialog.getByRole("checkbox").check();
    expect(await confirm.textContent()).toBe("Delete and trash folder");
    await w.control.call("standin.gate", { method: "projects.delete", error: { code: "internal", message: "store is busy" } });
    await confirm.click();
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("store is busy");
    // The retry deletes the project without trashing a folder that is already gone.
    await w.control.call("standin.gate", { method: "projects.delete" });
    await confirm.click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await bridgeCalls(page, "trash_path")).toEqual([{ path: w.dirs.doomed }]);
    await expect.poll(() => page.locator(".nv-project").count()).toBe(1);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
