// Whether a drag is under way anywhere in the page, so app frames can be covered and drops reach the
// page instead of a frame. The state ends at a drop or drag end, 150 ms after the pointer leaves the
// window, or when the mouse moves without buttons. Chromium names no element a drag left for even
// inside the page, so a leave counts as leaving the window only at a point outside it, and any later
// drag event over the page cancels the pending end. Runs on the page's loop.
import { useEffect, useState } from "react";

export const DRAG_LEAVE_MS = 150;

/** Whether a drag leave took the pointer out of the window (left for no element, at a point outside). */
export function leftWindow(e: { relatedTarget: EventTarget | null; clientX: number; clientY: number }, width: number, height: number): boolean {
  if (e.relatedTarget !== null) return false;
  const atOrigin = e.clientX === 0 && e.clientY === 0;
  return atOrigin || e.clientX < 0 || e.clientY < 0 || e.clientX >= width || e.clientY >= height;
}

/** The key of the panel being dragged from a panel header, while it is. */
export const panelDrag = { key: null as string | null };

export function useDragShield(leaveMs = DRAG_LEAVE_MS): boolean {
  const [dragging, setDragging] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = () => {
      clearTimeout(timer);
      panelDrag.key = null;
      setDragging(false);
    };
    const start = () => {
      clearTimeout(timer);
      setDragging(true);
    };
    const leave = (e: DragEvent) => {
      if (!leftWindow(e, window.innerWidth, window.innerHeight)) return;
      clearTimeout(timer);
      timer = setTimeout(stop, leaveMs);
    };
    const move = (e: MouseEvent) => e.buttons === 0 && stop();
    document.addEventListener("dragstart", start);
    document.addEventListener("dragenter", start);
    document.addEventListener("dragover", start);
    document.addEventListener("dragleave", leave);
    document.addEventListener("drop", stop);
    document.addEventListener("dragend", stop);
    document.addEventListener("mousemove", move);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("dragstart", start);
      document.removeEventListener("dragenter", start);
      document.removeEventListener("dragover", start);
      document.removeEventListener("dragleave", leave);
      document.removeEventListener("drop", stop);
      document.removeEventListener("dragend", stop);
      document.removeEventListener("mousemove", move);
    };
  }, [leaveMs]);
  return dragging;
}
