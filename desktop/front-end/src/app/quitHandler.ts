// The one "quit-requested" listener: it runs the registered quit handler (the quit dialog, while
// the application is shown) or, without one, quits at once. Runs on the page's loop.
import { invoke, listen, type Unlisten } from "../desktop/bridge";

let handler: (() => void) | null = null;

export function setQuitHandler(next: (() => void) | null): () => void {
  handler = next;
  return () => {
    if (handler === next) handler = null;
  };
}

export function listenForQuit(): Promise<Unlisten> {
  return listen("quit-requested", () => {
    if (handler) handler();
    else invoke("quit_app").catch((e) => console.error("[norvanta] quit_app failed:", e));
  });
}
