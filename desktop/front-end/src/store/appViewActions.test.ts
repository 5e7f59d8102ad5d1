import { describe, expect, it } from "vitest";
import { attached, session, until } from "./testing/storeHarness";
import { externalAppSample } from "../protocol/testing/samples";

const open = (callId: string, instanceId = "i-" + callId) => ({
  type: "app_view", sessionId: "a", callId, appId: "notes", projectId: null, tool: "home", phase: "open", instanceId,
});

describe("inline app views", () => {
  it("a fourth live view closes the oldest of the other three", async () => {
    const { host, s } = await attached([session("a")], (h) => h.on("apps.closeView", { ok: true }));
    for (const id of ["c1", "c2", "c3", "c4"]) host.emit(open(id));
    await until(() => s().inlineViews.a?.c1?.state === "parked");
    expect(s().inlineViews.a?.c1).toMatchObject({ instanceId: null, reason: "Only the 3 most recent app views in a conversation stay open" });
    expect(["c2", "c3", "c4"].map((c) => s().inlineViews.a?.[c]?.state)).toEqual(["live", "live", "live"]);
    await until(() => host.callsOf("apps.closeView").length === 1);
    expect(host.callsOf("apps.closeView")).toEqual([{ instanceId: "i-c1" }]);
  });

  it("a rejection without a record makes a parked, refused record that cannot be reopened", async () => {
    const { host, s } = await attached([session("a")]);
    host.emit({ ...open("c"), phase: "rejected", reason: "not trusted" });
    expect(s().inlineViews.a?.c).toMatchObject({ state: "parked", rejected: "not trusted", kept: false, liveAt: 0 });
    await s().reopenInlineView("a", "c");
    expect(host.callsOf("apps.inlineReopen")).toEqual([]);
  });

  it("closes host instances it does not show once after a history load", async () => {
    const { host, s } = await attached([session("a")], (h) =>
      h.on("apps.inlineViews", [{ callId: "x", appId: "notes", projectId: null, tool: "home", kept: true, instanceId: "orphan" }]).on("apps.closeView", { ok: true }),
    );
    await s().loadHistory("a");
    await s().loadHistory("a");
    await until(() => host.callsOf("apps.closeView").length >= 1);
    expect(host.callsOf("apps.closeView")).toEqual([{ instanceId: "orphan" }]);
    expect(s().inlineViews.a?.x).toMatchObject({ state: "parked", kept: true });
  });

  it("two reopens at once ask the host once; an answer for a view that went away is closed again", async () => {
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const { host, s } = await attached([session("a")], (h) =>
      h.on("apps.closeView", { ok: true }).on("apps.inlineReopen", async (p) => {
        await held;
        return { instanceId: "again", appId: "notes", projectId: null, tool: "home", toolInput: {}, callId: p.callId };
      }),
    );
    host.emit(open("c"));
    host.emit({ ...open("c"), phase: "closed" });
    await until(() => s().inlineViews.a?.c?.state === "parked");
    const first = s().reopenInlineView("a", "c");
    const second = s().reopenInlineView("a", "c");
    release();
    await Promise.all([first, second]);
    expect(host.callsOf("apps.inlineReopen")).toHaveLength(1);
    expect(s().inlineViews.a?.c).toMatchObject({ state: "live", instanceId: "again" });

    let late = () => {};
    const lateHeld = new Promise<void>((r) => (late = r));
    host.on("apps.inlineReopen", async (p) => {
      await lateHeld;
      return { instanceId: "late", appId: "notes", projectId: null, tool: "home", toolInput: {}, callId: p.callId };
    });
    host.emit({ ...open("c", "again"), phase: "closed" });
    await until(() => s().inlineViews.a?.c?.state === "parked");
    const reopening = s().reopenInlineView("a", "c");
    host.emit({ type: "session_deleted", sessionId: "a" });
    late();
    await reopening;
    expect(s().inlineViews.a).toBeUndefined();
    await until(() => host.callsOf("apps.closeView").some((c) => c.instanceId === "late"), "the late instance closed");
  });

  it("reloads a view on new app code three times a minute, then only marks it stale", async () => {
    let stamp = 0;
    const { host, s } = await attached([session("a")], (h) =>
      h.on("apps.list", () => [{ ...externalAppSample, codeStamp: "v" + String(stamp) }])
        .on("apps.closeView", { ok: true })
        .on("apps.inlineReopen", (p) => ({ instanceId: "i" + String(stamp), appId: "notes", projectId: null, tool: "home", toolInput: {}, callId: p.callId })),
    );
    await s().refreshExternalApps();
    host.emit(open("c"));
    expect(s().inlineViews.a?.c?.codeStamp).toBe("v0");
    for (let i = 1; i <= 4; i += 1) {
      stamp = i;
      await s().refreshExternalApps();
      await until(() => s().inlineViews.a?.c?.state === "live" || s().inlineViews.a?.c?.stale === true);
      await new Promise((r) => setTimeout(r, 5));
    }
    expect(host.callsOf("apps.inlineReopen")).toHaveLength(3);
    expect(s().inlineViews.a?.c?.stale).toBe(true);
  });
});

describe("pinned app views", () => {
  it("releasing a view while it opens closes the instance the late answer brings", async () => {
    let answer: (v: unknown) => void = () => {};
    const { host, s } = await attached([], (h) =>
      h.on("apps.openView", () => new Promise((r) => (answer = r))).on("apps.closeView", { ok: true }),
    );
    s().openApp(null, "notes");
    expect(s()).toMatchObject({ view: "app", focusedApp: { projectId: null, appId: "notes" } });
    const starting = s().startPinnedView("_user/notes");
    await s().releasePinnedView("_user/notes");
    answer({ instanceId: "late", tool: "home", resourceUri: "ui://x", toolInput: {}, toolResult: { content: [] }, runId: "r" });
    await starting;
    await until(() => host.callsOf("apps.closeView").length === 1);
    expect(host.callsOf("apps.closeView")).toEqual([{ instanceId: "late" }]);
    expect(s().pinnedViews[0]).toMatchObject({ phase: "idle", instanceId: null });
  });

  it("closing the focused app removes it and goes back to the focus view", async () => {
    const { s } = await attached();
    s().openApp(null, "notes");
    await s().closeApp("_user/notes");
    expect(s()).toMatchObject({ view: "focus", focusedApp: null, pinnedViews: [] });
  });

  it("a frame registration is removed only by its own handle, and a reload tears the frame down and restarts idle", async () => {
    const { host, s } = await attached([], (h) =>
      h.on("apps.openView", { instanceId: "i1", tool: "home", resourceUri: "ui://x", toolInput: {}, toolResult: { content: [] }, runId: "r" })
        .on("apps.closeView", { ok: true }),
    );
    s().openApp(null, "notes");
    await s().startPinnedView("_user/notes");
    const torn: string[] = [];
    const stopOld = s().registerPinnedFrame("_user/notes", { teardown: () => void torn.push("old") });
    s().registerPinnedFrame("_user/notes", { teardown: () => void torn.push("new") });
    stopOld();
    await s().reloadPinnedView("_user/notes");
    expect(torn).toEqual(["new"]);
    expect(s().pinnedViews[0]).toMatchObject({ phase: "idle", instanceId: null });
    await until(() => host.callsOf("apps.closeView").length === 1);
    const before = s().inlineFramesVersion;
    const stop = s().registerInlineFrame("a", "c", { teardown: () => {} });
    expect(s().hasInlineFrame("a", "c")).toBe(true);
    stop();
    expect(s().hasInlineFrame("a", "c")).toBe(false);
    expect(s().inlineFramesVersion).toBe(before + 2);
  });
});
