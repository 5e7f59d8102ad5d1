import { describe, expect, it } from "vitest";
import { fileIcon } from "./fileIcons";

describe("file icons", () => {
  const cases: [string, string][] = [
    ["LICENSE.md", "©"], // the exact name wins over the extension, in any case
    ["notes.md", "¶"],
    ["Package.json", "{}"],
    ["data.json", "{}"],
    ["main.TS", "ᴛs"],
    [".env", "·"], // a leading dot is no extension
    ["Makefile", "⚙"],
    ["noext", "·"],
  ];
  for (const [name, icon] of cases) it(`${name} gets ${icon}`, () => expect(fileIcon(name)).toBe(icon));
});
