// Which link targets and inline code read as a project file: a path with an extension, optionally
// ":line" and ":column", no ".." segment, inside the project root when absolute. Pure.

export interface FileRef {
  path: string;
  line?: number;
  column?: number;
}

const shape = /^([A-Za-z0-9._@+/-]+?\.[A-Za-z][A-Za-z0-9]{0,9})(?::(\d+))?(?::(\d+))?$/;

export function fileRef(text: string, root: string | null): FileRef | null {
  const m = shape.exec(text.trim());
  if (!m) return null;
  let path = m[1];
  if (path.split("/").includes("..")) return null;
  if (path.startsWith("/")) {
    if (!root) return null;
    const base = root.endsWith("/") ? root : root + "/";
    if (!path.startsWith(base)) return null;
    path = path.slice(base.length);
  }
  if (path.startsWith("./")) path = path.slice(2);
  if (path === "" || (!path.includes("/") && path.startsWith("."))) return null;
  const ref: FileRef = { path };
  if (m[2] !== undefined) ref.line = Number(m[2]);
  if (m[3] !== undefined) ref.column = Number(m[3]);
  return ref;
}

/**
 * A link target as a file reference, after URI decoding; web addresses never are. "a.ts:12" reads
 * like a scheme to a URL parser; a colon followed only by a line (and column) is a file's line.
 */
export function linkFileRef(href: string, root: string | null): FileRef | null {
  if (/^[a-z][a-z0-9+.-]*:(?!\d+(?::\d+)?$)/i.test(href)) return null;
  let decoded: string;
  try {
    decoded = decodeURIComponent(href);
  } catch {
    return null;
  }
  return fileRef(decoded, root);
}
