// App links ("norvanta://app?url=<source>"): the checks that decide whether a link opens the
// import dialog, and draining the window program's queue of links on start and on "app-link".
// Runs on the page's loop.
import { invoke, listen } from "../desktop/bridge";

export const LINK_LIMIT = 4096;

export type AppLink = { ok: true; source: string } | { ok: false; reason: string };

function asUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function parseAppLink(link: string): AppLink {
  const no = (reason: string): AppLink => ({ ok: false, reason });
  if (link.length > LINK_LIMIT) return no("The link is longer than " + LINK_LIMIT + " characters");
  // Control characters are what this test looks for.
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(link)) return no("The link contains control characters");
  const url = asUrl(link);
  if (!url) return no("Not a link Norvanta understands");
  if (url.protocol !== "norvanta:") return no("Not a norvanta:// link");
  if (url.host !== "app" || (url.pathname !== "" && url.pathname !== "/")) return no("Norvanta links open apps: norvanta://app?url=…");
  const values = url.searchParams.getAll("url");
  if (values.length > 1) return no("The link names more than one url");
  if (values.length === 0) return no("The link names no url to import from");
  const value = values[0];
  const source = asUrl(value);
  if (!source) return no("Not a link to import from: " + value);
  if (source.protocol === "https:") {
    if (source.username !== "" || source.password !== "") return no("Links with a user name or password in them are not accepted");
    return { ok: true, source: source.href };
  }
  if (source.protocol === "file:") {
    if (source.hostname !== "" && source.hostname !== "localhost") return no("Only files on this machine can be imported from a file link");
    return { ok: true, source: source.href };
  }
  return no("Only https links and files on this machine can be imported: " + value);
}

/**
 * Drains `take_app_links` now and on every "app-link" event, passing each link to the handler.
 * The returned function unsubscribes and drops answers still in flight.
 */
export function onAppLink(handler: (link: string) => void): () => void {
  let live = true;
  let stop: (() => void) | undefined;
  const drain = () => {
    invoke<unknown>("take_app_links").then(
      (links) => {
        if (!live || !Array.isArray(links)) return;
        for (const link of links) if (typeof link === "string") handler(link);
      },
      () => {},
    );
  };
  listen("app-link", drain).then(
    (u) => (live ? (stop = u) : u()),
    () => {},
  );
  drain();
  return () => {
    live = false;
    stop?.();
  };
}
