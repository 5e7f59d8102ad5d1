// Window dragging: a left-button press on a bar marked data-drag-region, outside anything that
// takes clicks, moves the window. The first failure of a bar says so once. Runs on the page's loop.
import { invoke } from "../desktop/bridge";

const interactive = 'button, a, input, textarea, select, label, [role="button"], [data-no-drag]';

export function installWindowDrag(target: Window, toast: (text: string) => void): () => void {
  const failedBars = new WeakSet<Element>();
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const bar = e.target.closest("[data-drag-region]");
    if (!bar) return;
    const hit = e.target.closest(interactive);
    if (hit && bar.contains(hit)) return;
    invoke("plugin:window|start_dragging").catch((error: unknown) => {
      if (failedBars.has(bar)) return;
      failedBars.add(bar);
      toast("Could not move window: " + (typeof error === "string" ? error : error instanceof Error ? error.message : String(error)));
    });
  };
  target.addEventListener("mousedown", onDown);
  return () => target.removeEventListener("mousedown", onDown);
}
