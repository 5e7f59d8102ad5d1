// The error a host call fails with, as the host writes it. Plain data schema: no React, no DOM.
import { z } from "zod";

export const HostErrorCode = z.enum([
  "adapter_crashed", "conversation_locked", "tool_not_installed", "not_logged_in", "session_not_found",
  "rate_limited", "version_mismatch", "internal",
]);

export const HostError = z.object({
  code: HostErrorCode,
  message: z.string(),
  retryable: z.boolean().default(false),
  data: z.unknown().optional(),
});

export type HostErrorCode = z.infer<typeof HostErrorCode>;
export type HostError = z.infer<typeof HostError>;
