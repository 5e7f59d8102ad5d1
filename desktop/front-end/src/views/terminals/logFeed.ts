// The output order of a log view (a read-only terminal showing a saved command's run): frames that
// arrive before the stored log is read are held back, and the log's answer decides what happens to
// them. Pure apart from the injected writer; runs on the page's loop.
import type { CommandRun } from "../../protocol/projectRecords";
import { terminalTexts } from "./terminalTexts";

export type LogAnswer = (CommandRun & { history: string }) | null;

export class LogFeed {
  private held: string[] | null = [];
  private ended = false;

  /** `runId` is the run this view shows; `write` puts text into its terminal. */
  constructor(
    private readonly runId: string,
    private readonly write: (text: string) => void,
  ) {}

  output(data: string): void {
    if (this.held) this.held.push(data);
    else this.write(data);
  }

  exit(exitCode: number | null): void {
    if (this.held) {
      // The log's answer may not know the end yet; the exit line comes after the held output.
      this.held.push(terminalTexts.exited(exitCode));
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
      held.forEach(this.write);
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
    held.forEach(this.write);
  }
}
