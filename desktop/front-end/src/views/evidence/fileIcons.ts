// The file tree's icons: chosen by the exact file name (any case), else by the extension, else a
// default. Plain glyphs, so they follow the theme's text colours. Page's loop.

const BY_NAME: Record<string, string> = {
  "package.json": "{}", "package-lock.json": "{}", "cmakelists.txt": "⚙", makefile: "⚙", dockerfile: "▤",
  ".gitignore": "⎇", ".gitattributes": "⎇", "readme.md": "¶", license: "©", "license.md": "©",
};
const BY_EXT: Record<string, string> = {
  ts: "ᴛs", tsx: "ᴛs", js: "ᴊs", mjs: "ᴊs", cjs: "ᴊs", jsx: "ᴊs", json: "{}", md: "¶", css: "#", html: "<>",
  c: "C", h: "H", cpp: "C+", hpp: "H+", cc: "C+", py: "ᴘʏ", rs: "ʀs", go: "ɢo", sh: "$", toml: "⚙", yml: "⚙", yaml: "⚙",
  png: "▣", jpg: "▣", jpeg: "▣", gif: "▣", webp: "▣", bmp: "▣", svg: "◇", txt: "≡", lock: "⚙",
};

export function fileIcon(name: string): string {
  const lower = name.toLowerCase();
  const byName = BY_NAME[lower];
  if (byName) return byName;
  const dot = lower.lastIndexOf(".");
  return (dot > 0 && BY_EXT[lower.slice(dot + 1)]) || "·";
}
