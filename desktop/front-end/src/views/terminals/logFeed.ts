// The output order of a log view (a read-only terminal showing a saved command's run): frames that
// arrive before the stored log is read are held back, and the log's answer decides what happens to
// them. The stored log already holds what was output before it was read, so of the held frames
// only what lies after the log's end (by offset) is written. Every frame's characters reach the
// writer's count once, also when its text is cut away or belongs to another run, so that the host
// hears of them as drawn. Pure apart from the injected writer; runs on the page's loop.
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

  /**
   * `runId` is the run this view shows; `write` puts text into its terminal, with how many
   * characters of the host's frames it stands for.
   */
  constructor(
    private readonly runId: string,
    private readonly write: (text: string, frameChars: number) => void,
  ) {}

  output(data: string, offset?: number): void {
    if (this.held) this.held.push(offset === undefined ? { data } : { data, offset });
    else this.write(data, data.length);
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
    this.write(terminalTexts.exited(exitCode), 0);
  }

  /** The answer of `commands.log`; a failed request is `null` (no log). Only the first counts. */
  logRead(answer: LogAnswer): void {
    const held = this.held;
    if (!held) return;
    this.held = null;
    if (answer === null) {
      this.write(terminalTexts.noEarlierOutput, 0);
      for (const h of held) this.write("exitLine" in h ? h.exitLine : h.data, "exitLine" in h ? 0 : h.data.length);
      return;
    }
    if (answer.runId !== this.runId) {
      // Held frames belong to a run this view does not show; its own output starts afresh.
      this.ended = false;
      const frames = held.reduce((n, h) => n + ("data" in h ? h.data.length : 0), 0);
      if (frames > 0) this.write("", frames);
      return;
    }
    this.write(answer.history, 0);
    if (!answer.running && !this.ended) {
      this.write(terminalTexts.exited(answer.exitCode), 0);
      this.ended = true;
    }
    for (const h of held) {
      if ("exitLine" in h) this.write(h.exitLine, 0);
      else this.write(afterLogEnd(h.data, h.offset, answer.end), h.data.length);
    }
  }
}
