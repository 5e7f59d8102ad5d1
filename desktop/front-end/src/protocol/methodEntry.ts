// The shape of one entry of the host's method table: a parameter schema and a result schema.
// Plain data schemas: no React, no DOM.
import { z } from "zod";

export interface MethodEntry<P extends z.ZodType = z.ZodType, R extends z.ZodType = z.ZodType> {
  params: P;
  result: R;
}

export function method<S extends z.ZodRawShape, R extends z.ZodType>(
  shape: S,
  result: R,
): MethodEntry<z.ZodObject<S>, R> {
  return { params: z.object(shape), result };
}

export function methodWith<P extends z.ZodType, R extends z.ZodType>(params: P, result: R): MethodEntry<P, R> {
  return { params, result };
}
