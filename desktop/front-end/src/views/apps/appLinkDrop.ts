// The "qv-app-link-drop" event: a link dragged out of an app frame and dropped on the page. The
// frame side dispatches it on the element under the drop; the session view's composer takes it.
// One type for both ends. Runs on the page's loop.

export const APP_LINK_DROP = "qv-app-link-drop";

export interface AppLinkDrop {
  uri: string;
  text: string;
  from: { appId: string; projectId: string | null };
}

export function dispatchAppLinkDrop(target: EventTarget, detail: AppLinkDrop): void {
  target.dispatchEvent(new CustomEvent<AppLinkDrop>(APP_LINK_DROP, { bubbles: true, detail }));
}

/** The event's detail when it has the shape above, else null. */
export function readAppLinkDrop(event: Event): AppLinkDrop | null {
  const d = (event as CustomEvent<unknown>).detail as Partial<AppLinkDrop> | null | undefined;
  if (!d || typeof d.uri !== "string" || typeof d.text !== "string" || !d.from || typeof d.from.appId !== "string") return null;
  const projectId = d.from.projectId;
  if (projectId !== null && typeof projectId !== "string") return null;
  return { uri: d.uri, text: d.text, from: { appId: d.from.appId, projectId } };
}
