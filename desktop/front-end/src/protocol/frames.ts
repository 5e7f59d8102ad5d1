// The frames of the host connection: one JSON object per WebSocket text message, named by `kind`.
// Plain data schemas: no React, no DOM.
import { z } from "zod";
import { HostError } from "./hostError";
import { HostEvent } from "./events";

export const PROTOCOL_VERSION = 1;

export const HelloFrame = z.object({
  kind: z.literal("hello"),
  token: z.string(),
  protocolVersion: z.literal(PROTOCOL_VERSION),
  afterSeq: z.number().int().nonnegative().optional(),
  streamEpoch: z.string().min(1).max(200).optional(),
  // The client tells the host how much terminal output it has drawn ("term_ack").
  termAck: z.boolean().optional(),
});

export const RpcFrame = z.object({
  kind: z.literal("rpc"),
  id: z.string(),
  method: z.string(),
  params: z.unknown(),
});

// `chars` more characters of the `data` of the terminal's "term" frames have been drawn (or dropped
// unseen) since the last one, on this connection.
export const TermAckFrame = z.object({
  kind: z.literal("term_ack"),
  terminalId: z.string(),
  chars: z.number().int().positive(),
});

export const ClientFrame = z.discriminatedUnion("kind", [HelloFrame, RpcFrame, TermAckFrame]);

export const BuildInfo = z.object({
  commit: z.string(),
  protocolVersion: z.number().int(),
  version: z.string().optional(),
  bundlePath: z.string().optional(),
  copyDir: z.string().optional(),
});

export const HelloOkFrame = z.object({
  kind: z.literal("hello_ok"),
  protocolVersion: z.number(),
  resyncRequired: z.boolean().default(false),
  currentSeq: z.number().int().nonnegative(),
  streamEpoch: z.string().min(1).optional(),
  build: BuildInfo.optional(),
});

export const ResOkFrame = z.object({ kind: z.literal("res"), id: z.string(), ok: z.literal(true), result: z.unknown() });
export const ResErrorFrame = z.object({ kind: z.literal("res"), id: z.string(), ok: z.literal(false), error: HostError });
export const EventFrame = z.object({ kind: z.literal("event"), seq: z.number(), event: HostEvent });
// `offset`: where `data` starts in the terminal's output since it started, when the host tells it.
export const TermFrame = z.object({ kind: z.literal("term"), terminalId: z.string(), data: z.string(), offset: z.number().int().nonnegative().optional() });
export const TermExitFrame = z.object({
  kind: z.literal("term_exit"),
  terminalId: z.string(),
  exitCode: z.number().nullable(),
});

export const HostFrame = z.union([HelloOkFrame, ResOkFrame, ResErrorFrame, EventFrame, TermFrame, TermExitFrame]);

/**
 * A frame from the host read against `HostFrame`. An event frame, thousands a second while an answer
 * streams, goes straight to the one member of the union that can take its `kind`, instead of failing
 * the members before it one by one; the result is the union's.
 */
export function readHostFrame(value: unknown): ReturnType<typeof HostFrame.safeParse> {
  if (value !== null && typeof value === "object" && (value as { kind?: unknown }).kind === "event") return EventFrame.safeParse(value);
  return HostFrame.safeParse(value);
}

export type HelloFrame = z.infer<typeof HelloFrame>;
export type RpcFrame = z.infer<typeof RpcFrame>;
export type TermAckFrame = z.infer<typeof TermAckFrame>;
export type ClientFrame = z.infer<typeof ClientFrame>;
export type HelloOkFrame = z.infer<typeof HelloOkFrame>;
export type HostFrame = z.infer<typeof HostFrame>;
export type EventFrame = z.infer<typeof EventFrame>;
