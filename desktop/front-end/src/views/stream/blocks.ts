// Splits a Markdown text into top-level blocks that stay the same while the text grows, so that
// only the last block is parsed again as an answer streams. A boundary is a blank line after a
// paragraph, heading, thematic break, table or closed fenced code block, followed by a line that
// cannot continue that block, or a blank line in a list, quote or indented code followed by a line
// at the margin that ends them; a text with a link reference definition is one block. Pure.

const refDefinition = /^ {0,3}\[[^\]]+\]:\s*\S/m;
const fenceOpen = /^ {0,3}(`{3,}|~{3,})/;
const listOrQuote = /^ {0,3}([-+*]|\d{1,9}[.)])(\s|$)|^ {0,3}>/;
// After a blank line, a line at the margin ends any list, quote or indented code unless it starts
// another item or quote line. Its first character decides: one that could still grow into a list
// marker ("1" into "1.", "-" into "- ") or a quote keeps the block whole, so a boundary once found
// stays found as the line grows.
const endsList = /^[^\s\d+*>-]/;
const indentOf = (line: string) => line.length - line.trimStart().length;

export function splitBlocks(text: string): string[] {
  if (refDefinition.test(text)) return [text];
  return splitLines(text);
}

function splitLines(text: string): string[] {
  const lines = text.split("\n");
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let fenceIndent = 0;
  // The block holds a list, a quote or indented code, which blank lines do not end.
  let listish = false;
  // In a list, an indented fence may sit inside an item, which a line at the margin ends, or stand
  // after the list, which nothing but its closer ends. Once the two readings part, where the block's
  // fences end is not known without a parse, and the rest of the block stays whole.
  let unsure = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (i === start) {
      listish = /^( {4}|\t)/.test(line);
      unsure = false;
    }
    const f = fenceOpen.exec(line);
    if (fence !== null) {
      const closes = f !== null && f[1][0] === fence[0] && f[1].length >= fence.length && line.trim() === f[1];
      if (listish && fenceIndent > 0 && (closes ? indentOf(line) < fenceIndent : line !== "" && !/^\s/.test(line))) unsure = true;
      if (closes) fence = null;
      continue;
    }
    if (f) {
      fence = f[1];
      fenceIndent = indentOf(line);
      continue;
    }
    // A list or quote may also start under a paragraph's first line.
    if (listOrQuote.test(line)) listish = true;
    if (line.trim() !== "" || i === start) continue;
    // A blank line: the block so far may end here when what follows starts a new block.
    let next = i + 1;
    while (next < lines.length && lines[next].trim() === "") next++;
    if (next >= lines.length) break;
    const following = lines[next];
    if (/^( {4}|\t)/.test(following) || (listish && (unsure || !endsList.test(following)))) continue;
    blocks.push(lines.slice(start, next).join("\n"));
    start = next;
    i = next - 1;
  }
  if (start < lines.length) blocks.push(lines.slice(start).join("\n"));
  return blocks.filter((b) => b !== "");
}

/**
 * The blocks of one growing text, split again only from the start of its last block: while the text
 * only grows at the end, every block before the last is finished (a boundary depends only on the
 * lines up to the first line of the next block), so each change costs the length of the last block
 * instead of the whole text. Gives what splitBlocks gives for every text, and the same string objects
 * for the finished blocks, so views memoised on them keep their render.
 */
export class BlockSplitter {
  private text = "";
  private blocks: string[] = [];
  /** Where the last block starts in `text`. */
  private lastStart = 0;
  /** Whether `text` holds "]:", without which it holds no reference definition. */
  private maybeDefinition = false;

  split(text: string): string[] {
    if (text === this.text) return this.blocks;
    const grown = text.length > this.text.length && text.startsWith(this.text);
    // The new characters may complete "]:" with the last old one.
    const from = grown ? Math.max(0, this.text.length - 1) : 0;
    this.maybeDefinition = (grown && this.maybeDefinition) || text.includes("]:", from);
    // A definition, once in the text, stays one as it grows.
    if (this.maybeDefinition && refDefinition.test(text)) {
      this.reset(text, [text], 0);
    } else if (!grown || this.blocks.length === 0) {
      const blocks = splitLines(text);
      this.reset(text, blocks, text.length - (blocks[blocks.length - 1]?.length ?? 0));
    } else {
      const tail = splitLines(text.slice(this.lastStart));
      const blocks = this.blocks.slice(0, -1).concat(tail);
      this.reset(text, blocks, text.length - (tail[tail.length - 1]?.length ?? 0));
    }
    return this.blocks;
  }

  private reset(text: string, blocks: string[], lastStart: number): void {
    this.text = text;
    this.blocks = blocks;
    this.lastStart = lastStart;
  }
}
