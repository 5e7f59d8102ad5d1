// The starting screen as page markup. The build writes it into index.html, so that the window
// paints it as soon as the page and its style sheet are in, without waiting for the page's script
// to load and run; the application's first render replaces it with the same screen.
import { startupView } from "./hostStatus";

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** The markup of the starting screen, as the application renders it. */
export function startingScreenHtml(): string {
  const hint = startupView.state === "starting" ? (startupView.hint ?? "") : "";
  return (
    '<main class="host-status" data-state="starting">' +
    `<p id="host-status-text">${escapeHtml(startupView.text)}</p>` +
    `<p id="host-status-hint">${escapeHtml(hint)}</p>` +
    "</main>"
  );
}
