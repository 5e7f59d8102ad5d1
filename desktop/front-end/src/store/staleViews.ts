// After every app list refresh: views whose app now runs new code are reloaded, at most 3 times per view
// within a minute, and otherwise marked stale. Runs on the page's loop.
import type { StoreCtx } from "./storeContext";

export const RELOADS_PER_WINDOW = 3;

/** Whether a reload of `key` may run now; records it when it may. */
export function allowReload(ctx: StoreCtx, key: string): boolean {
  const now = ctx.deps.timers.now();
  const recent = (ctx.inner.reloads.get(key) ?? []).filter((at) => now - at < ctx.deps.timings.reloadWindowMs);
  if (recent.length >= RELOADS_PER_WINDOW) {
    ctx.inner.reloads.set(key, recent);
    return false;
  }
  recent.push(now);
  ctx.inner.reloads.set(key, recent);
  return true;
}

export function checkStaleViews(ctx: StoreCtx): void {
  const { get, set } = ctx;
  const stampOf = (projectId: string | null, appId: string) =>
    get().externalApps.find((a) => a.appId === appId && a.projectId === projectId)?.codeStamp ?? null;
  const pinnedViews = get().pinnedViews.map((view) => {
    if (view.phase !== "open" || view.instanceId === null) return view;
    const stamp = stampOf(view.projectId, view.appId);
    if (view.codeStamp === null) return stamp === null ? view : { ...view, codeStamp: stamp };
    if (stamp === null || stamp === view.codeStamp || view.stale) return view;
    if (allowReload(ctx, "pinned\n" + view.key)) {
      const frame = ctx.inner.pinnedFrames.get(view.key);
      void Promise.resolve(frame?.teardown()).catch(() => {});
      get().platform?.apps.closeView(view.instanceId).catch(() => {});
      return { ...view, phase: "idle" as const, instanceId: null, toolInput: null, toolResult: null, error: null, codeStamp: null, stale: false, updatedAt: ctx.deps.timers.now() };
    }
    return { ...view, stale: true };
  });
  const inlineViews = { ...get().inlineViews };
  const reloads: [string, string][] = [];
  for (const [sessionId, byCall] of Object.entries(inlineViews)) {
    let changed = false;
    const next = { ...byCall };
    for (const [callId, view] of Object.entries(byCall)) {
      if (view.state !== "live" || view.instanceId === null) continue;
      const stamp = stampOf(view.projectId, view.appId);
      if (view.codeStamp === null) {
        if (stamp !== null) {
          next[callId] = { ...view, codeStamp: stamp };
          changed = true;
        }
        continue;
      }
      if (stamp === null || stamp === view.codeStamp || view.stale) continue;
      if (allowReload(ctx, "inline\n" + sessionId + "\n" + callId)) reloads.push([sessionId, callId]);
      else {
        next[callId] = { ...view, stale: true };
        changed = true;
      }
    }
    if (changed) inlineViews[sessionId] = next;
  }
  set({ pinnedViews, inlineViews });
  for (const [sessionId, callId] of reloads) void reloadInline(ctx, sessionId, callId);
}

export async function reloadInline(ctx: StoreCtx, sessionId: string, callId: string): Promise<void> {
  const view = ctx.get().inlineViews[sessionId]?.[callId];
  if (!view || view.state !== "live") return;
  if (!view.kept) {
    await ctx.get().closeInlineView(sessionId, callId, "Closed because the app now runs new code");
    return;
  }
  await ctx.get().closeInlineView(sessionId, callId, "Reopening with the app's new code");
  await ctx.get().reopenInlineView(sessionId, callId);
  const after = ctx.get().inlineViews[sessionId]?.[callId];
  if (after?.state === "live") {
    ctx.set({
      inlineViews: {
        ...ctx.get().inlineViews,
        [sessionId]: { ...ctx.get().inlineViews[sessionId], [callId]: { ...after, stale: false, updatedAt: ctx.deps.timers.now() } },
      },
    });
  }
}
