import { describe, expect, it } from "vitest";
import { initialSummary } from "../../store/sessionSummary";
import { formatAge, formatSize, handoffDefaults, handoffWarning, isDead, parseCopyFiles, sameSetup, toolProblem } from "./dialogRules";

const tool = (name: string, extra = {}) => ({ name, label: name.toUpperCase(), mark: "X", install: "i", login: name + " login", installed: true, loggedIn: true, detail: "", ...extra });

describe("sizes and ages", () => {
  it.each([
    [0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1536, "2 KB"], [5 * 1024 * 1024, "5 MB"], [1.5 * 1024 ** 3, "1.5 GB"],
  ])("%d bytes read %s", (n, want) => expect(formatSize(n)).toBe(want));
  it.each([
    [30_000, "just now"], [5 * 60_000, "5m ago"], [3 * 3_600_000, "3h ago"], [29 * 86_400_000, "29d ago"], [65 * 86_400_000, "2mo ago"],
  ])("%d ms ago reads %s", (d, want) => expect(formatAge(1_000_000_000_000, 1_000_000_000_000 + d)).toBe(want));
});

describe("new session rules", () => {
  it("names why a tool cannot start", () => {
    expect(toolProblem(tool("a"))).toBeNull();
    expect(toolProblem(tool("a", { loggedIn: false }))).toBe("A needs a login — run a login in a terminal");
    expect(toolProblem(tool("a", { installed: false }))).toBe("A not found (not installed)");
    expect(toolProblem(tool("a", { installed: false, detail: "no binary" }))).toBe("A not found (no binary)");
  });
  it("a setup edited back to the saved values is the same", () => {
    expect(sameSetup({ command: "pnpm i", copyFiles: [".env"] }, { command: " pnpm i ", copyFiles: parseCopyFiles(" .env , ") })).toBe(true);
    expect(sameSetup(null, { command: "", copyFiles: [] })).toBe(true);
    expect(sameSetup({ command: "x", copyFiles: [] }, { command: "x", copyFiles: ["a"] })).toBe(false);
  });
});

describe("hand-off rules", () => {
  const base = { ...initialSummary("s", "p", "S"), tool: "a" };
  it("defaults: ask the agent for a healthy session, the record for one in error or at its limit", () => {
    expect(handoffDefaults(base, [tool("a"), tool("b")], false)).toEqual({ mode: "agent", tool: "a", trash: true });
    expect(handoffDefaults({ ...base, state: "limited" }, [tool("a")], false).mode).toBe("record");
    const dead = { ...base, state: "error" as const };
    expect(isDead(dead, undefined)).toBe(true);
    expect(handoffDefaults(dead, [tool("a"), tool("b")], true)).toEqual({ mode: "record", tool: "b", trash: false });
    expect(isDead({ ...base, live: false }, "locked")).toBe(true);
    expect(isDead({ ...base, live: false }, undefined)).toBe(false);
  });
  it("warns about a pending approval only when asking the agent", () => {
    const waiting = { ...base, pendingApproval: { requestId: "r", detail: { kind: "other" as const, raw: "x" } } };
    expect(handoffWarning(waiting, "agent")).toBe(
      "This session is waiting on an approval. Asking for a note now would drop the approval card — answer it first, or build the note from the record.",
    );
    expect(handoffWarning(waiting, "record")).toBeNull();
    expect(handoffWarning(base, "agent")).toBeNull();
  });
});
