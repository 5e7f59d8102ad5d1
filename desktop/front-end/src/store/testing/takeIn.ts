// A session summary after one host event, as the store takes the event in: reduced, then its seq
// raises the last one. For tests of what views select while answers stream.
import type { HostEvent } from "../../protocol/events";
import type { SessionSummary } from "../sessionSummary";
import { reduceSummary } from "../summaryReducer";

export function takeIn(summary: SessionSummary, event: HostEvent, now = 1000): SessionSummary {
  const reduced = reduceSummary(summary, event, now);
  const seq = "seq" in event && typeof event.seq === "number" ? event.seq : 0;
  return { ...reduced, lastSeq: Math.max(reduced.lastSeq, seq) };
}
