// Builds the host folder that ships: one bundled main.mjs (the stand-in, the `ws` package and, when
// the front end has them, its protocol schemas) and bundle-info.json, so the host runs from a bare
// copy of the folder with no node_modules beside it.
//
//   node build.mjs OUT_DIR

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs OUT_DIR');
  process.exit(2);
}
const schemas = path.join(here, 'protocol-front-end.mjs');
const frontEndProtocol = path.resolve(here, '../../desktop/front-end/src/protocol');
const withSchemas = fs.existsSync(frontEndProtocol);

// With the front end's protocol folder present, protocol.mjs is replaced by the module that reads
// the schemas from it.
const protocolPlugin = {
  name: 'front-end-protocol',
  setup(build) {
    build.onResolve({ filter: /^\.\/protocol\.mjs$/ }, (args) =>
      withSchemas && args.importer.startsWith(here) ? { path: schemas } : undefined);
  },
};

fs.mkdirSync(out, { recursive: true });
const tmp = path.join(out, `.main.mjs.tmp-${process.pid}`);
await esbuild.build({
  entryPoints: [path.join(here, 'main.mjs')],
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node22',
  outfile: tmp,
  // ws loads these speed-ups only when installed; the bundle goes without them.
  external: ['bufferutil', 'utf-8-validate'],
  // The CommonJS parts of the bundle (ws) require Node's own modules.
  banner: { js: "import { createRequire as __standinRequire } from 'node:module';\nconst require = __standinRequire(import.meta.url);" },
  plugins: [protocolPlugin],
  logLevel: 'warning',
  legalComments: 'none',
});
fs.renameSync(tmp, path.join(out, 'main.mjs'));
fs.copyFileSync(path.join(here, 'bundle-info.json'), path.join(out, 'bundle-info.json'));
console.log(`standin: built ${path.join(out, 'main.mjs')}${withSchemas ? ' with the front end\'s schemas' : ''}`);
