#!/usr/bin/env bash
# Makes third_party/modelcontextprotocol-ext-apps-VERSION.tgz, from which the front end and the
# stand-in host install the MCP Apps SDK: the package as published, repacked without its one
# dependency, a package of TypeScript types only. The SDK's code never loads it, and its types reach
# nothing here that is checked (the front end skips library checks). npm checks the published
# package's integrity on the way; npm pack writes the same bytes for the same files every time.
#   tools/repack-mcp-ext-apps.sh [VERSION]      2.1.0 when not given
set -euo pipefail
version="${1:-2.1.0}"
out="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/third_party"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack "@modelcontextprotocol/ext-apps@$version" --silent >/dev/null
tar -xzf "modelcontextprotocol-ext-apps-$version.tgz"
node -e '
  const fs = require("fs");
  const file = "package/package.json";
  const pkg = JSON.parse(fs.readFileSync(file, "utf8"));
  delete pkg.dependencies;
  fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + "\n");
'
mkdir -p "$out"
(cd package && npm pack --ignore-scripts --silent --pack-destination "$out" >/dev/null)
echo "repack-mcp-ext-apps: $out/modelcontextprotocol-ext-apps-$version.tgz"
