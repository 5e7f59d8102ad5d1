import { describe, expect, it } from "vitest";
import { contrastRatio, over, urgencyFindings, type Rgba } from "./contrast";

const hex = (h: string, a = 1): Rgba => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16), a];

describe("contrast", () => {
  it.each([
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#000000", 21],
    ["#777777", "#777777", 1],
    ["#767676", "#ffffff", 4.54],
  ])("%s on %s is %s:1", (a, b, ratio) => {
    expect(contrastRatio(hex(a), hex(b))).toBeCloseTo(ratio, 2);
  });

  it("composites a translucent colour over the one below", () => {
    expect(over([255, 255, 255, 0.5], hex("#000000"))).toEqual([127.5, 127.5, 127.5, 1]);
  });
});

describe("the urgency check", () => {
  const good = {
    "surface-side": hex("#1c1c1c"), "ink-signal": hex("#ffffff"), "ink": hex("#d9d9d9"), "ink-muted": hex("#a0a0a0"), "ink-faint": hex("#6b6b6b"),
  };

  it("has nothing to say about a theme in order", () => {
    expect(urgencyFindings(good)).toEqual([]);
  });

  it.each([
    ["text brighter than the signal", { ink: hex("#ffffff"), "ink-signal": hex("#bbbbbb") }, ["On the sidebar, text stands out as much as signal or more."]],
    ["equal text and secondary", { "ink-muted": hex("#d9d9d9") }, ["On the sidebar, secondary stands out as much as text or more."]],
    ["an unknown ink compares with nothing", { ink: null, "ink-muted": hex("#ffffff") }, []],
    [
      "a translucent sidebar is made opaque over black first",
      { "surface-side": [255, 255, 255, 0] as Rgba, "ink-faint": hex("#ffffff") },
      ["On the sidebar, background information stands out as much as secondary or more."],
    ],
  ])("%s", (_name, change, findings) => {
    expect(urgencyFindings({ ...good, ...change })).toEqual(findings);
  });

  it("names each surface it finds the break on", () => {
    const flat = { ...good, "ink-signal": hex("#d9d9d9"), "surface-floor": hex("#141414"), "surface-reading-raised": hex("#222222") };
    expect(urgencyFindings(flat)).toEqual([
      "On the floor, text stands out as much as signal or more.",
      "On the sidebar, text stands out as much as signal or more.",
      "On cards in the conversation, text stands out as much as signal or more.",
    ]);
  });
});
