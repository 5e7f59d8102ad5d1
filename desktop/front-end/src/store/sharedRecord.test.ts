import { describe, expect, it } from "vitest";
import { isSharedRecord, sameSharedRecords, withEntry, withoutEntries } from "./sharedRecord";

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

  describe("compared with another version", () => {
    // 1,000 keys: a trie three levels deep, with leaves that hold more than one key.
    let base: Record<string, number> = {};
    for (let i = 0; i < 1_000; i += 1) base = withEntry(base, "s" + i, i * 10);
    const sameTens = (x: number, y: number) => Math.floor(x / 10) === Math.floor(y / 10);
    it.each([
      { what: "the same version", next: (r: Record<string, number>) => r, same: true },
      { what: "a value changed alike", next: (r: Record<string, number>) => withEntry(withEntry(r, "s7", 71), "s999", 9_995), same: true },
      { what: "a value changed unlike", next: (r: Record<string, number>) => withEntry(r, "s7", 80), same: false },
      { what: "a key added", next: (r: Record<string, number>) => withEntry(r, "s1000", 10_000), same: false },
      { what: "a key removed", next: (r: Record<string, number>) => withoutEntries(r, ["s500"]), same: false },
      { what: "a key removed and added again, now last", next: (r: Record<string, number>) => withEntry(withoutEntries(r, ["s3"]), "s3", 30), same: false },
    ])("tells $what", ({ next, same }) => {
      expect(sameSharedRecords(base, next(base), sameTens)).toBe(same);
      // The plain objects they stand for compare the same way.
      const a = Object.keys(base);
      const b = Object.keys(next(base));
      const plain = a.length === b.length && a.every((k, i) => k === b[i] && sameTens(base[k]!, next(base)[k]!));
      expect(plain).toBe(same);
    });

    it("looks only at the values that differ", () => {
      let seen = 0;
      const next = withEntry(withEntry(base, "s7", 71), "s8", 81);
      expect(sameSharedRecords(base, next, (x, y) => (seen += 1) > 0 && sameTens(x, y))).toBe(true);
      expect(seen).toBe(2);
    });

    it("is undefined for a plain object", () => {
      expect(sameSharedRecords(base, { ...base }, sameTens)).toBeUndefined();
      expect(sameSharedRecords({ s0: 0 }, base, sameTens)).toBeUndefined();
    });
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
