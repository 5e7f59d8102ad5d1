// The drop guard: in the capture phase the default of every drag event is prevented unless it is
// text going into a field, so the webview never navigates to a dropped file; every drag started in
// the page is marked internal. Runs on the page's loop.
import { isEditable } from "../views/layout/keys";

export function isExternalFileDrag(types: readonly string[]): boolean {
  return types.includes("Files") && !types.some((t) => t.startsWith("application/x-qv-"));
}

export function installDropGuard(target: Window): () => void {
  const guard = (e: DragEvent) => {
    const types = [...(e.dataTransfer?.types ?? [])];
    if (isEditable(e.target) && !isExternalFileDrag(types)) return;
    e.preventDefault();
  };
  const mark = (e: DragEvent) => e.dataTransfer?.setData("application/x-qv-internal", "1");
  for (const name of ["dragenter", "dragover", "drop"] as const) target.addEventListener(name, guard, true);
  target.addEventListener("dragstart", mark);
  return () => {
    for (const name of ["dragenter", "dragover", "drop"] as const) target.removeEventListener(name, guard, true);
    target.removeEventListener("dragstart", mark);
  };
}
