// A page holding the Terminal tab of one project, attached to the stand-in host named in the query
// (?port=&token=&project=), for browser tests of the terminal views.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Terminal as Xterm } from "@xterm/xterm";
import { createHostPlatform } from "../../../src/host/platform";
import { createAppStore } from "../../../src/store/appStore";
import { TerminalTab } from "../../../src/views/terminals";
import { claimGraphicsProcessor, shownRows, watchTerminals } from "./xtermProbe";

const query = new URLSearchParams(location.search);
const platform = createHostPlatform({ hostUrl: "ws://127.0.0.1:" + query.get("port"), token: query.get("token") ?? "" });
const { store } = createAppStore();
const w = window as unknown as {
  testStore: typeof store;
  testScreen: () => string;
  testOpened: string[];
  testWrites: string[];
  testTrip: () => Promise<{ ok: boolean; ms: number; writtenBefore: number }>;
};
w.testStore = store;
// A small call to the host, with how much output had reached xterm.js when it was answered.
w.testTrip = async () => {
  const t0 = performance.now();
  const prefs = await platform.client.call("prefs.get", {});
  return { ok: typeof prefs === "object" && prefs !== null, ms: performance.now() - t0, writtenBefore: w.testWrites.length };
};
w.testOpened = [];
// Everything handed to xterm.js, in order, so a test can check a stream byte for byte where it
// enters the terminal (its scrollback keeps only the end).
w.testWrites = [];
const write = Xterm.prototype.write;
Xterm.prototype.write = function (this: Xterm, data: string | Uint8Array, callback?: () => void) {
  w.testWrites.push(typeof data === "string" ? data : new TextDecoder().decode(data));
  write.call(this, data, callback);
};
// What the first shown terminal shows, whichever renderer draws it; ?gpu=1: the WebGL renderer draws.
const terminals = watchTerminals();
w.testScreen = () => shownRows(terminals.find((t) => t.element?.isConnected));
if (query.get("gpu") === "1") claimGraphicsProcessor();
globalThis.__nvBridge = {
  invoke: async (cmd, args) => {
    if (cmd === "plugin:opener|open_url") w.testOpened.push(String((args as { url: string }).url));
    return null as never;
  },
  listen: async () => () => {},
};
void store.getState().attach(platform).then(() => {
  const root = document.getElementById("root")!;
  createRoot(root).render(
    <StrictMode>
      <div style={{ height: "600px", width: "900px" }}>
        <TerminalTab store={store} projectId={query.get("project") ?? ""} />
      </div>
    </StrictMode>,
  );
});
