import { describe, expect, it } from "vitest";
import { addCommand, relabelCommand, removeCommand } from "./commandList";

const saved = [{ command: "pnpm dev", label: "Dev" }, { command: "make" }];

describe("saved command edits", () => {
  it.each([
    ["appends with the trimmed label", "pnpm test", "  Tests ", { list: [...saved, { command: "pnpm test", label: "Tests" }] }],
    ["a blank label is left out", "ls", "  ", { list: [...saved, { command: "ls" }] }],
    ["a blank command changes nothing", "   ", "x", null],
    ["a saved command is refused", "make", "", { error: "\"make\" is already saved" }],
  ])("add: %s", (_n, command, label, expected) => {
    expect(addCommand(saved, command, label)).toEqual(expected);
  });

  it.each([
    ["sets a label", "make", "Build", { list: [saved[0], { command: "make", label: "Build" }] }],
    ["a blank label removes it", "pnpm dev", " ", { list: [{ command: "pnpm dev" }, saved[1]] }],
    ["the same label is no change", "pnpm dev", "Dev ", null],
    ["an unknown command is no change", "nope", "x", null],
  ])("relabel: %s", (_n, command, label, expected) => {
    expect(relabelCommand(saved, command, label)).toEqual(expected);
  });

  it("removes by command", () => {
    expect(removeCommand(saved, "pnpm dev")).toEqual({ list: [{ command: "make" }] });
    expect(removeCommand(saved, "nope")).toBeNull();
  });
});
