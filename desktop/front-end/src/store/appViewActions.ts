// App views in the store: inline views opened by agents' tool calls (live, closing, parked), pinned views
// of app screens, the live-view limit, stored "app_view" messages and reconciliation with the host.
// Runs on the page's loop; every step after an await checks the view is still as it left it.
import type { HostEvent } from "../protocol/events";
import type { StoredMessage } from "../protocol/sessionRecords";
import { errorMessage } from "../host/hostCallError";
import type { AppViewActions } from "./storeActions";
import type { StoreCtx } from "./storeContext";
import { appKey, type InlineView, type PinnedView } from "./appViewTypes";
import { reloadInline } from "./staleViews";

export const LIVE_VIEWS_MAX = 3;
const LIMIT_REASON = "Only the 3 most recent app views in a conversation stay open";

function codeStampOf(ctx: StoreCtx, projectId: string | null, appId: string): string | null {
  return ctx.get().externalApps.find((a) => a.appId === appId && a.projectId === projectId)?.codeStamp ?? null;
}

function putInline(ctx: StoreCtx, sessionId: string, view: InlineView): void {
  const all = ctx.get().inlineViews;
  ctx.set({ inlineViews: { ...all, [sessionId]: { ...(all[sessionId] ?? {}), [view.callId]: view } } });
}

function inlineOf(ctx: StoreCtx, sessionId: string, callId: string): InlineView | undefined {
  return ctx.get().inlineViews[sessionId]?.[callId];
}

function applyLimit(ctx: StoreCtx, sessionId: string, spare: string): void {
  const live = Object.values(ctx.get().inlineViews[sessionId] ?? {})
    .filter((v) => v.state === "live")
    .sort((a, b) => b.liveAt - a.liveAt);
  if (live.length <= LIVE_VIEWS_MAX) return;
  for (const view of live.slice(LIVE_VIEWS_MAX)) {
    if (view.callId !== spare) void ctx.get().closeInlineView(sessionId, view.callId, LIMIT_REASON);
  }
}

function closeOnHost(ctx: StoreCtx, instanceId: string | null): void {
  if (instanceId === null) return;
  ctx.get().platform?.apps.closeView(instanceId).catch(() => {});
}

export function applyAppViewEvent(ctx: StoreCtx, event: Extract<HostEvent, { type: "app_view" }>): void {
  const { sessionId, callId } = event;
  const before = inlineOf(ctx, sessionId, callId);
  const wasLive = before?.state === "live";
  switch (event.phase) {
    case "open": {
      ctx.inner.liveAt += 1;
      const view: InlineView = {
        callId, appId: event.appId, projectId: event.projectId, tool: event.tool, state: "live",
        instanceId: event.instanceId ?? null, toolInput: event.toolInput ?? {}, kept: true, liveAt: ctx.inner.liveAt,
        codeStamp: codeStampOf(ctx, event.projectId, event.appId),
      };
      putInline(ctx, sessionId, view);
      applyLimit(ctx, sessionId, callId);
      return;
    }
    case "result":
    case "cancelled":
      if (!before) return;
      putInline(ctx, sessionId, {
        ...before,
        ...(event.phase === "result" && event.toolResult ? { toolResult: event.toolResult } : {}),
        ...(event.phase === "cancelled" ? { cancelled: event.reason ?? "The call ended without an answer" } : {}),
        kept: event.kept ?? before.kept,
      });
      return;
    case "rejected": {
      const base: InlineView = before ?? {
        callId, appId: event.appId, projectId: event.projectId, tool: event.tool, state: "parked", instanceId: null,
        toolInput: event.toolInput ?? {}, kept: false, liveAt: 0, codeStamp: null,
      };
      const view: InlineView = {
        ...base,
        state: base.state === "live" || base.state === "closing" ? base.state : "parked",
        rejected: event.reason ?? "This view was refused",
        kept: false,
      };
      if (event.reason !== undefined) view.reason = event.reason;
      putInline(ctx, sessionId, view);
      break;
    }
    case "closed":
      if (before && before.state !== "live" && before.reason === undefined && event.reason !== undefined) {
        putInline(ctx, sessionId, { ...before, reason: event.reason });
      }
      break;
  }
  if (wasLive) void ctx.get().closeInlineView(sessionId, callId, event.reason ?? "This view was closed");
}

/** Parked records made from a page's stored "app_view" messages, under the session's own records. */
export function mergeStoredAppViews(ctx: StoreCtx, sessionId: string, messages: StoredMessage[]): void {
  const fromStore: Record<string, InlineView> = {};
  for (const m of messages) {
    if (m.kind !== "app_view" || m.payload === null || typeof m.payload !== "object") continue;
    const p = m.payload as Record<string, unknown>;
    if (typeof p.callId !== "string" || typeof p.appId !== "string") continue;
    const view: InlineView = {
      callId: p.callId, appId: p.appId, projectId: typeof p.projectId === "string" ? p.projectId : null,
      tool: typeof p.tool === "string" ? p.tool : "", state: "parked", instanceId: null, toolInput: {}, kept: false,
      liveAt: 0, codeStamp: null,
    };
    if (p.phase === "rejected") {
      view.rejected = typeof p.reason === "string" ? p.reason : "This view was refused";
      if (typeof p.reason === "string") view.reason = p.reason;
    }
    fromStore[p.callId] = view;
  }
  if (Object.keys(fromStore).length === 0) return;
  const all = ctx.get().inlineViews;
  ctx.set({ inlineViews: { ...all, [sessionId]: { ...fromStore, ...(all[sessionId] ?? {}) } } });
}

export async function reconcileInlineViews(ctx: StoreCtx, sessionId: string): Promise<void> {
  const platform = ctx.get().platform;
  if (!platform) return;
  let listed: Awaited<ReturnType<typeof platform.apps.inlineViews>>;
  try {
    listed = await platform.apps.inlineViews(sessionId);
  } catch {
    return;
  }
  for (const entry of listed) {
    const record = inlineOf(ctx, sessionId, entry.callId);
    if (record && record.state !== "parked") continue;
    const base: InlineView = record ?? {
      callId: entry.callId, appId: entry.appId, projectId: entry.projectId, tool: entry.tool, state: "parked",
      instanceId: null, toolInput: {}, kept: false, liveAt: 0, codeStamp: null,
    };
    putInline(ctx, sessionId, { ...base, kept: entry.kept && base.rejected === undefined });
  }
  for (const entry of listed) {
    if (entry.instanceId === null || ctx.inner.closedInstances.has(entry.instanceId)) continue;
    const record = inlineOf(ctx, sessionId, entry.callId);
    const shownLive = record?.state === "live" && record.instanceId === entry.instanceId;
    if (shownLive) continue;
    ctx.inner.closedInstances.add(entry.instanceId);
    closeOnHost(ctx, entry.instanceId);
  }
}

function pinned(ctx: StoreCtx, key: string): PinnedView | undefined {
  return ctx.get().pinnedViews.find((v) => v.key === key);
}
function putPinned(ctx: StoreCtx, key: string, change: (v: PinnedView) => PinnedView): void {
  ctx.set({ pinnedViews: ctx.get().pinnedViews.map((v) => (v.key === key ? change(v) : v)) });
}
function idlePinned(key: string, projectId: string | null, appId: string): PinnedView {
  return {
    key, projectId, appId, phase: "idle", instanceId: null, toolInput: null, toolResult: null, error: null,
    codeStamp: null, stale: false, updatedAt: null,
  };
}
const reset = (v: PinnedView, phase: PinnedView["phase"], updatedAt: number | null): PinnedView => ({
  ...v, phase, instanceId: null, toolInput: null, toolResult: null, error: null, codeStamp: null, stale: false, updatedAt,
});

export function appViewActions(ctx: StoreCtx): AppViewActions {
  const { get, set } = ctx;
  const ensure = (key: string, projectId: string | null, appId: string) => {
    if (!pinned(ctx, key)) set({ pinnedViews: [...get().pinnedViews, idlePinned(key, projectId, appId)] });
  };

  /** One reopening of a parked inline view; when the answer comes the view must still be parked and kept. */
  async function reopenInline(sessionId: string, callId: string): Promise<void> {
    const platform = get().platform;
    const view = inlineOf(ctx, sessionId, callId);
    if (!platform || !view || view.state !== "parked" || view.rejected !== undefined || !view.kept) return;
    try {
      const answer = await platform.apps.reopenInlineView(sessionId, callId);
      if (get().platform !== platform) return;
      const current = inlineOf(ctx, sessionId, callId);
      if (!current || current.state !== "parked") {
        // Gone (or taken over by the host's own "open") meanwhile: nobody shows this instance.
        closeOnHost(ctx, answer.instanceId);
        return;
      }
      ctx.inner.liveAt += 1;
      const { reason: _reason, ...rest } = current;
      putInline(ctx, sessionId, {
        ...rest, state: "live", instanceId: answer.instanceId, toolInput: answer.toolInput,
        toolResult: answer.toolResult ?? current.toolResult, cancelled: answer.cancelled ?? current.cancelled,
        liveAt: ctx.inner.liveAt, codeStamp: codeStampOf(ctx, current.projectId, current.appId),
      });
      applyLimit(ctx, sessionId, callId);
    } catch (error) {
      const current = inlineOf(ctx, sessionId, callId);
      if (!current) return;
      putInline(ctx, sessionId, { ...current, kept: false, reason: errorMessage(error) });
    }
  }

  return {
    async closeInlineView(sessionId, callId, reason) {
      const view = inlineOf(ctx, sessionId, callId);
      if (!view || view.state !== "live") return;
      putInline(ctx, sessionId, { ...view, state: "closing", reason });
      const frame = ctx.inner.inlineFrames.get(sessionId + "\n" + callId);
      try {
        await frame?.teardown();
      } catch {
        // the frame is going away either way
      }
      const now = inlineOf(ctx, sessionId, callId);
      if (now?.state !== "closing") return;
      putInline(ctx, sessionId, { ...now, state: "parked", instanceId: null });
      closeOnHost(ctx, view.instanceId);
    },

    reopenInlineView(sessionId, callId) {
      const key = sessionId + "\n" + callId;
      const running = ctx.inner.reopening.get(key);
      if (running) return running;
      const run = reopenInline(sessionId, callId).finally(() => ctx.inner.reopening.delete(key));
      ctx.inner.reopening.set(key, run);
      return run;
    },

    openApp(projectId, appId, options = {}) {
      const key = appKey(projectId, appId);
      set({
        view: "app", focusedApp: { projectId, appId }, overlay: null, introSeen: true,
        ...(options.builder ? { builderPaneFor: key } : {}),
        ...(projectId ? { focusedProjectId: projectId } : {}),
      });
      ensure(key, projectId, appId);
      get().saveWorkspace();
    },
    ensurePinnedView(projectId, appId) {
      ensure(appKey(projectId, appId), projectId, appId);
    },
    ensureGridAppView(projectId, appId) {
      ensure("grid:" + appKey(projectId, appId), projectId, appId);
    },

    async startPinnedView(key) {
      const platform = get().platform;
      const view = pinned(ctx, key);
      if (!platform || !view || view.phase !== "idle") return;
      putPinned(ctx, key, (v) => ({ ...v, phase: "opening", error: null }));
      try {
        const answer = await platform.apps.openView(view.appId, view.projectId);
        if (pinned(ctx, key)?.phase !== "opening") {
          closeOnHost(ctx, answer.instanceId);
          return;
        }
        putPinned(ctx, key, (v) => ({
          ...v, phase: "open", instanceId: answer.instanceId, toolInput: answer.toolInput, toolResult: answer.toolResult,
          codeStamp: codeStampOf(ctx, v.projectId, v.appId),
        }));
      } catch (error) {
        if (pinned(ctx, key)?.phase === "opening") putPinned(ctx, key, (v) => ({ ...v, phase: "failed", error: errorMessage(error) }));
      }
    },

    async releasePinnedView(key) {
      const view = pinned(ctx, key);
      if (!view) return;
      closeOnHost(ctx, view.instanceId);
      putPinned(ctx, key, (v) => reset(v, "idle", null));
    },

    async closeApp(key) {
      const view = pinned(ctx, key);
      if (view) closeOnHost(ctx, view.instanceId);
      const focused = get().focusedApp;
      const isFocused = focused !== null && appKey(focused.projectId, focused.appId) === key;
      set({
        pinnedViews: get().pinnedViews.filter((v) => v.key !== key),
        ...(isFocused ? { focusedApp: null, view: get().view === "app" ? "focus" : get().view } : {}),
      });
      get().saveWorkspace();
    },

    async restartApp(key) {
      const platform = get().platform;
      const view = pinned(ctx, key);
      if (!platform || !view) return;
      closeOnHost(ctx, view.instanceId);
      putPinned(ctx, key, (v) => reset(v, "restarting", v.updatedAt));
      try {
        await platform.apps.restart(view.appId, view.projectId);
        if (pinned(ctx, key)?.phase === "restarting") putPinned(ctx, key, (v) => ({ ...v, phase: "idle" }));
      } catch (error) {
        if (pinned(ctx, key)?.phase === "restarting") {
          putPinned(ctx, key, (v) => ({ ...v, phase: "failed", error: "Could not restart: " + errorMessage(error) }));
        }
      }
    },

    async sendViewMessage(sessionId, instanceId, text) {
      const platform = get().platform;
      if (!platform) return false;
      try {
        await platform.apps.sendViewMessage(sessionId, instanceId, text);
        return true;
      } catch (error) {
        set({ toast: "Could not send the app's message: " + errorMessage(error) });
        return false;
      }
    },

    async createApp(fields) {
      const platform = get().platform;
      if (!platform) throw new Error("Not connected to the host");
      const answer = await platform.apps.create(fields);
      const app = answer.app;
      if (!get().externalApps.some((a) => a.appId === app.appId && a.projectId === app.projectId)) {
        set({ externalApps: [...get().externalApps, app] });
      }
      void get().refreshExternalApps();
      if (answer.builder) get().dispatchEvent({ type: "session_created", sessionId: answer.builder.id, session: answer.builder });
      get().openApp(app.projectId, app.appId);
      if (!answer.builder) {
        set({
          toast: (app.name ?? app.appId) + " was made, but its builder session could not start: " + (answer.builderError ?? "unknown reason"),
        });
      }
      return answer;
    },

    setAppSpan(projectId, appId, span) {
      const spans = { ...get().appSpans };
      const key = appKey(projectId, appId);
      if (span) spans[key] = span;
      else delete spans[key];
      set({ appSpans: spans });
      get().saveWorkspace();
    },
    reloadInlineView: (sessionId, callId) => reloadInline(ctx, sessionId, callId),

    async dismissPinnedView(key) {
      try {
        await ctx.inner.pinnedFrames.get(key)?.teardown();
      } catch {
        // the frame is going away either way
      }
      await get().closeApp(key);
    },

    leavePinnedView(key) {
      const state = get();
      const focused = state.focusedApp;
      if (state.view !== "app" || !focused || appKey(focused.projectId, focused.appId) !== key) return false;
      const projectId = state.focusedProjectId;
      if (projectId === null || focused.projectId !== projectId) return false;
      const hidden = state.projectPanels[projectId]?.hidden ?? [];
      if (hidden.includes("app:" + focused.appId)) return false;
      set({ view: "focus", focusedApp: null });
      get().saveWorkspace();
      return true;
    },

    async reloadPinnedView(key) {
      const view = pinned(ctx, key);
      if (!view || view.phase !== "open" || view.instanceId === null) return;
      try {
        await ctx.inner.pinnedFrames.get(key)?.teardown();
      } catch {
        // the frame is going away either way
      }
      if (pinned(ctx, key)?.instanceId !== view.instanceId) return;
      closeOnHost(ctx, view.instanceId);
      putPinned(ctx, key, (v) => reset(v, "idle", ctx.deps.timers.now()));
    },

    async setGridPanelSpan(panelKey, span) {
      const panels = get().gridPanels.map((p) => {
        if (p.kind !== "app" || "app:" + appKey(p.projectId, p.appId) !== panelKey) return p;
        const { span: _old, ...rest } = p;
        return span ? { ...rest, span } : rest;
      });
      await get().setGridPanels(panels);
    },

    registerInlineFrame(sessionId, callId, handle) {
      const key = sessionId + "\n" + callId;
      ctx.inner.inlineFrames.set(key, handle);
      set({ inlineFramesVersion: get().inlineFramesVersion + 1 });
      return () => {
        if (ctx.inner.inlineFrames.get(key) !== handle) return;
        ctx.inner.inlineFrames.delete(key);
        set({ inlineFramesVersion: get().inlineFramesVersion + 1 });
      };
    },
    hasInlineFrame: (sessionId, callId) => ctx.inner.inlineFrames.has(sessionId + "\n" + callId),
    registerPinnedFrame(key, handle) {
      ctx.inner.pinnedFrames.set(key, handle);
      return () => {
        if (ctx.inner.pinnedFrames.get(key) === handle) ctx.inner.pinnedFrames.delete(key);
      };
    },

    takeBuilderPaneFor(key) {
      if (get().builderPaneFor === key) set({ builderPaneFor: null });
    },
    setBuilderPane(sessionId) {
      set({ builderPaneSessionId: sessionId });
    },
  };
}
