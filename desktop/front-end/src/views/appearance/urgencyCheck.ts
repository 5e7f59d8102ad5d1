// Reads a theme's surface and ink colours as the browser draws them: the preset of its base and the
// file's valid tokens go onto a hidden element, each colour is painted on a 1 × 1 canvas and read back
// as RGBA. Runs on the page's loop (needs the DOM and a canvas).
import { INKS, SURFACES, urgencyFindings, type Rgba } from "./contrast";
import { basePreset } from "./themePresets";
import { cssVar, validTokens, type Supports } from "./themeTokens";

function readColour(ctx: CanvasRenderingContext2D, probe: HTMLElement, key: string): Rgba | null {
  probe.style.color = "var(" + cssVar(key) + ")";
  const computed = getComputedStyle(probe).color;
  if (!computed) return null;
  ctx.clearRect(0, 0, 1, 1);
  ctx.fillStyle = "#000000";
  ctx.fillStyle = computed;
  ctx.fillRect(0, 0, 1, 1);
  const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
  return [r, g, b, a / 255];
}

/** The urgency findings of a theme file's tokens over its base's preset. */
export function checkUrgency(base: "dark" | "light", tokens: Record<string, string>, supports: Supports): string[] {
  const canvas = document.createElement("canvas");
  canvas.width = 1;
  canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return [];
  const host = document.createElement("div");
  host.hidden = true;
  host.dataset.theme = basePreset(base).id;
  const values = { ...basePreset(base).tokens, ...validTokens(tokens, supports) };
  for (const [key, value] of Object.entries(values)) host.style.setProperty(cssVar(key), value);
  const probe = document.createElement("span");
  host.appendChild(probe);
  document.body.appendChild(host);
  try {
    const colours: Record<string, Rgba | null> = {};
    for (const [key] of [...SURFACES, ...INKS]) colours[key] = readColour(ctx, probe, key);
    return urgencyFindings(colours);
  } finally {
    host.remove();
  }
}
