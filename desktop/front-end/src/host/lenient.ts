// Lenient reading of a host answer against its result schema: what validates comes out validated, what
// does not passes through unchanged, so an answer is never refused for its shape. Runs on the page's loop.
import type { z } from "zod";

interface Def {
  type: string;
  innerType?: z.ZodType;
  defaultValue?: unknown;
  shape?: Record<string, z.ZodType>;
  catchall?: z.ZodType;
  element?: z.ZodType;
  valueType?: z.ZodType;
  options?: z.ZodType[];
  discriminator?: string;
}

// zod keeps a schema's description on `_zod.def`; this is the one place that looks inside it.
function defOf(schema: z.ZodType): Def {
  return (schema as unknown as { _zod: { def: Def } })._zod.def;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function readObject(def: Def, value: unknown): unknown {
  if (!isPlainObject(value)) return value;
  const keepsUnnamed = def.catchall !== undefined && defOf(def.catchall).type !== "never";
  const out: Record<string, unknown> = keepsUnnamed ? { ...value } : {};
  for (const [key, member] of Object.entries(def.shape ?? {})) {
    const had = Object.prototype.hasOwnProperty.call(value, key);
    const read = readLenient(member, value[key]);
    if (read !== undefined || had) out[key] = read;
  }
  return out;
}

/** Reads `value` against `schema` by the lenient rule; throws only when the schema itself cannot be read. */
export function readLenient(schema: z.ZodType, value: unknown): unknown {
  const parsed = schema.safeParse(value);
  if (parsed.success) return parsed.data;
  const def = defOf(schema);
  switch (def.type) {
    case "optional":
    case "nullable":
      if (value === undefined || value === null) return value;
      return readLenient(def.innerType!, value);
    case "default":
    case "prefault":
      if (value === undefined) return typeof def.defaultValue === "function" ? def.defaultValue() : def.defaultValue;
      return readLenient(def.innerType!, value);
    case "object":
      return readObject(def, value);
    case "array":
      return Array.isArray(value) ? value.map((item) => readLenient(def.element!, item)) : value;
    case "record": {
      if (!isPlainObject(value)) return value;
      const out: Record<string, unknown> = {};
      for (const [key, member] of Object.entries(value)) out[key] = readLenient(def.valueType!, member);
      return out;
    }
    case "union": {
      const discriminator = def.discriminator;
      if (discriminator === undefined || !isPlainObject(value)) return value;
      for (const option of def.options ?? []) {
        const optionDef = defOf(option);
        const tag = optionDef.shape?.[discriminator];
        if (tag && tag.safeParse(value[discriminator]).success) return readObject(optionDef, value);
      }
      return value;
    }
    default:
      return value;
  }
}
