// One app frame and its bridge: asks the host for the frame, checks its address, connects the MCP
// Apps bridge to that frame's window only, relays tool calls, resources, links (after the user's
// yes), sizes, messages and link drags, sends input, result and context, and tears down on removal.
// Runs on the page's loop; every step after an await checks that the frame is still this one.
import { useEffect, useRef, useState } from "react";
import { useApp, usePlatform } from "../../platform/context";
import { openUrl } from "../../desktop/opener";
import { errorMessage } from "../../host/hostCallError";
import { dispatchAppLinkDrop } from "./appLinkDrop";
import { appKey } from "../../store/appViewTypes";
import type { AppBridge } from "@modelcontextprotocol/ext-apps/app-bridge";
import type { DragNote, FrameTransport } from "./appBridge";
import {
  checkFrameUrl, dragEndPoint, frameAddress, frameHeight, INLINE_HEIGHT_START, LINK_DRAG_MS, linkAllowed, messageOrigin,
  messageText, PROGRESS_EVERY_MS, sandboxFor, shouldNotifyChange, TEARDOWN_MS,
} from "./frameRules";
import { useNewestAsk } from "./newestAsk";
import { CHANGED_NOTIFICATION, HOST_INFO, hostCapabilities, hostContext, pageTheme } from "./hostContext";

export type TeardownOutcome = "not-connected" | "answered" | "timeout" | "failed";
export interface FrameHandle {
  teardown(): Promise<TeardownOutcome>;
}

/** A message the app asks to send: the place answers true when it was delivered. */
export type MessageHandler = (text: string, dropped: number) => Promise<boolean>;

export interface AppFrameProps {
  appId: string;
  projectId: string | null;
  instanceId: string;
  toolInput: Record<string, unknown> | null;
  toolResult?: Record<string, unknown> | null;
  cancelled?: string;
  fill: boolean;
  onMessage?: MessageHandler;
  onFailure?(message: string): void;
  register?(handle: FrameHandle): () => void;
  title: string;
}

// Origins of live frames by app, so two apps never share same-origin rights.
const liveOrigins = new Map<string, Set<string>>();

function otherOrigins(key: string): string[] {
  return [...liveOrigins.entries()].filter(([k]) => k !== key).flatMap(([, set]) => [...set]);
}

function hostOrigin(url: string): string | null {
  try {
    return new URL(url.replace(/^ws/, "http")).origin;
  } catch {
    return null;
  }
}

/** Whether links dropped from frames are given in page coordinates (Chromium) or frame ones. */
function dragEndInPage(): boolean {
  return (navigator as Navigator & { userAgentData?: unknown }).userAgentData !== undefined;
}

type Phase = "loading" | "ready" | "closed" | "error";

/** A notification to the app; one the closed channel cannot carry is not sent. */
function notify(bridge: AppBridge, method: string, params: Record<string, unknown>): void {
  void bridge.notification({ method, params } as Parameters<AppBridge["notification"]>[0]).catch(() => {});
}

// The bridge and the SDK under it are loaded with the first frame, beside its description.
type BridgeModule = typeof import("./appBridge");
let bridgeModule: BridgeModule | null = null;
const loadBridge = () => import("./appBridge").then((m) => (bridgeModule = m));

// A link of any length is asked about on one line: its start is shown, the rest cut.
const LINK_SHOWN_CHARS = 400;
const LINK_TIP_CHARS = 2_000;
const shownLink = (url: string, max: number) => (url.length > max ? url.slice(0, max) + "…" : url);

export function AppFrame(props: AppFrameProps) {
  const { store, host } = usePlatform();
  const key = appKey(props.projectId, props.appId);
  const textSize = useApp((s) => s.prefs.textSize);
  const resyncs = useApp((s) => s.hostResyncs);
  const changes = useApp((s) => s.externalAppChanges[key] ?? 0);
  const changedBy = useApp((s) => s.externalAppChangedBy[key] ?? null);
  const frameRef = useRef<HTMLIFrameElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<Phase>("loading");
  const [error, setError] = useState<string | null>(null);
  const [frame, setFrame] = useState<{ url: URL; sandbox: string; allow: string; csp: Record<string, string[]>; permissions: Record<string, object> } | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [height, setHeight] = useState(INLINE_HEIGHT_START);
  const [linkAsk, askLink] = useNewestAsk<string, boolean>(false);
  const bridgeRef = useRef<AppBridge | null>(null);
  const live = useRef({ props, fill: props.fill, sentInput: false, sentResult: false, ready: false, acknowledged: changes, drag: null as { uri: string; text: string; at: number } | null, progress: new Set<ReturnType<typeof setInterval>>() });
  live.current.props = props;
  live.current.fill = props.fill;

  const fail = (message: string) => {
    if (live.current.props.onFailure) live.current.props.onFailure(message);
    setError("This app view could not be shown: " + message);
    setPhase("error");
  };

  // 1. The frame description, asked again after the host re-synchronised.
  useEffect(() => {
    let gone = false;
    setPhase((p) => (p === "ready" ? p : "loading"));
    Promise.all([host.apps.viewFrame(props.appId, props.instanceId, { projectId: props.projectId, hostOrigin: location.origin }), loadBridge()])
      .then(([answer]) => {
        if (gone) return;
        const refused = [location.origin, hostOrigin(host.client.endpoint.url)].filter((o): o is string => o !== null);
        const checked = checkFrameUrl(answer.url, refused);
        if ("error" in checked) throw new Error(checked.error);
        const sandbox = sandboxFor(checked.url.origin, otherOrigins(key));
        setFrame((old) =>
          old && old.url.href === checked.url.href
            ? old
            : { url: checked.url, sandbox, allow: answer.allow, csp: answer.sandbox.csp, permissions: answer.sandbox.permissions },
        );
      })
      .catch((e) => {
        if (!gone) fail(errorMessage(e));
      });
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.appId, props.projectId, props.instanceId, resyncs]);

  // 2-3. The bridge for this frame's window, then the frame's address.
  useEffect(() => {
    if (!frame) return;
    const origins = liveOrigins.get(key) ?? new Set<string>();
    origins.add(frame.url.origin);
    liveOrigins.set(key, origins);
    const l = live.current;
    l.ready = false;
    l.sentInput = false;
    l.sentResult = false;
    const context = () => {
      const box = boxRef.current;
      return hostContext({
        fontScale: store.getState().prefs.textSize,
        container: l.fill && box ? { width: box.clientWidth, height: box.clientHeight } : null,
      });
    };
    let transport: FrameTransport | null = null;
    const { connectAppBridge, timedOut } = bridgeModule!;
    const { bridge, transport: channel } = connectAppBridge({
      target: () => frameRef.current?.contentWindow ?? null,
      origin: messageOrigin(frame.sandbox, frame.url.origin),
      onDropped: (reason) => console.warn(`[apps] ${props.appId}: dropped messages from its frame (${reason})`),
      hostInfo: HOST_INFO,
      hostCapabilities: hostCapabilities({ csp: frame.csp, permissions: frame.permissions }, l.props.onMessage !== undefined),
      hostContext: context(),
      requests: {
        callTool: async ({ name, arguments: args, progressToken }) => {
          let timer: ReturnType<typeof setInterval> | undefined;
          if (progressToken !== undefined) {
            let progress = 0;
            timer = setInterval(() => {
              if (!transport?.isClosed) notify(bridge, "notifications/progress", { progressToken, progress: ++progress });
            }, PROGRESS_EVERY_MS);
            l.progress.add(timer);
          }
          try {
            return await host.apps.callTool(props.appId, name, args, { projectId: props.projectId, instanceId: props.instanceId });
          } catch (e) {
            return { content: [{ type: "text", text: errorMessage(e) }], isError: true };
          } finally {
            if (timer !== undefined) {
              clearInterval(timer);
              l.progress.delete(timer);
            }
          }
        },
        readResource: ({ uri }) => host.apps.readResource(props.appId, uri, { projectId: props.projectId, instanceId: props.instanceId }),
        openLink: ({ url }) => {
          if (!linkAllowed(url)) return Promise.reject(new Error("Only http, https and mailto links can be opened"));
          return new Promise((resolve, reject) =>
            askLink(url, (open) => {
              if (!open) return reject(new Error("The user did not open the link"));
              openUrl(url).then(() => resolve({}), (e) => reject(new Error(errorMessage(e))));
            }),
          );
        },
        message: async ({ content }) => {
          const handler = l.props.onMessage;
          if (!handler) throw new Error("Messages cannot be delivered here");
          const { text, dropped } = messageText(content);
          if (text.trim() === "") throw new Error("The message has no text");
          if (!(await handler(text, dropped))) throw new Error("The message was not sent");
          return {};
        },
      },
      notifications: {
        initialized: () => {
          notify(bridge, "ui/notifications/host-context-changed", context());
          l.ready = true;
          setPhase("ready");
        },
        sizeChanged: ({ height: h }) => {
          const next = frameHeight(h);
          if (!l.fill && next !== null) setHeight(next);
        },
        drag: (note: DragNote) => onDrag(note),
      },
    });
    transport = channel;
    const onDrag = (note: DragNote) => {
      if (note.phase === "start") {
        l.drag = { uri: note.uri, text: note.text, at: performance.now() };
        return;
      }
      const drag = l.drag;
      l.drag = null;
      const el = frameRef.current;
      if (!drag || !el || performance.now() - drag.at > LINK_DRAG_MS || document.activeElement !== el) return;
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const point = dragEndPoint(note, {
        left: r.left, top: r.top, width: r.width, height: r.height,
        borderLeft: parseFloat(style.borderLeftWidth) || 0, borderTop: parseFloat(style.borderTopWidth) || 0,
      }, dragEndInPage());
      if (!point) return;
      const target = document.elementFromPoint(point.x, point.y);
      if (!target || target.tagName === "IFRAME") return;
      dispatchAppLinkDrop(target, { uri: drag.uri, text: drag.text, from: { appId: props.appId, projectId: props.projectId } });
    };
    bridgeRef.current = bridge;
    setSrc(frameAddress(frame.url, pageTheme()));
    const unregister = l.props.register?.({
      async teardown() {
        if (channel.isClosed) return "not-connected";
        let outcome: TeardownOutcome;
        if (!l.ready) outcome = "not-connected";
        else {
          try {
            await bridge.teardownResource({}, { timeout: TEARDOWN_MS });
            outcome = "answered";
          } catch (e) {
            outcome = timedOut(e) ? "timeout" : "failed";
          }
        }
        void bridge.close();
        for (const t of l.progress) clearInterval(t);
        l.progress.clear();
        setSrc("about:blank");
        setPhase("closed");
        return outcome;
      },
    });
    return () => {
      unregister?.();
      void bridge.close();
      for (const t of l.progress) clearInterval(t);
      l.progress.clear();
      origins.delete(frame.url.origin);
      if (origins.size === 0) liveOrigins.delete(key);
      bridgeRef.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [frame]);

  // 5. Input once, then the result or cancellation once.
  useEffect(() => {
    const bridge = bridgeRef.current;
    const l = live.current;
    if (phase !== "ready" || !bridge) return;
    if (!l.sentInput && props.toolInput) {
      notify(bridge, "ui/notifications/tool-input", { arguments: props.toolInput });
      l.sentInput = true;
    }
    if (!l.sentResult && (props.toolResult || props.cancelled !== undefined)) {
      if (!l.sentInput) {
        notify(bridge, "ui/notifications/tool-input", { arguments: {} });
        l.sentInput = true;
      }
      if (props.cancelled !== undefined) notify(bridge, "ui/notifications/tool-cancelled", { reason: props.cancelled });
      else notify(bridge, "ui/notifications/tool-result", props.toolResult!);
      l.sentResult = true;
    }
  }, [phase, props.toolInput, props.toolResult, props.cancelled]);

  // 6. Context again when the text size, the theme or the filling changes, and on resizes when filling.
  useEffect(() => {
    const bridge = bridgeRef.current;
    if (phase !== "ready" || !bridge) return;
    const send = () => {
      const box = boxRef.current;
      notify(bridge, "ui/notifications/host-context-changed", hostContext({
        fontScale: store.getState().prefs.textSize,
        container: props.fill && box ? { width: box.clientWidth, height: box.clientHeight } : null,
      }));
    };
    send();
    window.addEventListener("qv-themechange", send);
    let observer: ResizeObserver | null = null;
    if (props.fill && boxRef.current) {
      observer = new ResizeObserver(send);
      observer.observe(boxRef.current);
    }
    return () => {
      window.removeEventListener("qv-themechange", send);
      observer?.disconnect();
    };
  }, [phase, textSize, props.fill, store]);

  // 7. The app's code changed.
  useEffect(() => {
    const l = live.current;
    const bridge = bridgeRef.current;
    if (!bridge || phase !== "ready") return;
    if (shouldNotifyChange(l.acknowledged, changes, changedBy, props.instanceId)) notify(bridge, CHANGED_NOTIFICATION, {});
    l.acknowledged = changes;
  }, [changes, changedBy, phase, props.instanceId]);

  if (phase === "error") return <div className="nv-app-frame-error" role="alert">{error}</div>;
  return (
    <div ref={boxRef} className={"nv-app-frame" + (props.fill ? " nv-fill" : "")} data-phase={phase}>
      {linkAsk && (
        <div className="nv-app-frame-bar" role="dialog">
          <span className="nv-app-frame-bar-text" data-tooltip={shownLink(linkAsk.body, LINK_TIP_CHARS)}>This app wants to open {shownLink(linkAsk.body, LINK_SHOWN_CHARS)}</span>
          <button type="button" className="nv-primary" onClick={() => linkAsk.answer(true)}>Open</button>
          <button type="button" onClick={() => linkAsk.answer(false)}>Cancel</button>
        </div>
      )}
      {phase === "loading" && <div className="nv-app-skeleton">Loading app view…</div>}
      {frame && src && (
        <iframe
          ref={frameRef}
          title={props.title}
          src={src}
          sandbox={frame.sandbox}
          {...(frame.allow ? { allow: frame.allow } : {})}
          style={props.fill ? undefined : { height }}
          data-app-frame={key}
        />
      )}
    </div>
  );
}
