// Finding web addresses in one line of terminal output, for underlining and Ctrl/Cmd-click opening.
// Pure; runs on the page's loop.

export interface TerminalLink {
  /** Offset of the first character in the line (UTF-16 units). */
  start: number;
  /** Offset just past the last character. */
  end: number;
  url: string;
}

// An address runs up to white space, angle brackets, quotes or backquotes.
const candidate = /https?:\/\/[^\s<>"'`]*/gi;
// Sentence punctuation that usually follows an address rather than ending it.
const trailing = /[),.:;!?\]}]+$/;

export function findTerminalLinks(line: string): TerminalLink[] {
  const links: TerminalLink[] = [];
  for (const match of line.matchAll(candidate)) {
    const text = match[0].replace(trailing, "");
    let parsed: URL;
    try {
      parsed = new URL(text);
    } catch {
      continue;
    }
    if ((parsed.protocol !== "http:" && parsed.protocol !== "https:") || parsed.host === "") continue;
    links.push({ start: match.index, end: match.index + text.length, url: text });
  }
  return links;
}
