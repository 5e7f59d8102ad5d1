// Until the quit dialog exists, the start-up page approves every quit the window program asks
// about ("quit-requested", sent for the close button, Alt+F4, the window manager's close and the
// quit menu item) by calling `quit_app`.
import { invoke, listen, type Unlisten } from "../desktop/bridge";

export function quitOnRequest(): Promise<Unlisten> {
  return listen("quit-requested", () => {
    invoke("quit_app").catch((e) => console.error("[norvanta] quit_app failed:", e));
  });
}
