// Lints the front end, its tests and benchmarks, and the stand-in agent host that shares its schemas;
// holds the front end's layers and fails on an import that points up or sideways between them.
import { readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The folders of src/, bottom to top. A file imports from its own folder and from folders of lower
// layers only: never from a folder of its own layer or of a layer above. The views are one folder
// each; shared pieces go down into a lower folder rather than one view reaching up into another.
const layers = [
  // The zod vocabulary shared with the stand-in host; the bridge to the window program.
  ["protocol", "desktop"],
  // The host connection client; what runs before the application.
  ["host", "startup"],
  ["store"],
  // The platform object the views receive (React context) and the desktop information.
  ["platform"],
  // The frame pieces every view uses: modal, layers, keys, notices, tooltip, navigation.
  ["views/layout"],
  ["views/appearance", "views/approvals", "views/build", "views/machines", "views/terminals"],
  ["views/evidence"],
  // App frames (an inline app view sits in a conversation, so apps sit below the stream).
  ["views/apps", "views/dialogs"],
  ["views/stream"],
  ["views/session"],
  // The screens that compose sessions and app frames: grid, orchestrator, project, an app's own.
  ["views/grid"],
  ["views/palette", "views/settings", "views/sidebar"],
  // The application: start-up, the main frame and its global keys, the desktop services.
  ["app"],
  ["main.tsx"],
];

// A folder the table does not place would escape the check: name it and stop.
const here = new URL(".", import.meta.url);
const placed = new Set(layers.flat());
const folders = (dir) => readdirSync(new URL(dir, here), { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
for (const f of [...folders("src/").filter((f) => f !== "views"), ...folders("src/views/").map((f) => "views/" + f)]) {
  if (!placed.has(f)) throw new Error(`src/${f} is in no layer of eslint.config.js: add it to the table`);
}

const layerZones = layers
  .flatMap((layer, i) =>
    layer.map((folder) => ({
      target: `./src/${folder}`,
      from: layers.slice(i).flat().filter((other) => other !== folder).map((other) => `./src/${other}`),
      message: `src/${folder} imports only from its own folder and lower layers (see the table in eslint.config.js).`,
    })),
  )
  .filter((zone) => zone.from.length > 0);

export default tseslint.config(
  // bench/.out-*: bundles the benchmark runner writes while a benchmark runs.
  { ignores: ["dist/**", "node_modules/**", "**/node_modules/**", "bench/.out-*/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A handle a closure reads before it is set (a timer cleared by an earlier callback) stays `let`.
      "prefer-const": ["error", { ignoreReadBeforeAssign: true }],
      // Unused names are the compiler's to report (noUnusedLocals); underscore marks an intended one.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".json"] })],
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
    },
    rules: {
      "import-x/no-restricted-paths": ["error", { basePath: fileURLToPath(here), zones: layerZones }],
      // Within a folder too, modules import one way; type-only imports count.
      "import-x/no-cycle": ["error", { includeTypes: true }],
    },
  },
  // The in-page halves of the benchmarks run as the body of a function of `args`.
  { files: ["bench/*Probe.js"], languageOptions: { globals: { args: "readonly" } } },
);
