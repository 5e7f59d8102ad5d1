// Answers of the host for the pictures a conversation references, cached by session and path: at
// most 64 entries and 96,000,000 bytes of data, least recently used first out. "Not found" answers
// are not kept (the file may appear later); a question already asked is shared. Page's loop.
import type { z } from "zod";
import type { MessageImageResult as MessageImageSchema } from "../../protocol/sessionRecords";

type MessageImageResult = z.infer<typeof MessageImageSchema>;

export type ImageAnswer = MessageImageResult | { ok: false; reason: "ask_failed"; message: string; file?: undefined };

export const IMAGE_CACHE_ENTRIES = 64;
export const IMAGE_CACHE_BYTES = 96_000_000;

function sizeOf(answer: ImageAnswer): number {
  return answer.ok ? answer.data.length : 0;
}

export class ImageCache {
  private entries = new Map<string, ImageAnswer>();
  private asking = new Map<string, Promise<ImageAnswer>>();
  private bytes = 0;

  constructor(
    private readonly maxEntries = IMAGE_CACHE_ENTRIES,
    private readonly maxBytes = IMAGE_CACHE_BYTES,
  ) {}

  get size(): number {
    return this.entries.size;
  }

  get totalBytes(): number {
    return this.bytes;
  }

  peek(sessionId: string, path: string): ImageAnswer | undefined {
    const key = sessionId + "\0" + path;
    const hit = this.entries.get(key);
    if (hit) {
      this.entries.delete(key);
      this.entries.set(key, hit);
    }
    return hit;
  }

  /** The cached answer, or the host's (asked once however many rows want it). */
  get(sessionId: string, path: string, ask: () => Promise<MessageImageResult>): Promise<ImageAnswer> {
    const hit = this.peek(sessionId, path);
    if (hit) return Promise.resolve(hit);
    const key = sessionId + "\0" + path;
    const pending = this.asking.get(key);
    if (pending) return pending;
    const question = ask()
      .then((answer): ImageAnswer => answer)
      .catch((error: unknown): ImageAnswer => ({
        ok: false,
        reason: "ask_failed",
        message: error instanceof Error ? error.message : String(error),
      }))
      .then((answer) => {
        this.asking.delete(key);
        // A failed question is not an answer about the file: ask again next time.
        if (answer.ok || (answer.reason !== "not_found" && answer.reason !== "ask_failed")) this.put(key, answer);
        return answer;
      });
    this.asking.set(key, question);
    return question;
  }

  private put(key: string, answer: ImageAnswer): void {
    const size = sizeOf(answer);
    // One picture larger than the whole budget is shown but never kept.
    if (size > this.maxBytes) return;
    const old = this.entries.get(key);
    if (old) {
      this.bytes -= sizeOf(old);
      this.entries.delete(key);
    }
    this.entries.set(key, answer);
    this.bytes += size;
    for (const [k, v] of this.entries) {
      if (this.entries.size <= this.maxEntries && this.bytes <= this.maxBytes) break;
      this.entries.delete(k);
      this.bytes -= sizeOf(v);
    }
  }
}

/** The page's one cache. */
export const imageCache = new ImageCache();
