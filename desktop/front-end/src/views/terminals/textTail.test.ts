import { describe, expect, it } from "vitest";
import { TextTail } from "./textTail";

describe("the tail of a text stream", () => {
  it.each([
    [10, ["abc", "defgh", "ijklmnop", "q"]],
    [10, ["0123456789abcdef"]],
    [4, ["a", "", "b", "c"]],
    [5, Array.from({ length: 3000 }, (_, i) => String(i % 10))],
  ])("keeps the last %i characters of %j", (max, chunks) => {
    const tail = new TextTail(max);
    chunks.forEach((c) => tail.append(c));
    expect(tail.text()).toBe(chunks.join("").slice(-max));
  });

  it("reads the same twice and goes on after a read", () => {
    const tail = new TextTail(6);
    tail.append("hello ");
    tail.append("world");
    expect(tail.text()).toBe(" world");
    expect(tail.text()).toBe(" world");
    tail.append("!!");
    expect(tail.text()).toBe("orld!!");
  });
});
