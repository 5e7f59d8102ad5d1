// The page's entry: the React root with the application, and the drop guard that keeps files
// dropped outside a drop zone from being opened by the webview. Runs on the page's loop.
import "./app/zodConfig";
import { createRoot } from "react-dom/client";
import "./main.css";
import { App } from "./app/App";
import { installDropGuard } from "./app/dropGuard";
import { listenForQuit } from "./app/quitHandler";
import { applyCachedAppearance } from "./views/appearance/appearance";

applyCachedAppearance();
listenForQuit().catch((e) => console.error("[norvanta] cannot listen to quit-requested:", e));
installDropGuard(window);
createRoot(document.getElementById("root")!).render(<App />);
