// Builds the host folder that ships: one bundled main.mjs (the stand-in, the `ws` package, the MCP
// Apps SDK's app side that its sample apps load and, when the front end has them, its protocol
// schemas) and bundle-info.json, so the host runs from a bare copy of the folder with no
// node_modules beside it.
//
//   node build.mjs OUT_DIR

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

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

// The schemas and the part of zod they use, as one module. The front end's own Vite (Rollup) bundles
// them, as it does for the page: esbuild keeps all of zod that the `z` namespace reaches (its
// forty locales, its JSON Schema conversion), which cost the host about 6 MiB resident.
async function bundledSchemas() {
  const frontEnd = path.resolve(frontEndProtocol, '../..');
  const vite = await import(pathToFileURL(createRequire(path.join(frontEnd, 'package.json')).resolve('vite')).href);
  const built = await vite.build({
    configFile: false,
    envFile: false,
    publicDir: false,
    root: frontEnd,
    logLevel: 'error',
    build: {
      lib: { entry: schemas, formats: ['es'], fileName: 'schemas' },
      write: false,
      minify: false,
      reportCompressedSize: false,
    },
  });
  const chunks = (Array.isArray(built) ? built : [built]).flatMap((b) => b.output).filter((o) => o.type === 'chunk');
  if (chunks.length !== 1) throw new Error(`the schemas bundled into ${chunks.length} chunks, not one`);
  return chunks[0].code;
}

// With the front end's protocol folder present, protocol.mjs is replaced by the module that reads
// the schemas from it.
const protocolPlugin = {
  name: 'front-end-protocol',
  setup(build) {
    build.onResolve({ filter: /^\.\/protocol\.mjs$/ }, (args) =>
      withSchemas && args.importer.startsWith(here) ? { path: schemas, namespace: 'front-end-protocol' } : undefined);
    build.onLoad({ filter: /.*/, namespace: 'front-end-protocol' }, async () =>
      ({ contents: await bundledSchemas(), loader: 'js', resolveDir: here }));
  },
};

// The sample apps' copy of the MCP Apps SDK travels inside the bundle as text.
const appSdk = path.join(here, 'app-sdk.mjs');
const appSdkPlugin = {
  name: 'app-sdk-text',
  setup(build) {
    build.onResolve({ filter: /^\.\/app-sdk\.mjs$/ }, (args) =>
      args.importer.startsWith(here) ? { path: appSdk, namespace: 'app-sdk-text' } : undefined);
    build.onLoad({ filter: /.*/, namespace: 'app-sdk-text' }, () => {
      const file = fileURLToPath(import.meta.resolve('@modelcontextprotocol/ext-apps/app-with-deps'));
      const text = fs.readFileSync(file, 'utf8');
      return { contents: `export function appSdkScript() { return ${JSON.stringify(text)}; }`, loader: 'js' };
    });
  },
};

// Node's own modules are loaded with require, not imported. An ES import of one makes a namespace of
// all its exports and so reads every one, which loads the ones Node defers until first use: `http`'s
// pull in Node's fetch and WebSocket client, HTTP/2 and worker threads, 5 MiB resident that the host
// never uses. esbuild reads a name imported from a CommonJS module only where the code uses it.
const nodeRequirePlugin = {
  name: 'node-require',
  setup(build) {
    build.onResolve({ filter: /^node:/ }, (args) =>
      args.namespace === 'node-require' ? { path: args.path, external: true } : { path: args.path, namespace: 'node-require' });
    build.onLoad({ filter: /.*/, namespace: 'node-require' }, (args) =>
      ({ contents: `module.exports = require(${JSON.stringify(args.path)});`, loader: 'js' }));
  },
};

fs.mkdirSync(out, { recursive: true });
const tmp = path.join(out, `.main.mjs.tmp-${process.pid}`);
const built = await esbuild.build({
  entryPoints: [path.join(here, 'main.mjs')],
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node22',
  outfile: tmp,
  write: false,
  // ws loads these speed-ups only when installed; the bundle goes without them.
  external: ['bufferutil', 'utf-8-validate'],
  // The CommonJS parts of the bundle (ws) require Node's own modules.
  banner: { js: "import { createRequire as __standinRequire } from 'node:module';\nconst require = __standinRequire(import.meta.url);" },
  plugins: [protocolPlugin, appSdkPlugin, nodeRequirePlugin],
  logLevel: 'warning',
  legalComments: 'none',
});
// V8 holds a script's source at one byte a character only when every character is ASCII; one other
// character anywhere doubles the whole bundle in the host's memory. esbuild escapes them in code;
// any left (in comments kept from the bundled packages) are escaped here, a UTF-16 unit at a time,
// which reads the same in a string, a template, a pattern or a name.
fs.writeFileSync(tmp, built.outputFiles[0].text.replace(/[^\x00-\x7f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`));
fs.renameSync(tmp, path.join(out, 'main.mjs'));
fs.copyFileSync(path.join(here, 'bundle-info.json'), path.join(out, 'bundle-info.json'));
console.log(`standin: built ${path.join(out, 'main.mjs')}${withSchemas ? ' with the front end\'s schemas' : ''}`);
