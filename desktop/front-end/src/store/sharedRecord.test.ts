import { describe, expect, it } from "vitest";
import { isSharedRecord, withEntry, withoutEntries } from "./sharedRecord";

describe("shared record", () => {
  it("reads, enumerates and spreads like the plain object it stands for, keys in insertion order", () => {
    const plain: Record<string, number> = {};
    let shared: Record<string, number> = {};
    // Enough keys for hash collisions in the first levels and a deep trie.
    for (let i = 0; i < 1_500; i += 1) {
      const key = "k" + ((i * 7919) % 1_500);
      plain[key] = i;
      shared = withEntry(shared, key, i);
    }
    for (let i = 0; i < 1_500; i += 3) {
      delete plain["k" + i];
      shared = withoutEntries(shared, ["k" + i]);
    }
    shared = withEntry(shared, "k5", -1);
    plain.k5 = -1;
    shared = withEntry(shared, "k3", 42);
    plain.k3 = 42;
    expect(isSharedRecord(shared)).toBe(true);
    expect(Object.keys(shared)).toEqual(Object.keys(plain));
    expect(Object.values(shared)).toEqual(Object.values(plain));
    expect({ ...shared }).toEqual(plain);
    expect(shared).toEqual(plain);
    expect(JSON.stringify(shared)).toBe(JSON.stringify(plain));
    expect(shared.k3).toBe(42);
    expect("k6" in shared).toBe(false);
    expect("k7" in shared).toBe(true);
    expect(shared.k6).toBeUndefined();
    expect(Object.prototype.hasOwnProperty.call(shared, "k7")).toBe(true);
    expect(String(shared)).toBe("[object Object]");
  });

  it("leaves earlier versions as they were and keeps the record when nothing changes", () => {
    const a = withEntry({ x: 1 } as Record<string, number>, "y", 2);
    const b = withEntry(a, "x", 3);
    const c = withoutEntries(b, ["y"]);
    expect({ ...a }).toEqual({ x: 1, y: 2 });
    expect({ ...b }).toEqual({ x: 3, y: 2 });
    expect({ ...c }).toEqual({ x: 3 });
    expect(withEntry(b, "x", 3)).toBe(b);
    expect(withoutEntries(c, ["nope"])).toBe(c);
  });

  it("refuses changes in place", () => {
    const a = withEntry({} as Record<string, number>, "x", 1);
    expect(() => {
      "use strict";
      a.x = 2;
    }).toThrow(TypeError);
    expect(() => {
      delete a.x;
    }).toThrow(TypeError);
    expect(a.x).toBe(1);
  });
});
