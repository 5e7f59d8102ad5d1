// The last characters of a stream of text chunks, kept as the chunks came and joined only when read.
// Cutting one growing string on every chunk copies the whole tail each time, which at shell speed
// costs more than drawing the output. Pure; runs on the page's loop.
export class TextTail {
  private chunks: string[] = [];
  private head = 0; // chunks before this index are dropped
  private chars = 0; // characters in chunks[head..]

  constructor(private readonly maxChars: number) {}

  append(text: string): void {
    if (!text) return;
    this.chunks.push(text);
    this.chars += text.length;
    // Whole chunks go while what stays still holds maxChars; the rest is cut when read.
    while (this.chars - this.chunks[this.head]!.length >= this.maxChars) {
      this.chars -= this.chunks[this.head]!.length;
      this.head += 1;
    }
    if (this.head > 1024 && this.head * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
  }

  text(): string {
    const text = this.chunks.slice(this.head).join("").slice(-this.maxChars);
    this.chunks = text ? [text] : [];
    this.head = 0;
    this.chars = text.length;
    return text;
  }
}
