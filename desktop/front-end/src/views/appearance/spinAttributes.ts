// Mirrors the two motion switches onto the root element ("data-spin-grid", "data-spin-icon"), so the
// stylesheet can stop the working marks. Runs on the page's loop.
import { useEffect } from "react";
import { useApp } from "../../platform/context";

export function useSpinAttributes() {
  const grid = useApp((s) => s.spinGrid);
  const icon = useApp((s) => s.spinSessionIcon);
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.spinGrid = grid ? "on" : "off";
    root.dataset.spinIcon = icon ? "on" : "off";
  }, [grid, icon]);
}
