// What a link dropped on the composer inserts: a Markdown link for web and mail addresses (title
// escaped, address percent-encoded where Markdown would break), the text unchanged otherwise. Pure.

function firstUri(uriList: string): string | null {
  for (const line of uriList.split(/\r?\n/)) {
    const t = line.trim();
    if (t !== "" && !t.startsWith("#")) return t;
  }
  return null;
}

function isLink(text: string): boolean {
  if (/\s/.test(text)) return false;
  if (/^mailto:/i.test(text)) return text.length > 7;
  if (!/^https?:\/\//i.test(text)) return false;
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

function escapeTitle(t: string): string {
  return t.replace(/\s+/g, " ").trim().replace(/[\\[\]()]/g, (c) => "\\" + c);
}

function encodeAddress(a: string): string {
  return a.replace(/[\s()<>]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
}

/** The text a drop inserts, from its "text/uri-list" and "text/plain" data. */
export function dropText(uriList: string, plain: string): string {
  const url = firstUri(uriList) ?? plain.trim();
  if (!isLink(url)) return plain !== "" ? plain : uriList;
  const line = plain.trim();
  const title = line !== "" && !line.includes("\n") && line !== url ? line : url;
  return "[" + escapeTitle(title) + "](" + encodeAddress(url) + ")";
}
