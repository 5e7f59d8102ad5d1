import { readFileSync } from "node:fs";
import { join } from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, inject, it } from "vitest";
import { StartingScreen } from "./App";
import { startingScreenHtml } from "../startup/startingScreen";

describe("starting screen in the page's markup", () => {
  it("is what the application renders while it waits for the host", () => {
    expect(startingScreenHtml()).toBe(renderToStaticMarkup(<StartingScreen />));
  });

  it("is written by the build into the page's root, so it paints before any script runs", () => {
    const page = readFileSync(join(inject("frontEndBuild"), "index.html"), "utf8");
    expect(page).toContain('<div id="root">' + startingScreenHtml() + "</div>");
    expect(page).not.toContain("<!--starting-screen-->");
  });
});
