// The output order of a log view (a read-only terminal showing a saved command's run): frames that
// arrive before the stored log is read are held back, and the log's answer decides what happens to
// them. The stored log already holds what was output before it was read, so of the held frames
// only what lies after the log's end (by offset) is written. Pure apart from the injected writer;
// runs on the page's loop.
import type { CommandRun } from "../../protocol/projectRecords";
import { terminalTexts } from "./terminalTexts";

export type LogAnswer = (CommandRun & { history: string; end?: number }) | null;

/** Held output with its offset in the run's output when the host told it, or the exit line. */
type Held = { data: string; offset?: number } | { exitLine: string };

/** The part of a held frame after the stored log's end; all of it when either offset is unknown. */
export function afterLogEnd(data: string, offset: number | undefined, end: number | undefined): string {
  if (offset === undefined || end === undefined) return data;
  if (offset >= end) return data;
  return data.slice(Math.min(data.length, end - offset));
}

export class LogFeed {
  private held: Held[] | null = [];
  private ended = false;

  /** `runId` is the run this view shows; `write` puts text into its terminal. */
  constructor(
    private readonly runId: string,
    private readonly write: (text: string) => void,
  ) {}

  output(data: string, offset?: number): void {
    if (this.held) this.held.push(offset === undefined ? { data } : { data, offset });
    else this.write(data);
  }

  exit(exitCode: number | null): void {
    if (this.held) {
      // The log's answer may not know the end yet; the exit line comes after the held output.
      this.held.push({ exitLine: terminalTexts.exited(exitCode) });
      this.ended = true;
      return;
    }
    if (this.ended) return;
    this.ended = true;
    this.write(terminalTexts.exited(exitCode));
  }

  /** The answer of `commands.log`; a failed request is `null` (no log). Only the first counts. */
  logRead(answer: LogAnswer): void {
    const held = this.held;
    if (!held) return;
    this.held = null;
    if (answer === null) {
      this.write(terminalTexts.noEarlierOutput);
      for (const h of held) this.write("exitLine" in h ? h.exitLine : h.data);
      return;
    }
    if (answer.runId !== this.runId) {
      // Held frames belong to a run this view does not show; its own output starts afresh.
      this.ended = false;
      return;
    }
    this.write(answer.history);
    if (!answer.running && !this.ended) {
      this.write(terminalTexts.exited(answer.exitCode));
      this.ended = true;
    }
    for (const h of held) {
      if ("exitLine" in h) this.write(h.exitLine);
      else {
        const rest = afterLogEnd(h.data, h.offset, answer.end);
        if (rest !== "") this.write(rest);
      }
    }
  }
}
