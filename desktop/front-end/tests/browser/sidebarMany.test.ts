// The sidebar with hundreds of sessions in Chromium against the real stand-in host: it holds only the
// rows in view and a few around them (of a list out of the view, only its row nearest the view),
// shows every session once and in order as the list scrolls, keeps the rows drawn where the list is
// when a project above it folds, and keeps the row that has the focus when it is scrolled away.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp } from "./harness";
import { TOKEN, startWorld, type World } from "./world";

const MANY = 300;
let w: World;

beforeAll(async () => {
  w = await startWorld();
  const few = await w.project("few");
  // Folded, it moves the long list up by more than the rows drawn around the view.
  await Promise.all(Array.from({ length: 30 }, (_, i) => w.session(few, "f" + String(i).padStart(2, "0"))));
  const many = await w.project("many");
  const names = Array.from({ length: MANY }, (_, i) => "s" + String(i).padStart(3, "0"));
  for (let i = 0; i < names.length; i += 25) await Promise.all(names.slice(i, i + 25).map((n) => w.session(many, n)));
}, 300_000);

afterAll(async () => {
  await w?.close();
});

/** The scroller's view, the part of the long project's list within it, and the drawn rows' names and span. */
function look(page: Page, projectId: string) {
  return page.evaluate((projectId) => {
    const scroller = document.querySelector(".nv-side-list")!;
    const list = document.querySelector(`.nv-project[data-project-id='${projectId}'] .nv-rows`)!;
    const view = scroller.getBoundingClientRect();
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll(".nv-session-row")].map((r) => ({ name: r.querySelector(".nv-row-name")!.textContent!, box: r.getBoundingClientRect() }));
    return {
      scrollTop: scroller.scrollTop,
      scrollHeight: scroller.scrollHeight,
      height: scroller.clientHeight,
      // The stretch of the view the list takes, if any.
      want: { top: Math.max(view.top, box.top), bottom: Math.min(view.bottom, box.bottom) },
      drawn: { top: Math.min(...rows.map((r) => r.box.top)), bottom: Math.max(...rows.map((r) => r.box.bottom)) },
      rows: rows.length,
      inView: rows.filter((r) => r.box.bottom > view.top && r.box.top < view.bottom).map((r) => r.name),
    };
  }, projectId);
}

async function scrollTo(page: Page, top: number): Promise<void> {
  await page.evaluate((top) => {
    document.querySelector(".nv-side-list")!.scrollTop = top;
  }, top);
  // The list draws the rows of the new place in the scroll event's frame.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe("a sidebar of hundreds of sessions", { timeout: 150_000 }, () => {
  it("holds only the rows in view, shows every session once and in order as it scrolls, and keeps them in place when a project above folds", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const many = w.ids.many!;
    const stored = ((await w.client.call("sessions.list", {})) as { name: string; projectId: string }[]).filter((s) => s.projectId === many).map((s) => s.name);
    await expect.poll(async () => (await look(page, many)).rows, { timeout: 20_000 }).toBeGreaterThan(0);
    const first = await look(page, many);
    expect(first.scrollHeight).toBeGreaterThan(MANY * 25);
    // The long list starts below the view: it draws only its first row until the view comes to it.
    expect(first.want.bottom).toBeLessThanOrEqual(first.want.top);
    expect(first.rows).toBe(1);

    // Down the whole list a view at a time: each view is covered by drawn rows, and the rows seen are
    // the project's sessions in their order, each once.
    const seen: string[] = [];
    for (let top = 0; ; top += first.height - 40) {
      await scrollTo(page, top);
      const now = await look(page, many);
      if (now.want.bottom > now.want.top) {
        expect(now.drawn.top).toBeLessThanOrEqual(now.want.top + 1);
        expect(now.drawn.bottom).toBeGreaterThanOrEqual(now.want.bottom - 1);
      }
      for (const name of now.inView) if (!seen.includes(name)) seen.push(name);
      expect(now.rows).toBeLessThan(80);
      if (now.scrollTop + now.height >= now.scrollHeight - 1) break;
    }
    expect(seen).toEqual(stored);
    // At the end the project above is out of the view, and draws only its last row.
    expect((await look(page, w.ids.few!)).rows).toBe(1);

    // Halfway down, the project above folds and unfolds: the long list moves without a scroll (the
    // real window's engine keeps the scroll offset as it is, where Chromium would move it to keep the
    // rows in view), and what it draws moves with it.
    await page.addStyleTag({ content: ".nv-side-list { overflow-anchor: none; }" });
    await scrollTo(page, (first.scrollHeight - first.height) / 2);
    for (const shut of [true, false]) {
      const before = await look(page, many);
      await page.evaluate((id) => document.querySelector<HTMLElement>(`.nv-project[data-project-id='${id}'] .nv-fold`)!.click(), w.ids.few!);
      await expect.poll(() => page.locator(`.nv-project[data-project-id='${w.ids.few}'] .nv-fold`).getAttribute("aria-expanded")).toBe(String(!shut));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const now = await look(page, many);
      expect(now.scrollTop).toBe(before.scrollTop);
      expect(now.inView).not.toEqual(before.inView);
      expect(now.drawn.top).toBeLessThanOrEqual(now.want.top + 1);
      expect(now.drawn.bottom).toBeGreaterThanOrEqual(now.want.bottom - 1);
    }
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it("keeps the row that has the focus when the list scrolls it away, and opens its session from the keys", async () => {
    const { page, problems } = await openApp(w.h, { port: w.host.port, token: TOKEN });
    const many = w.ids.many!;
    const row = page.locator(".nv-session-row", { has: page.locator(".nv-row-name", { hasText: /^s002$/ }) });
    await expect.poll(() => page.locator(`.nv-project[data-project-id='${many}'] .nv-project-head`).count(), { timeout: 20_000 }).toBe(1);
    await page.locator(`.nv-project[data-project-id='${many}'] .nv-project-head`).scrollIntoViewIfNeeded();
    await expect.poll(() => row.count()).toBe(1);
    await row.focus();
    const end = await look(page, many);
    await scrollTo(page, end.scrollHeight);
    const far = await look(page, many);
    expect(far.inView).not.toContain("s002");
    expect(far.inView).toContain("s299");
    expect(await page.evaluate(() => document.activeElement?.querySelector(".nv-row-name")?.textContent)).toBe("s002");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".nv-session-row[aria-current=page] .nv-row-name").allTextContents()).toEqual(["s002"]);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
