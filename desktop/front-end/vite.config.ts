import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vitest/config";

// The first-paint script lives in its own file so that it can be tested on its own; the build
// inlines it into index.html, where the window program hashes it into the content security policy.
function inlineFirstPaint(): Plugin {
  const file = fileURLToPath(new URL("./src/startup/first-paint.js", import.meta.url));
  return {
    name: "norvanta-first-paint",
    transformIndexHtml(html) {
      const script = readFileSync(file, "utf8");
      if (script.includes("</script")) throw new Error(`${file}: must not contain a closing script tag`);
      return html.replace("<!--first-paint-->", `<script>${script}</script>`);
    },
  };
}

export default defineConfig({
  plugins: [inlineFirstPaint(), tailwindcss()],
  // React's automatic JSX runtime through esbuild; no React plugin is needed for a build.
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2022",
    // Every asset is embedded in the window program; inline data URLs would only bypass that table.
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts"],
    globalSetup: ["tests/buildOnce.ts"],
    setupFiles: ["tests/turnBetweenTests.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
