// The app side of the MCP Apps SDK as one browser module, which the sample apps' screens load from
// their own server. Read from the installed package here; the bundled host carries the text in
// its place (build.mjs). Runs on the host's event loop.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

let text = null;

export function appSdkScript() {
  text ??= fs.readFileSync(fileURLToPath(import.meta.resolve('@modelcontextprotocol/ext-apps/app-with-deps')), 'utf8');
  return text;
}
