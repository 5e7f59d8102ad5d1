import { describe, expect, it } from "vitest";
import { builtinOf, placeholder, readDrop, sentHistory } from "./composerRules";
import { dropText } from "./linkText";
import type { TimelineItem } from "../../store/timelineItems";

describe("dropped links", () => {
  it.each([
    ["a uri list with a comment line", "# comment\nhttps://a.b/c\n", "", "[https://a.b/c](https://a.b/c)"],
    ["a title that differs from the address", "https://a.b/c", "Title (x)", "[Title \\(x\\)](https://a.b/c)"],
    ["brackets in the title are escaped", "https://a.b/(c)", "Title [x] (y)", "[Title \\[x\\] \\(y\\)](https://a.b/%28c%29)"],
    ["a javascript address stays plain text", "", "javascript:alert(1)", "javascript:alert(1)"],
    ["mailto is a link", "", "mailto:me@a.b", "[mailto:me@a.b](mailto:me@a.b)"],
    ["text with blanks is not a link", "", "see https://a.b now", "see https://a.b now"],
  ])("%s", (_, uriList, plain, want) => {
    expect(dropText(uriList, plain)).toBe(want);
  });
});

describe("composer rules", () => {
  it.each([
    ["/usage", 0, "usage"],
    ["  /model", 0, "model"],
    ["/usage ", 0, null],
    ["/usage", 1, null],
    ["/deploy", 0, null],
    ["/settings now", 0, null],
    ["/constructor", 0, null],
    ["/tostring", 0, null],
    ["/hasownproperty", 0, null],
  ])("%j with %d attachments runs %s", (text, n, want) => {
    expect(builtinOf(text, n)).toBe(want);
  });
  it("the placeholder follows the question mode", () => {
    const one = { requestId: "r", questions: [{ question: "q", header: "", options: [], multiSelect: false }] };
    expect(placeholder([], 0)).toBe("Type a message");
    expect(placeholder([one], 0)).toBe("Type your answer to the question");
    expect(placeholder([one], 1)).toMatch(/^Sending starts a new turn/);
    expect(placeholder([one, { ...one, requestId: "s" }], 0)).toMatch(/^Sending starts a new turn/);
  });
  it("the input history counts consecutive duplicates once and skips messages from others", () => {
    const items = [
      { kind: "user", seq: 1, text: "a", pending: false },
      { kind: "user", seq: 2, text: "a", pending: false },
      { kind: "assistant", seq: 3, text: "x" },
      { kind: "user", seq: 4, text: "b", pending: false, from: { sessionId: "o", name: "O" } },
      { kind: "user", seq: 5, text: "c", pending: false },
    ] as TimelineItem[];
    expect(sentHistory(items)).toEqual(["a", "c"]);
  });
});

describe("what a drop brings", () => {
  const transfer = (data: Record<string, string>, files: File[] = []) => ({
    types: [...(files.length > 0 ? ["Files"] : []), ...Object.keys(data)],
    files: files as unknown as FileList,
    getData: (t: string) => data[t] ?? "",
  });
  const file = new File(["x"], "a.txt");
  it.each([
    ["a file tree path", transfer({ "application/x-qv-path": "src/a.ts", "text/plain": "src/a.ts", "application/x-qv-internal": "1" }), { kind: "path", path: "src/a.ts" }],
    ["external files", transfer({}, [file]), { kind: "files", files: [file] }],
    ["a link", transfer({ "text/uri-list": "https://a.example/x", "text/plain": "" }), { kind: "text", text: "[https://a.example/x](https://a.example/x)" }],
    ["plain text", transfer({ "text/plain": "just words" }), { kind: "text", text: "just words" }],
    ["a link dragged inside the page", transfer({ "text/uri-list": "https://a.example/x", "application/x-qv-internal": "1" }), null],
    ["a session row", transfer({ "application/x-qv-session": "s1" }), null],
    ["nothing readable", transfer({ "text/html": "<b>x</b>" }), null],
  ])("%s", (_name, dt, want) => {
    expect(readDrop(dt)).toEqual(want);
  });
});
