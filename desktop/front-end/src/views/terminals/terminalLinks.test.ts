import { describe, expect, it } from "vitest";
import { findTerminalLinks } from "./terminalLinks";

describe("terminal links", () => {
  it.each([
    ["see http://x.io/a).", ["http://x.io/a"]],
    ["<https://a.b>", ["https://a.b"]],
    ["http:// alone", []],
    ["at https://a.b/c?q=1#f, then", ["https://a.b/c?q=1#f"]],
    ['"http://q.io/x" and `https://r.io/y`', ["http://q.io/x", "https://r.io/y"]],
    ["ftp://a.b/c and file:///etc/passwd", []],
    ["HTTPS://UPPER.IO/x!?", ["HTTPS://UPPER.IO/x"]],
    ["(https://a.b/x_(y)) ends", ["https://a.b/x_(y"]],
    ["http://[::1]:8080/p]", ["http://[::1]:8080/p"]],
  ])("%s", (line, urls) => {
    expect(findTerminalLinks(line).map((l) => l.url)).toEqual(urls);
  });

  it("gives the offsets of the linked text", () => {
    const line = "go: https://a.b/c). next";
    const [link] = findTerminalLinks(line);
    expect(line.slice(link.start, link.end)).toBe("https://a.b/c");
  });
});
