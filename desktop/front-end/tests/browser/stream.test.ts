// The conversation stream in Chromium against the real stand-in host: following the bottom while
// an answer streams and letting go when the reader scrolls up, the pinned user message, the
// reader's place kept across a session switch and across an older page (also while sessions
// stream and while the user scrolls), clipped tool results, pictures the host serves, and hostile
// agent text that must stay text.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { buildHost, openClient, openControl, startHost, type RunningHost } from "../integration/standin";
import { openApp, startHarness, untilStill, type AppPage, type Harness } from "./harness";

const TOKEN = "integration-token";
// A 1×1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
let h: Harness;
let host: RunningHost;
let control: Awaited<ReturnType<typeof openControl>>;
let client: Awaited<ReturnType<typeof openClient>>["client"];
// The events the host sent the tests' own client: the deltas of a stream as the host sends them,
// whether or not the page draws the row they grow.
let hostEvents: Awaited<ReturnType<typeof openClient>>["events"];
let app: AppPage;
let projectId = "";
let work = "";
const ids: Record<string, string> = {};

async function newSession(name: string, seed: number): Promise<string> {
  const s = (await client.call("agents.createSession", { projectId, cwd: work, tool: "standin" })) as { id: string };
  await client.call("sessions.rename", { sessionId: s.id, name });
  if (seed > 0) await control.call("standin.seedMessages", { sessionId: s.id, count: seed });
  ids[name] = s.id;
  return s.id;
}

beforeAll(async () => {
  host = await startHost(buildHost());
  control = await openControl(host.port);
  ({ client, events: hostEvents } = await openClient(host.port));
  work = mkdtempSync(join(tmpdir(), "nv-stream-"));
  writeFileSync(join(work, "shot.png"), Buffer.from(PNG, "base64"));
  projectId = ((await client.call("projects.add", { path: work })) as { id: string }).id;
  await newSession("long one", 2000);
  await newSession("long two", 400);
  await newSession("long three", 400);
  await newSession("long four", 400);
  await newSession("long five", 400);
  await newSession("short", 150);
  await newSession("plain", 0);
  h = await startHarness();
  app = await openApp(h, { port: host.port, token: TOKEN });
}, 120_000);

afterAll(async () => {
  await app?.page.context().close();
  control?.close();
  client?.close();
  await host?.stop();
  await h?.close();
});

async function openSession(page: Page, name: string, rows = true) {
  await page.locator(".nv-session-row", { hasText: name }).click();
  await expect.poll(() => page.locator(".nv-session-head h2").textContent()).toBe(name);
  await expect.poll(() => page.locator(".nv-stream:not(.nv-settling)").count(), { timeout: 10_000 }).toBe(1);
  if (rows) await expect.poll(() => page.locator(".nv-row").count(), { timeout: 10_000 }).toBeGreaterThan(0);
}

/** A new session of `seed` stored messages, once the sidebar lists it, opened; answers its id. */
async function openNewSession(page: Page, name: string, seed: number, rows = true): Promise<string> {
  const id = await newSession(name, seed);
  await expect.poll(() => page.locator(".nv-session-row", { hasText: name }).count(), { timeout: 10_000 }).toBe(1);
  await openSession(page, name, rows);
  return id;
}

/**
 * Runs `watch` while the session's load stream goes on, then ends the stream as a completed turn,
 * whether `watch` passed or not; answers how many deltas were sent.
 */
async function watchThenEnd(id: string, watch: () => Promise<void>): Promise<number> {
  let sent: number;
  try {
    await watch();
  } finally {
    ({ sent } = (await control.call("standin.stopStream", { sessionId: id, complete: true })) as { sent: number });
  }
  return sent;
}

/** The first row whose end is below the stream's top edge, and how far its top is above that edge. */
function topRow(page: Page): Promise<{ seq: number; offset: number; fromBottom: number }> {
  return page.evaluate(() => {
    const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
    const edge = el.getBoundingClientRect().top;
    const rows = [...el.querySelectorAll<HTMLElement>(".nv-row")].sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
    const row = rows.find((r) => r.getBoundingClientRect().bottom > edge)!;
    return { seq: Number(row.dataset.seq), offset: Math.round(edge - row.getBoundingClientRect().top), fromBottom: el.scrollHeight - el.clientHeight - el.scrollTop };
  });
}

const fromBottom = (page: Page) => page.evaluate(() => {
  const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
  return el.scrollHeight - el.clientHeight - el.scrollTop;
});

/**
 * End on the focused list: the view goes to the bottom, and follows it while the answer grows by
 * 200 px. End's scroll is the reader's until it stood still for a few frames, and the list goes to
 * the real bottom then; on a loaded machine the page can draw no frame for seconds after the view
 * reached the bottom, and then the whole growth at once, before that scroll is over. So the view is
 * waited for: a list that does not follow falls further behind with every delta and never gets there.
 */
async function endFollows(page: Page) {
  const stream = page.getByTestId("stream");
  await page.keyboard.press("End");
  await expect.poll(() => fromBottom(page), { timeout: 10_000 }).toBeLessThanOrEqual(80);
  const before = await stream.evaluate((el) => el.scrollHeight);
  await expect.poll(() => stream.evaluate((el) => el.scrollHeight), { timeout: 10_000 }).toBeGreaterThan(before + 200);
  await expect.poll(() => fromBottom(page), { timeout: 10_000 }).toBeLessThanOrEqual(80);
}

const frames = (page: Page, n: number) =>
  page.evaluate((count) => new Promise<void>((done) => {
    const step = (left: number) => (left === 0 ? done() : requestAnimationFrame(() => step(left - 1)));
    step(count);
  }), n);

/** Where the row of this seq is in the list, -1 when it is not drawn. */
const indexOf = (page: Page, seq: number) =>
  page.evaluate((s) => Number(document.querySelector<HTMLElement>(`.nv-row[data-seq="${s}"]`)?.dataset.index ?? -1), seq);

/** How far the top of the row of this seq is above the stream's top edge; null when it is not drawn. */
const offsetOf = (page: Page, seq: number) =>
  page.evaluate((s) => {
    const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
    const row = el.querySelector<HTMLElement>(`.nv-row[data-seq="${s}"]`);
    return row ? Math.round(el.getBoundingClientRect().top - row.getBoundingClientRect().top) : null;
  }, seq);

/**
 * Scrolls near the top of the open session while the host holds the older page, reads the row at the
 * top edge, lets the page come and checks that the page went in front of that row and the row stayed
 * where it was on screen. The reader scrolls there holding the pointer down on the list, as on its
 * scroll bar: a position set with nothing of the user's around it is the page's own, and the list
 * makes up for rows measured above it, which may take the view past where the older page is asked
 * for before the scroll is seen. With `held`, the reader still holds the pointer while the page's
 * rows take their heights; otherwise they let go before the page comes.
 */
async function olderPageKeepsPlace(page: Page, { held = false, last = false } = {}) {
  const stream = page.getByTestId("stream");
  const older = page.locator(".nv-older");
  await expect.poll(() => older.textContent()).toBe("Load earlier messages");
  await control.call("standin.gate", { method: "messages.load", hold: true });
  let at: Awaited<ReturnType<typeof topRow>>;
  let before: number;
  try {
    await stream.dispatchEvent("pointerdown");
    await stream.evaluate((el) => (el.scrollTop = 250));
    await expect.poll(() => older.textContent(), { timeout: 10_000 }).toBe("Loading earlier messages…");
    // The list draws the rows of the new position on its next frame.
    await expect
      .poll(() => page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
        const edge = el.getBoundingClientRect().top;
        return [...el.querySelectorAll<HTMLElement>(".nv-row")].some((r) => r.getBoundingClientRect().bottom > edge);
      }))
      .toBe(true);
    await frames(page, 2);
    at = await topRow(page);
    before = await indexOf(page, at.seq);
    expect(before).toBeGreaterThanOrEqual(0);
  } finally {
    if (!held) await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup")));
    await control.call("standin.gate", { method: "messages.load" });
  }
  try {
    // The older page goes in front of the row at the top edge, which is still drawn.
    // (A page of 100 stored messages makes more than 50 rows; the last one here holds 50 messages.)
    await expect.poll(() => indexOf(page, at.seq), { timeout: 10_000 }).toBeGreaterThanOrEqual(before + (last ? 30 : 50));
    if (last) await expect.poll(() => older.count()).toBe(0);
    else expect(await older.textContent()).toBe("Load earlier messages");
    // The new rows above take their real heights over the next frames; the reader's row stays put.
    for (const wait of [1, 3, 10]) {
      await frames(page, wait);
      const now = await offsetOf(page, at.seq);
      expect(now).not.toBeNull();
      expect(Math.abs(now! - at.offset)).toBeLessThanOrEqual(2);
    }
  } finally {
    if (held) await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup")));
  }
}

/** Until the list stands still: a wheel may scroll smoothly over several frames. */
async function standsStill(page: Page) {
  await expect
    .poll(async () => {
      const a = await fromBottom(page);
      await frames(page, 3);
      return a === (await fromBottom(page));
    }, { timeout: 10_000 })
    .toBe(true);
}

/**
 * Reads the open session's place once the list stands still (a wheel may scroll smoothly over several
 * frames), opens another session and this one again, and checks that the row that was at the top edge
 * is where it was on screen, to the pixel. Which row counts as the top one is not compared: a row
 * ending within a pixel of the edge may fall either side of it once the place is rounded to pixels.
 */
async function comesBackToItsPlace(page: Page) {
  await standsStill(page);
  const place = await topRow(page);
  const name = await page.locator(".nv-session-head h2").textContent();
  await openSession(page, "plain", false);
  await openSession(page, name!);
  const back = await offsetOf(page, place.seq);
  expect(back).not.toBeNull();
  expect(Math.abs(back! - place.offset)).toBeLessThanOrEqual(1);
}

describe("the conversation stream", () => {
  it("opens at the bottom, lets go when the reader scrolls up while an answer streams, and follows again at the bottom", async () => {
    const { page, problems } = app;
    await openSession(page, "long one");
    expect(await fromBottom(page)).toBeLessThanOrEqual(80);
    expect(await page.locator(".nv-older").textContent()).toBe("Load earlier messages");
    await control.call("standin.stream", { sessionId: ids["long one"], count: 3000, perSecond: 40, text: "more words\n\n" });
    try {
      await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
      const stream = page.getByTestId("stream");
      await stream.hover();
      await page.mouse.wheel(0, -400);
      // The answer keeps growing below while the reader stays where they went.
      const before = await stream.evaluate((el) => el.scrollHeight);
      await expect.poll(() => stream.evaluate((el) => el.scrollHeight), { timeout: 10_000 }).toBeGreaterThan(before + 200);
      expect(await fromBottom(page)).toBeGreaterThan(300);
      // A user message above the top edge is pinned; a click shows it whole.
      const sticky = page.getByTestId("sticky-user");
      await expect.poll(() => sticky.count()).toBe(1);
      expect(await sticky.textContent()).toMatch(/^Question \d+: how does step \d+ work\?$/);
      await sticky.click();
      await expect.poll(() => sticky.getAttribute("class")).toContain("nv-open");
      // Back at the bottom, the view follows the stream again. (A position written from outside the
      // page's frames could meet the answer grown past it before its scroll event, on a loaded page.)
      await stream.focus();
      await endFollows(page);
    } finally {
      // The later cases read other sessions with nothing streaming.
      await control.call("standin.stopStream", { sessionId: ids["long one"] });
    }
    expect(problems).toEqual([]);
  }, 60_000);

  it("draws an opening session's rows near its end from the first render, never its top rows", async () => {
    const { page } = app;
    await openSession(page, "plain", false);
    await page.evaluate(() => {
      const seen: number[] = [];
      (window as unknown as { __nvMounted: number[] }).__nvMounted = seen;
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            if (n instanceof HTMLElement && n.classList.contains("nv-row")) seen.push(Number(n.dataset.index));
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await openSession(page, "long four");
    const { mounted, count } = await page.evaluate(() => ({
      mounted: (window as unknown as { __nvMounted: number[] }).__nvMounted,
      count: Number(document.querySelector<HTMLElement>(".nv-row:last-child")?.dataset.index ?? 0) + 1,
    }));
    expect(count).toBeGreaterThan(60);
    expect(mounted.length).toBeGreaterThan(0);
    // The rows a view and its overscan take at the end: none from the first half of the page.
    expect(Math.min(...mounted)).toBeGreaterThan(count / 2);
  });

  it("pins the last question above the view from the frame it first shows, and no other while the rows around the view are measured", async () => {
    const { page, problems } = app;
    await openSession(page, "plain", false);
    await page.evaluate(() => {
      // The question each frame painted. A task queued from a frame's callbacks runs after it
      // painted: what changes before then is what that frame shows.
      let frame = 0;
      const shown = new Map<number, string>();
      (window as unknown as { __nvPinned: Map<number, string> }).__nvPinned = shown;
      const step = () => {
        setTimeout(() => (frame += 1), 0);
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
      new MutationObserver(() => {
        const seq = document.querySelector(".nv-sticky-user")?.getAttribute("data-seq");
        if (seq) shown.set(frame, seq);
      }).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
    });
    await openSession(page, "long two");
    await untilStill(page, ".nv-session");
    const pinned = await page.getByTestId("sticky-user").getAttribute("data-seq");
    const shown = await page.evaluate(() => [...(window as unknown as { __nvPinned: Map<number, string> }).__nvPinned.values()]);
    expect(shown.filter((seq, i) => seq !== shown[i - 1])).toEqual([pinned]);
    expect(problems).toEqual([]);
  });

  // A user message just below the top edge is in view, one just above it is not: the rows start
  // below the older-messages button, which must not count as part of the view.
  it.each([
    ["just below the top edge: the one before it", 20],
    ["just above the top edge: that one", -20],
  ] as const)("pins, with older messages still to load and a user message %s", async (_, below) => {
    const { page, problems } = app;
    const name = `pins ${below}`;
    await newSession(name, 400);
    await expect.poll(() => page.locator(".nv-session-row", { hasText: name }).count(), { timeout: 10_000 }).toBe(1);
    await openSession(page, name);
    expect(await page.locator(".nv-older").count()).toBe(1);
    const stream = page.getByTestId("stream");
    // A user message in the middle of the loaded rows, put `below` px under the view's top edge by
    // the reader, holding the pointer down on the list as on its scroll bar: a position set with
    // nothing of the user's around it is the page's own, which a list following the bottom may take
    // back to the bottom before it sees the scroll.
    await stream.dispatchEvent("pointerdown");
    let seq: number;
    try {
      seq = await stream.evaluate((el, below) => {
        const users = [...el.querySelectorAll<HTMLElement>(".nv-row-user")];
        const row = users[Math.floor(users.length / 2)];
        el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - below;
        return Number(row.dataset.seq);
      }, below);
      await standsStill(page);
      // Rows above it measured for the first time on the way moved it: it is put there again.
      await stream.evaluate((el, [seq, below]) => {
        const row = el.querySelector<HTMLElement>(`.nv-row[data-seq="${seq}"]`)!;
        el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - below;
      }, [seq, below] as const);
      await standsStill(page);
    } finally {
      await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup")));
    }
    const expected = await stream.evaluate((el, seq) => {
      const row = el.querySelector<HTMLElement>(`.nv-row[data-seq="${seq}"]`)!;
      const edge = el.getBoundingClientRect().top;
      const above = [...el.querySelectorAll<HTMLElement>(".nv-row-user")].filter((r) => r.getBoundingClientRect().top < edge);
      above.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
      return { rowTop: row.getBoundingClientRect().top - edge, pinned: above.at(-1)?.dataset.seq ?? null, fromBottom: el.scrollHeight - el.clientHeight - el.scrollTop };
    }, seq);
    expect(Math.sign(expected.rowTop), JSON.stringify(expected)).toBe(Math.sign(below));
    if (below > 0) expect(expected.pinned).not.toBe(String(seq));
    else expect(expected.pinned).toBe(String(seq));
    await expect.poll(() => page.getByTestId("sticky-user").getAttribute("data-seq")).toBe(expected.pinned);
    expect(problems).toEqual([]);
  });

  it("shows an opening session at its end, rows measured and in place, in the frame its page arrives, and the rows beyond its edge after", async () => {
    const { page, problems } = app;
    await openSession(page, "plain", false);
    // Frames counted from the rows' first drawing to the end of the settling, and the list as it
    // is when it shows: its distance from the bottom and rows overlapping or apart.
    await page.evaluate(() => {
      const seen = { frames: 0, drawnAt: -1, shownAt: -1, fromBottom: -1, misplaced: -1, topSeq: -1, topOffset: 0 };
      (window as unknown as { __nvOpening: typeof seen }).__nvOpening = seen;
      const tick = () => {
        seen.frames += 1;
        if (seen.shownAt < 0) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const watch = new MutationObserver(() => {
        if (seen.drawnAt < 0 && document.querySelector(".nv-stream .nv-row")) seen.drawnAt = seen.frames;
        const el = document.querySelector<HTMLElement>(".nv-stream:not(.nv-settling)");
        if (seen.drawnAt < 0 || !el?.querySelector(".nv-row")) return;
        seen.shownAt = seen.frames;
        seen.fromBottom = el.scrollHeight - el.clientHeight - el.scrollTop;
        const rows = [...el.querySelectorAll<HTMLElement>(".nv-row")].map((r) => r.getBoundingClientRect()).sort((a, b) => a.top - b.top);
        seen.misplaced = rows.filter((r, i) => i > 0 && Math.abs(r.top - rows[i - 1].bottom) > 1).length;
        const edge = el.getBoundingClientRect().top;
        const top = [...el.querySelectorAll<HTMLElement>(".nv-row")].find((r) => r.getBoundingClientRect().top <= edge && r.getBoundingClientRect().bottom > edge);
        seen.topSeq = Number(top?.dataset.seq ?? -1);
        seen.topOffset = top ? Math.round(edge - top.getBoundingClientRect().top) : 0;
        watch.disconnect();
      });
      watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["class"] });
    });
    await openSession(page, "long five");
    const seen = await page.evaluate(() => (window as unknown as { __nvOpening: Record<string, number> }).__nvOpening);
    expect(seen.drawnAt).toBeGreaterThanOrEqual(0);
    expect(seen.shownAt).toBe(seen.drawnAt);
    expect(seen.fromBottom).toBeLessThanOrEqual(80);
    expect(seen.misplaced).toBe(0);
    // Then the rows beyond the top edge (12 of them) come, and the view does not move.
    const above = () =>
      page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
        const edge = el.getBoundingClientRect().top;
        return [...el.querySelectorAll<HTMLElement>(".nv-row")].filter((r) => r.getBoundingClientRect().bottom <= edge).length;
      });
    await expect.poll(above, { timeout: 10_000 }).toBeGreaterThanOrEqual(12);
    expect(seen.topSeq).toBeGreaterThan(0);
    expect(await offsetOf(page, seen.topSeq)).toBe(seen.topOffset);
    expect(await fromBottom(page)).toBeLessThanOrEqual(80);
    expect(problems).toEqual([]);
  });

  it("leaves the view to a reader who scrolls up smoothly while holding the list as an answer streams", async () => {
    const { page, problems } = app;
    await openSession(page, "long five");
    expect(await fromBottom(page)).toBeLessThanOrEqual(80);
    await control.call("standin.stream", { sessionId: ids["long five"], count: 3000, perSecond: 40, text: "more words\n\n" });
    try {
      await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
      const stream = page.getByTestId("stream");
      // Held (as on its scroll bar) and scrolled smoothly over the frames in which the answer grows.
      await stream.dispatchEvent("pointerdown");
      await stream.evaluate((el) => el.scrollBy({ top: -400, behavior: "smooth" }));
      const before = await stream.evaluate((el) => el.scrollHeight);
      await expect.poll(() => stream.evaluate((el) => el.scrollHeight), { timeout: 10_000 }).toBeGreaterThan(before + 200);
      expect(await fromBottom(page)).toBeGreaterThan(300);
    } finally {
      await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup")));
      await control.call("standin.stopStream", { sessionId: ids["long five"] });
    }
    expect(problems).toEqual([]);
  });

  // Also on a fresh page whose processor runs 16 times slower once the session is open, as on a
  // loaded machine: rows there take their heights late, and make-ups for them meet the bottom of
  // the list. The fault shows only while the stream keeps that page busy, and a page kept busy
  // answers the test's reads late: its timers and the debugger's evaluations wait behind its
  // messages and frames, tens of seconds each on two processors with one kept busy, while the page
  // itself keeps up with the stream (a test of a few dozen reads took 13 minutes there). So the
  // test's waits and the reader's wheel run inside the page, in one evaluation.
  it.each([
    ["", 1],
    [", its processor 16 times slower", 16],
  ] as const)("leaves the view to a reader who wheels up while an answer streams into a page that stalls%s", async (_, slower) => {
    const { page, problems } = slower === 1 ? app : await openApp(h, { port: host.port, token: TOKEN });
    // Limits for a fault only.
    const limit = slower === 1 ? 30_000 : 400_000;
    if (page !== app.page) page.setDefaultTimeout(limit);
    const name = `wheel ${slower}`;
    const id = await newSession(name, 400);
    try {
      await expect.poll(() => page.locator(".nv-session-row", { hasText: name }).count(), { timeout: limit }).toBe(1);
      await openSession(page, name);
      if (slower !== 1) await (await page.context().newCDPSession(page)).send("Emulation.setCPUThrottlingRate", { rate: slower });
      // Longer than the slowed page may take to answer the evaluation: the answer still grows once it does.
      await control.call("standin.stream", { sessionId: id, count: 40_000, perSecond: 40, text: "more words\n\n" });
      const after = await page.evaluate(async (limitMs) => {
        const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
        const deadline = performance.now() + limitMs;
        const until = (what: string, done: () => boolean) =>
          new Promise<void>((resolve, reject) => {
            const look = () => {
              if (done()) resolve();
              else if (performance.now() > deadline) reject(new Error("the page never " + what));
              else requestAnimationFrame(look);
            };
            look();
          });
        const fromBottom = () => el.scrollHeight - el.clientHeight - el.scrollTop;
        // The reader wheels up within the answer, which so stays drawn: it starts more than the
        // wheel's 600 px above the view's top edge. An answer left below the rows the list draws
        // grows unseen, and the list's height, what this test reads, stops following it until the
        // reader comes back.
        const answerAbove = () => {
          const rows = [...el.querySelectorAll<HTMLElement>(".nv-row")];
          const last = rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).at(-1);
          return last ? el.getBoundingClientRect().top - last.getBoundingClientRect().top : 0;
        };
        await until("showed the answer working", () => document.querySelectorAll('[data-testid="activity-row"]').length === 1);
        await until("followed the answer to the bottom", () => fromBottom() <= 80);
        await until("grew the answer past the view's top", () => answerAbove() > 600 + 200);
        // A wheel up scrolls smoothly over the next frames; the page then stalls for longer than a
        // wheel counts as the reader's scrolling, as a loaded machine's page does, while deltas come.
        // The wheel comes in a task of its own between frames, as a reader's does (a page's timers
        // wait behind its messages while it is this busy; a message on a channel does not).
        const before = await new Promise<number>((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            el.dispatchEvent(new WheelEvent("wheel", { deltaY: -600, bubbles: true, cancelable: true }));
            el.scrollBy({ top: -600, behavior: "smooth" });
            const stall = performance.now() + 800;
            while (performance.now() < stall);
            channel.port1.close();
            resolve(el.scrollHeight);
          };
          channel.port2.postMessage(null);
        });
        await until("grew the answer after the wheel", () => el.scrollHeight > before + 200);
        // The wheel's smooth scroll may still be under way: it is over once the list stands still
        // for a frame, or once the list is back at the bottom, where the fault took the reader.
        let was = NaN;
        await until("let the reader's scroll end", () => {
          const still = el.scrollTop === was;
          was = el.scrollTop;
          return still || fromBottom() <= 80;
        });
        // The fault took the reader down a while after their scroll, as the list grew on: the view
        // is watched in every frame while the answer grows by another 1,000 px.
        let least = fromBottom();
        const grown = el.scrollHeight;
        await until("grew the answer on", () => {
          least = Math.min(least, fromBottom());
          return el.scrollHeight > grown + 1000;
        });
        return least;
      }, limit);
      expect(after).toBeGreaterThan(300);
    } finally {
      await control.call("standin.stopStream", { sessionId: id });
      if (page !== app.page) await page.context().close();
    }
    expect(problems).toEqual([]);
  }, 900_000);

  // The keys that scroll the focused list up, and how far up each takes it at least: a line, most
  // of a view, or the top.
  it.each([
    ["PageUp", "half a view"],
    ["ArrowUp", "30 px"],
    ["Home", "the top"],
    ["Shift+Space", "half a view"],
  ] as const)(
    "leaves the view to a reader who presses %s on the list while an answer streams into a page that stalls (up by %s), and follows again after End",
    async (key, up) => {
      const { page, problems } = app;
      const name = `keys ${key}`;
      // Fewer messages than a page: the top the Home key goes to is the conversation's own.
      const id = await openNewSession(page, name, 96);
      const deltas = () => hostEvents.filter((e) => e.type === "message_delta" && e.sessionId === id).length;
      /** Until the host sent `n` more deltas and the page had a few frames to take them in. */
      const grown = async (n: number) => {
        const from = deltas();
        await expect.poll(deltas, { timeout: 10_000 }).toBeGreaterThanOrEqual(from + n);
        await frames(page, 3);
      };
      await control.call("standin.stream", { sessionId: id, count: 3000, perSecond: 40, text: "more words\n\n" });
      try {
        await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
        await expect.poll(() => fromBottom(page)).toBeLessThanOrEqual(80);
        const stream = page.getByTestId("stream");
        await stream.focus();
        // The key scrolls smoothly over the next frames; the page stalls right after it for longer
        // than a key counts as the reader's scrolling, as a loaded machine's page does, while deltas
        // come. The highest place the list reaches tells whether the key's scroll went its way.
        const view = await stream.evaluate((el) => {
          const seen = { top: -1, highest: -1 };
          (window as unknown as { __nvKeyScroll: typeof seen }).__nvKeyScroll = seen;
          el.addEventListener("scroll", () => seen.top >= 0 && (seen.highest = Math.min(seen.highest, el.scrollTop)));
          const stall = (e: KeyboardEvent) => {
            if (e.key === "Shift") return;
            window.removeEventListener("keydown", stall);
            seen.top = seen.highest = el.scrollTop;
            const until = performance.now() + 800;
            while (performance.now() < until);
          };
          window.addEventListener("keydown", stall);
          return el.clientHeight;
        });
        await page.keyboard.press(key);
        await grown(20);
        // The list stands where the key took it (a list that follows the bottom never stands still
        // here), and stays there while the answer grows below.
        for (let i = 0; i < 50; i++) {
          const a = await stream.evaluate((el) => el.scrollTop);
          await frames(page, 3);
          if (a === (await stream.evaluate((el) => el.scrollTop))) break;
        }
        const { top, highest } = await page.evaluate(() => (window as unknown as { __nvKeyScroll: { top: number; highest: number } }).__nvKeyScroll);
        expect(top).toBeGreaterThan(0);
        if (up === "the top") expect(highest).toBeLessThanOrEqual(1);
        else expect(top - highest).toBeGreaterThanOrEqual(up === "30 px" ? 30 : view / 2);
        const place = await topRow(page);
        if (up === "the top") expect(place.offset).toBeLessThanOrEqual(1);
        await grown(20);
        const now = await offsetOf(page, place.seq);
        expect(now).not.toBeNull();
        expect(Math.abs(now! - place.offset)).toBeLessThanOrEqual(1);
        expect(await fromBottom(page)).toBeGreaterThan(200);
        // End takes the reader back to the bottom, which the list follows again.
        await endFollows(page);
      } finally {
        await control.call("standin.stopStream", { sessionId: id });
      }
      expect(problems).toEqual([]);
    },
    // Two stalls, two waits for the answer to grow and up to fifty looks a few frames apart: over
    // a minute on two loaded cores once, where a test cut short went on beside the next one.
    180_000,
  );

  // Keys that scroll the list nowhere up: the list keeps following the bottom as the answer grows.
  it.each([
    ["Home", "on the list at its top, the answer still shorter than the view", "top"],
    ["PageUp", "in the composer", "composer"],
  ] as const)("keeps following the bottom after %s %s", async (key, _, where) => {
    const { page, problems } = app;
    const name = `keys none ${key}`;
    const id = await openNewSession(page, name, where === "top" ? 0 : 96, where !== "top");
    const stream = page.getByTestId("stream");
    try {
      // A slow start keeps the answer within the view until the key is pressed.
      await control.call("standin.stream", { sessionId: id, count: 3000, perSecond: where === "top" ? 1 : 40, text: "more words\n\n" });
      await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
      await expect.poll(() => fromBottom(page)).toBeLessThanOrEqual(80);
      const target = where === "top" ? stream : page.getByTestId("composer");
      await target.focus();
      await page.keyboard.press(key);
      if (where === "top") {
        // The list had nowhere to go up to: all of it fitted in the view.
        expect(await stream.evaluate((el) => el.scrollHeight <= el.clientHeight)).toBe(true);
        await control.call("standin.stopStream", { sessionId: id });
        await control.call("standin.stream", { sessionId: id, count: 3000, perSecond: 40, text: "more words\n\n" });
      }
      const before = await stream.evaluate((el) => Math.max(el.scrollHeight, el.clientHeight));
      await expect.poll(() => stream.evaluate((el) => el.scrollHeight), { timeout: 10_000 }).toBeGreaterThan(before + 200);
      expect(await fromBottom(page)).toBeLessThanOrEqual(80);
    } finally {
      await control.call("standin.stopStream", { sessionId: id });
    }
    expect(problems).toEqual([]);
  });

  // A control in a row above the view takes the focus with no scroll input around it (assistive
  // technology, Tab from a control outside the list): the browser brings it into view, and the list
  // lets go of the bottom as for a scroll of the reader's, though the answer grows in the frame after.
  it("leaves the view where a control in a row above it took the focus while an answer streams", async () => {
    const { page, problems } = app;
    const name = "focus above";
    const id = await openNewSession(page, name, 96);
    try {
      // A delta in every frame: the list renders the answer after every frame's callbacks.
      await control.call("standin.stream", { sessionId: id, count: 6000, perSecond: 200, text: "more words\n\n" });
      await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
      await expect.poll(() => fromBottom(page)).toBeLessThanOrEqual(80);
      // In a frame's callback, as the list's own read of the answer: its render comes before the
      // scroll event of the focus when the answer grew since the frame before, which is most frames.
      // Three times over, each time from the bottom again.
      const stream = page.getByTestId("stream");
      for (let round = 0; round < 3; round++) {
        const focused = await page.evaluate(() => new Promise<number>((done) => requestAnimationFrame(() => {
          const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
          const edge = el.getBoundingClientRect().top;
          const above = [...el.querySelectorAll<HTMLElement>(".nv-tool-toggle")].filter((b) => b.getBoundingClientRect().bottom < edge - 200);
          const button = above[above.length - 1];
          if (!button) return done(-1);
          button.focus();
          done(Number(button.closest<HTMLElement>(".nv-row")!.dataset.seq));
        })));
        expect(focused).toBeGreaterThan(0);
        const before = await stream.evaluate((el) => el.scrollHeight);
        await expect.poll(() => stream.evaluate((el) => el.scrollHeight), { timeout: 10_000 }).toBeGreaterThan(before + 200);
        const shown = await page.evaluate((seq) => {
          const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
          const box = el.getBoundingClientRect();
          const button = document.querySelector<HTMLElement>(`.nv-row[data-seq="${seq}"] .nv-tool-toggle`);
          const r = button?.getBoundingClientRect();
          return { focused: document.activeElement === button, inView: !!r && r.top >= box.top && r.bottom <= box.bottom };
        }, focused);
        expect(shown).toEqual({ focused: true, inView: true });
        expect(await fromBottom(page)).toBeGreaterThan(200);
        await stream.focus();
        await endFollows(page);
      }
    } finally {
      await control.call("standin.stopStream", { sessionId: id });
    }
    expect(problems).toEqual([]);
  });

  it("comes back to the same message at the same offset after another session was open", async () => {
    const { page, problems } = app;
    await openSession(page, "long two");
    const stream = page.getByTestId("stream");
    await stream.hover();
    await page.mouse.wheel(0, -700);
    await expect.poll(() => fromBottom(page)).toBeGreaterThan(500);
    await comesBackToItsPlace(page);
    // Again with the top edge deep inside a tall row, further into it than the list guesses a row's
    // height before drawing it.
    const into = await page.evaluate(() => {
      const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
      const edge = el.getBoundingClientRect().top;
      const rows = [...el.querySelectorAll<HTMLElement>(".nv-row")].filter((r) => {
        const box = r.getBoundingClientRect();
        return box.height >= 160 && box.top < edge + el.clientHeight / 2;
      });
      const row = rows.sort((a, b) => Math.abs(a.getBoundingClientRect().top - edge) - Math.abs(b.getBoundingClientRect().top - edge))[0];
      if (!row) return 0;
      const depth = Math.round(row.getBoundingClientRect().height) - 30;
      el.scrollTop += row.getBoundingClientRect().top - edge + depth;
      return depth;
    });
    expect(into).toBeGreaterThan(120);
    await comesBackToItsPlace(page);
    expect(problems).toEqual([]);
  });

  it("comes back to a message further back than the rows a list keeps once another session was open", async () => {
    const { page, problems } = app;
    await newSession("far back", 400);
    await openSession(page, "far back");
    const stream = page.getByTestId("stream");
    // The first page of 100 stored messages makes 75 rows; a list left following the bottom keeps
    // its newest 50. The reader wheels up to the first rows, short of where the older page is asked.
    await stream.hover();
    await page.mouse.wheel(0, -(await stream.evaluate((el) => el.scrollTop - 800)));
    const topIndex = () => page.evaluate(() => {
      const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
      const edge = el.getBoundingClientRect().top;
      const rows = [...el.querySelectorAll<HTMLElement>(".nv-row")].filter((r) => r.getBoundingClientRect().bottom > edge);
      return Math.min(...rows.map((r) => Number(r.dataset.index)));
    });
    await expect.poll(topIndex).toBeLessThan(20);
    await comesBackToItsPlace(page);
    expect(problems).toEqual([]);
  });

  it("draws the row at the top edge in every frame after coming back, also when it lies under the older-messages button's height", async () => {
    const { page, problems } = app;
    await newSession("under the button", 400);
    await openSession(page, "under the button");
    // The rows begin below the "Load earlier messages" button. The reader stops where the row at the
    // top edge ends a little below it, within the button's height: a list that reckoned the view
    // from the rows' start would take that row for one above the view.
    const seq = await page.evaluate(() => {
      const el = document.querySelector<HTMLElement>('[data-testid="stream"]')!;
      const button = document.querySelector<HTMLElement>(".nv-older")!.getBoundingClientRect().height;
      el.scrollTop = el.scrollHeight - el.clientHeight - 1500;
      const edge = el.getBoundingClientRect().top;
      const rows = [...el.querySelectorAll<HTMLElement>(".nv-row")].sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
      const row = rows.find((r) => r.getBoundingClientRect().bottom > edge + 40 && r.getBoundingClientRect().height > 20)!;
      el.scrollTop += Math.round(row.getBoundingClientRect().bottom - edge - Math.min(12, button / 2));
      return Number(row.dataset.seq);
    });
    await standsStill(page);
    const place = await offsetOf(page, seq);
    expect(place).not.toBeNull();
    await openSession(page, "plain", false);
    // Every frame and every change from the click on: once the list stands (not settling), the row
    // is drawn at its place.
    await page.evaluate((seq) => {
      const seen: (number | null)[] = [];
      (window as unknown as { __nvTopRow: typeof seen }).__nvTopRow = seen;
      const look = () => {
        const el = document.querySelector<HTMLElement>('.nv-stream:not(.nv-settling)');
        if (!el || document.querySelector(".nv-session-head h2")?.textContent !== "under the button" || !el.querySelector(".nv-row")) return;
        const row = el.querySelector<HTMLElement>(`.nv-row[data-seq="${seq}"]`);
        seen.push(row ? Math.round(el.getBoundingClientRect().top - row.getBoundingClientRect().top) : null);
      };
      let n = 0;
      const frame = () => {
        look();
        if (++n < 90) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      new MutationObserver(look).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["class"] });
    }, seq);
    await openSession(page, "under the button");
    await expect.poll(() => page.evaluate(() => (window as unknown as { __nvTopRow: unknown[] }).__nvTopRow.length), { timeout: 10_000 }).toBeGreaterThan(5);
    await frames(page, 10);
    const seen = await page.evaluate(() => (window as unknown as { __nvTopRow: (number | null)[] }).__nvTopRow);
    expect(seen.filter((offset) => offset === null || Math.abs(offset - place!) > 1)).toEqual([]);
    expect(problems).toEqual([]);
  });

  it("comes back to the reader's place when the session, left whole, was cut while away and now shows the older-messages button", async () => {
    const { page, problems } = app;
    // 60 stored messages make one page: the list shows them all, with no button above its rows.
    const id = await newSession("cut while away", 60);
    await openSession(page, "cut while away");
    expect(await page.locator(".nv-older").count()).toBe(0);
    const stream = page.getByTestId("stream");
    await stream.hover();
    await page.mouse.wheel(0, -900);
    await expect.poll(() => fromBottom(page)).toBeGreaterThan(600);
    await standsStill(page);
    const place = await topRow(page);
    await openSession(page, "plain", false);
    // Messages from elsewhere grow the hidden session past what a list keeps: it is cut back to the
    // reader's row, and its older messages are to be loaded again.
    for (let i = 0; i < 70; i++) await control.call("standin.postMessage", { sessionId: id, text: `From elsewhere ${i}` });
    // A session is cut only while it is not shown: the page must have taken in the messages before it
    // opens it. The host tells a new name after them, on the same socket.
    await client.call("sessions.rename", { sessionId: id, name: "cut while away, grown" });
    await expect.poll(() => page.locator(".nv-session-row", { hasText: "cut while away, grown" }).count()).toBe(1);
    // The older page it asks for near the top is held, so that the place it comes back to shows.
    await control.call("standin.gate", { method: "messages.load", hold: true });
    try {
      await openSession(page, "cut while away, grown");
      await expect.poll(() => page.locator(".nv-older").count()).toBe(1);
      const back = await offsetOf(page, place.seq);
      expect(back).not.toBeNull();
      expect(Math.abs(back! - place.offset)).toBeLessThanOrEqual(1);
    } finally {
      await control.call("standin.gate", { method: "messages.load" });
    }
    await expect.poll(() => page.locator(".nv-older").count()).toBe(0);
    expect(Math.abs((await offsetOf(page, place.seq))! - place.offset)).toBeLessThanOrEqual(1);
    expect(problems).toEqual([]);
  });

  it("loads the older page near the top and keeps the reader's rows where they were", async () => {
    const { page, problems } = app;
    await openSession(page, "long two");
    await olderPageKeepsPlace(page);
    expect(problems).toEqual([]);
  });

  it("keeps the reader's rows in place when the older page loads while another session streams", async () => {
    const { page, problems } = app;
    // The reader watches one session answer, then goes to read another one's history.
    await openSession(page, "long one");
    await control.call("standin.stream", { sessionId: ids["long one"], count: 20_000, perSecond: 200, text: "more words\n\n" });
    try {
      await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
      await openSession(page, "long three");
      await olderPageKeepsPlace(page);
      expect(await control.call("standin.stopStream", { sessionId: ids["long one"] })).toEqual({ stopped: true });
    } finally {
      await control.call("standin.stopStream", { sessionId: ids["long one"] });
    }
    expect(problems).toEqual([]);
  }, 60_000);

  it("keeps the reader's rows in place when the older page loads while the open session itself streams", async () => {
    const { page, problems } = app;
    await openSession(page, "long four");
    await control.call("standin.stream", { sessionId: ids["long four"], count: 3000, perSecond: 40, text: "more words\n\n" });
    try {
      await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 10_000 }).toBe(1);
      // Up in the history: the view lets go of the bottom and the answer grows below.
      await page.getByTestId("stream").hover();
      await page.mouse.wheel(0, -400);
      await expect.poll(() => fromBottom(page), { timeout: 10_000 }).toBeGreaterThan(300);
      await olderPageKeepsPlace(page, { held: true });
      expect(await control.call("standin.stopStream", { sessionId: ids["long four"] })).toEqual({ stopped: true });
    } finally {
      await control.call("standin.stopStream", { sessionId: ids["long four"] });
    }
    expect(problems).toEqual([]);
  }, 60_000);

  it("keeps the reader's rows in place when the last older page loads and the button goes", async () => {
    const { page, problems } = app;
    await openSession(page, "short");
    await olderPageKeepsPlace(page, { last: true });
    expect(problems).toEqual([]);
  });

  it("clips a long tool result to three lines and expands it", async () => {
    const { page } = app;
    await openSession(page, "long two");
    await page.getByTestId("stream").evaluate((el) => (el.scrollTop = el.scrollHeight));
    const card = page.getByTestId("tool-card").filter({ hasText: "src/step99.ts" });
    expect((await card.locator("pre").textContent())!.split("\n")).toHaveLength(3);
    await card.locator(".nv-more", { hasText: "3 more lines" }).click();
    expect((await card.locator("pre").textContent())!.split("\n")).toHaveLength(6);
    expect(await card.locator(".nv-more").count()).toBe(0);
  });

  it("shows pictures the host serves and says why one is not shown", async () => {
    const { page, problems } = app;
    await openSession(page, "plain", false);
    const composer = page.getByTestId("composer");
    await composer.fill("![shot](shot.png) and ![gone](missing.png) and ![far](https://example.com/x.png)");
    await composer.press("Enter");
    const reply = page.getByTestId("assistant-row").last();
    await expect.poll(() => reply.locator("img").count(), { timeout: 10_000 }).toBe(1);
    expect(await reply.locator("img").getAttribute("src")).toBe("data:image/png;base64," + PNG);
    const refused = reply.getByTestId("image-refused");
    await expect.poll(() => refused.count()).toBe(2);
    expect(await refused.nth(0).textContent()).toContain("Image not shown: gone");
    expect(await refused.nth(0).textContent()).toContain("No such file");
    expect(await refused.nth(1).textContent()).toContain("The window could not draw this image");
    expect(problems).toEqual([]);
  });

  it("keeps hostile Markdown as text: raw HTML, script links and script pictures do nothing", async () => {
    const { page, problems } = app;
    await openSession(page, "plain", false);
    await page.evaluate(() => ((window as unknown as { __nvRan: number }).__nvRan = 0));
    const hostile = [
      "<script>window.__nvRan = 1</script>",
      '<img src=x onerror="window.__nvRan = 2">',
      "[a](javascript:window.__nvRan=3) [b](JaVaScRiPt:window.__nvRan=4) [c](data:text/html,<script>1</script>) [d](vbscript:x)",
      "![e](javascript:window.__nvRan=5)",
      '<a href="javascript:window.__nvRan=6">f</a>',
    ].join("\n\n");
    await control.call("standin.emit", { event: { type: "message_delta", sessionId: ids.plain, seq: 200_000, role: "assistant", text: hostile, messageId: "hostile" } });
    // The raw HTML shows as text, which also tells this reply from the earlier ones.
    const reply = page.getByTestId("assistant-row").filter({ hasText: "window.__nvRan = 1" });
    await expect.poll(() => reply.count(), { timeout: 10_000 }).toBe(1);
    expect(await reply.textContent()).toContain("d");
    for (const link of await reply.locator("a, .nv-plain-link").all()) await link.click();
    expect(await reply.locator("script, iframe, [onerror]").count()).toBe(0);
    expect(await reply.locator('a[href^="javascript" i], a[href^="data" i], a[href^="vbscript" i]').count()).toBe(0);
    expect(await reply.locator("img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __nvRan: number }).__nvRan)).toBe(0);
    expect(page.url()).toMatch(/^http:\/\/127\.0\.0\.1/);
    expect(problems).toEqual([]);
  });
  it.each([
    // Some 150 characters a frame for up to 9.5 s, staying below the long-text limit: the answer
    // gains a line or more between two frames.
    { what: "growing a line or more a frame", name: "fast answer", text: "word ", count: 19_000, cut: false },
    // Some 1,700 characters a frame for up to 10 s: after about a second the answer passes the
    // long-text limit and is cut to its first part, a row much shorter than it was a frame before.
    { what: "cut to the long-text form as it grows", name: "cut answer", text: "word ".repeat(10), count: 20_000, cut: true },
  ])("keeps the working row right below the answer in every frame of a fast stream: $what", async ({ name, text, count, cut }) => {
    const { page, problems } = app;
    const id = await openNewSession(page, name, 0, false);
    // Where the answer ends and the working row starts, as each frame is about to be drawn, from
    // before the stream starts: 90 frames with both, or with `cut` 30 frames after the answer first
    // shows in the long-text form, or fewer if the turn ends or 20 s pass first. The stream is ended
    // then: a fast page sees its frames in a second or two of it, a page as loaded as a busy test
    // machine's needs more of it (one saw three frames of a 3 s stream).
    const watched = page.evaluate(async (cut) => {
      const frames: { answerEnd: number; rowTop: number }[] = [];
      let cutAt = -1;
      let until = Infinity;
      for (let i = 0; i < 3000 && performance.now() < until; i++) {
        await new Promise((f) => requestAnimationFrame(f));
        const answer = document.querySelector('[data-testid="assistant-row"]');
        const row = document.querySelector('[data-testid="activity-row"]');
        if (!answer || !row) {
          if (frames.length > 0) break;
          continue;
        }
        if (cutAt < 0 && answer.querySelector(".nv-long-block")) cutAt = frames.length;
        if (frames.length === 0) until = performance.now() + 20_000;
        frames.push({ answerEnd: answer.getBoundingClientRect().bottom, rowTop: row.getBoundingClientRect().top });
        if (cut ? cutAt >= 0 && frames.length >= cutAt + 30 : frames.length >= 90) break;
      }
      return { frames, cutAt };
    }, cut);
    await control.call("standin.stream", { sessionId: id, count, perSecond: 2000, text });
    await watchThenEnd(id, async () => {
      const { frames, cutAt } = await watched;
      // The fault showed in nearly every frame.
      expect(frames.length).toBeGreaterThanOrEqual(5);
      // The cut is seen happen: frames before it and after it.
      if (cut) expect(cutAt).toBeGreaterThan(0);
      // Below it, and right below: no room is left where the answer has yet to grow or was before.
      expect(frames.filter((f) => f.rowTop < f.answerEnd - 1 || f.rowTop > f.answerEnd + 40)).toEqual([]);
    });
    // The page has taken in what was streamed up to the turn's end before the next test uses it.
    await expect.poll(() => page.getByTestId("activity-row").count()).toBe(0);
    expect(problems).toEqual([]);
  }, 60_000);

  it("leaves the shown part of an answer past the long-text limit alone while it grows: only the count of what is not shown changes", async () => {
    const { page, problems } = app;
    const id = await openNewSession(page, "long text growing", 0, false);
    // Past the limit after about a second; the test ends the turn once it has watched.
    await control.call("standin.stream", { sessionId: id, count: 1_000_000, perSecond: 2000, text: "word ".repeat(10) });
    await watchThenEnd(id, async () => {
      const row = page.getByTestId("assistant-row").last();
      await expect.poll(() => row.locator(".nv-plain-block").count(), { timeout: 20_000 }).toBe(1);
      // The engine lays the shown 20,000 characters out again whenever anything inside their
      // paragraph changes (WebKit dropped a frame in three once such an answer passed 100,000
      // characters): watched over the frames in which the count of what is not shown grows.
      const seen = await row.evaluate(async (el) => {
        const block = el.querySelector(".nv-plain-block")!;
        const notShown = () => Number(/(\d+) more characters not shown/.exec(el.querySelector(".nv-long-block")?.textContent ?? "")?.[1] ?? NaN);
        const changes: string[] = [];
        const observer = new MutationObserver((records) => changes.push(...records.map((r) => r.type)));
        observer.observe(block, { subtree: true, childList: true, characterData: true, attributes: true });
        const before = notShown();
        const deadline = performance.now() + 20_000;
        while (!(notShown() > before + 50_000) && performance.now() < deadline) await new Promise((f) => requestAnimationFrame(f));
        observer.disconnect();
        return { before, after: notShown(), changes, same: el.querySelector(".nv-plain-block") === block };
      });
      expect(seen.after).toBeGreaterThan(seen.before + 50_000);
      expect(seen.same).toBe(true);
      expect(seen.changes).toEqual([]);
    });
    await expect.poll(() => page.getByTestId("activity-row").count()).toBe(0);
    expect(problems).toEqual([]);
  }, 60_000);

  it("lays out a streaming code block piece by piece, its lines as high as once it has ended", async () => {
    const { page, problems } = app;
    const id = await openNewSession(page, "code block growing", 0, false);
    const line = "const value = compute(1); // a line of code\n";
    await control.call("standin.stream", { sessionId: id, count: 1_000_000, perSecond: 200, first: "```ts\n", text: line });
    const pre = page.getByTestId("assistant-row").last().locator("pre");
    // Height per line, from the block's own height and its text, read at once.
    const perLine = () =>
      pre.evaluate((el) => {
        const style = getComputedStyle(el);
        const lines = (el.textContent!.match(/\n/g) ?? []).length;
        return (el.getBoundingClientRect().height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / lines;
      });
    let growing = NaN;
    const sent = await watchThenEnd(id, async () => {
      // While it grows, each piece of the block is a block of its own.
      const apart = () => pre.evaluate((el) => [...el.querySelectorAll(".nv-code-piece")].map((p) => getComputedStyle(p).display));
      let displays: string[] = [];
      await expect.poll(async () => (displays = await apart()).length, { timeout: 20_000 }).toBeGreaterThan(2);
      expect(new Set(displays)).toEqual(new Set(["block"]));
      growing = await perLine();
    });
    await expect.poll(() => page.getByTestId("activity-row").count()).toBe(0);
    // Ended, it is plain text again, every line of it, and its lines stand as high as they did.
    await expect.poll(() => pre.locator(".nv-code-piece").count()).toBe(0);
    expect(await pre.textContent()).toBe(line.repeat(sent - 1));
    expect(Math.abs((await perLine()) - growing)).toBeLessThan(0.05);
    expect(problems).toEqual([]);
  }, 60_000);

  it("lays out a long streaming paragraph piece by piece, then as one paragraph with every word", async () => {
    const { page, problems } = app;
    const id = await openNewSession(page, "long paragraph", 0, false);
    // The test ends the turn once it has seen the pieces: a stream that ended by itself could reach a
    // stalled page in one go with its end, which then never shows the paragraph growing.
    await control.call("standin.stream", { sessionId: id, count: 1_000_000, perSecond: 400, text: "word " });
    const count = await watchThenEnd(id, async () => {
      const last = page.getByTestId("assistant-row").last();
      // While it grows, each settled piece of the paragraph is a block of its own.
      const apart = () => last.evaluate((row) => [...row.querySelectorAll(".nv-pieces-apart > .nv-piece")].map((el) => getComputedStyle(el).display));
      let displays: string[] = [];
      await expect.poll(async () => (displays = await apart()).length, { timeout: 20_000 }).toBeGreaterThan(2);
      expect(new Set(displays)).toEqual(new Set(["block"]));
    });
    const last = page.getByTestId("assistant-row").last();
    // Once the turn is over the pieces flow as one paragraph again, holding every word in order.
    await expect.poll(() => page.getByTestId("activity-row").count(), { timeout: 20_000 }).toBe(0);
    await expect.poll(() => last.locator(".nv-pieces-apart").count()).toBe(0);
    const paragraph = last.locator("p.nv-pieces");
    expect(await paragraph.count()).toBe(1);
    expect(await paragraph.locator(".nv-piece").first().evaluate((el) => getComputedStyle(el).display)).toBe("inline");
    // The turn's end brings the stored answer in its place a moment later: wait for it.
    await expect.poll(() => paragraph.textContent(), { timeout: 20_000 }).toBe("word ".repeat(count).trim());
    expect(problems).toEqual([]);
  }, 60_000);
});
