// Lints the front end, its tests and benchmarks, and the stand-in agent host that shares its schemas.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "**/node_modules/**"] },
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
  // The in-page halves of the benchmarks run as the body of a function of `args`.
  { files: ["bench/*Probe.js"], languageOptions: { globals: { args: "readonly" } } },
);
