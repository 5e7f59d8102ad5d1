import { describe, expect, it } from "vitest";
import { toolOf } from "./selectors";
import { agentToolSample } from "../protocol/testing/samples";

describe("toolOf", () => {
  it("finds a detected tool and stands in for one that is not, with the same record on every read", () => {
    const tools = [{ ...agentToolSample, name: "claude" }];
    expect(toolOf(tools, "claude")).toBe(tools[0]);
    const stand = toolOf(tools, "codex");
    expect(stand).toMatchObject({ name: "codex", label: "codex", mark: "C", installed: false, loggedIn: false });
    // A view selecting it would otherwise render without end.
    expect(toolOf([], "codex")).toBe(stand);
    expect(toolOf(tools, "other")).not.toBe(stand);
  });
});
