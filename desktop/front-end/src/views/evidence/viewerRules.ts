// Pure rules of the code viewer: which search results stand for a path that did not open, and
// which lines match a search. Page's loop.

/**
 * Paths from a name search that may be `wanted`: equal to it or ending in "/" + it; the exact one
 * first, then fewer path segments, then by name.
 */
export function fallbackCandidates(wanted: string, found: string[]): string[] {
  const keep = [...new Set(found.filter((p) => p === wanted || p.endsWith("/" + wanted)))];
  const depth = (p: string) => p.split("/").length;
  return keep.sort((a, b) => {
    if ((a === wanted) !== (b === wanted)) return a === wanted ? -1 : 1;
    return depth(a) - depth(b) || a.localeCompare(b);
  });
}

/** Indexes of the lines containing `query`, any case; none for an empty query. */
export function matchingLines(lines: string[], query: string): number[] {
  if (query === "") return [];
  const q = query.toLowerCase();
  const out: number[] = [];
  lines.forEach((l, i) => {
    if (l.toLowerCase().includes(q)) out.push(i);
  });
  return out;
}
