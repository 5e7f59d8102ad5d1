import { describe, expect, it } from "vitest";
import { z } from "zod";
import { readLenient } from "./lenient";

const Tagged = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("a"), n: z.number().default(1) }),
  z.object({ kind: z.literal("b"), s: z.string() }),
]);
const Record = z.object({
  id: z.string(),
  count: z.number().default(0),
  mode: z.enum(["x", "y"]).catch("x"),
  nested: z.object({ flag: z.boolean().default(false), name: z.string() }).nullable().default(null),
  list: z.array(z.object({ v: z.number(), w: z.number().default(2) })).default([]),
  map: z.record(z.string(), z.object({ v: z.number().default(9) })).optional(),
  open: z.looseObject({ k: z.string().default("k") }).optional(),
  tagged: Tagged.optional(),
});

describe("lenient reading", () => {
  it.each([
    ["a valid value is validated: defaults in, unnamed keys out", { id: "i", extra: 1 },
      { id: "i", count: 0, mode: "x", nested: null, list: [] }],
    ["a missing required key stays missing, the rest is read", { count: "many", mode: "z" },
      { count: "many", mode: "x", nested: null, list: [] }],
    ["a bad nested member passes through beside validated ones", { id: 5, nested: { name: 3 } },
      { id: 5, count: 0, mode: "x", nested: { flag: false, name: 3 }, list: [] }],
    ["array elements are read one by one", { list: [{ v: 1 }, { v: "two" }, 7] },
      { count: 0, mode: "x", nested: null, list: [{ v: 1, w: 2 }, { v: "two", w: 2 }, 7] }],
    ["map members are read under their key", { map: { a: {}, b: { v: "x" } } },
      { count: 0, mode: "x", nested: null, list: [], map: { a: { v: 9 }, b: { v: "x" } } }],
    ["an open object keeps its unnamed keys", { open: { z: 1, k: 4 } },
      { count: 0, mode: "x", nested: null, list: [], open: { z: 1, k: 4 } }],
    ["a tagged union reads by the member its tag selects", { tagged: { kind: "a", n: "one", q: 1 } },
      { count: 0, mode: "x", nested: null, list: [], tagged: { kind: "a", n: "one" } }],
    ["a tag no member accepts stays unchanged", { tagged: { kind: "c", q: 1 } },
      { count: 0, mode: "x", nested: null, list: [], tagged: { kind: "c", q: 1 } }],
    ["a key given as undefined stays", { id: undefined, nested: "no" },
      { id: undefined, count: 0, mode: "x", nested: "no", list: [] }],
  ])("%s", (_name, value, expected) => {
    expect(readLenient(Record, value)).toEqual(expected);
  });

  it.each([null, [1], "text", 4])("a value that is not an object (%j) stays unchanged", (value) => {
    expect(readLenient(Record, value)).toEqual(value);
  });
});
