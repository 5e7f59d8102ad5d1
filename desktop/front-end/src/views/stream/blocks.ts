// Splits a Markdown text into top-level blocks that stay the same while the text grows, so that
// only the last block is parsed again as an answer streams. A boundary is a blank line after a
// paragraph, heading, thematic break, table or closed fenced code block, followed by a line that
// cannot continue that block; a text with a link reference definition is one block. Pure.

const refDefinition = /^ {0,3}\[[^\]]+\]:\s*\S/m;
const fenceOpen = /^ {0,3}(`{3,}|~{3,})/;
const listOrQuote = /^ {0,3}([-+*]|\d{1,9}[.)])(\s|$)|^ {0,3}>/;

export function splitBlocks(text: string): string[] {
  if (refDefinition.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let blockStartsAsList = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (i === start) blockStartsAsList = listOrQuote.test(line) || /^( {4}|\t)/.test(line);
    const f = fenceOpen.exec(line);
    if (fence !== null) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && line.trim() === f[1]) fence = null;
      continue;
    }
    if (f) {
      fence = f[1];
      continue;
    }
    if (line.trim() !== "" || i === start) continue;
    // A blank line: the block so far may end here when what follows starts a new block.
    let next = i + 1;
    while (next < lines.length && lines[next].trim() === "") next++;
    if (next >= lines.length) break;
    const following = lines[next];
    if (blockStartsAsList || /^( {4}|\t)/.test(following)) continue;
    blocks.push(lines.slice(start, next).join("\n"));
    start = next;
    i = next - 1;
  }
  if (start < lines.length) blocks.push(lines.slice(start).join("\n"));
  return blocks.filter((b) => b !== "");
}
