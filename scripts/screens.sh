#!/usr/bin/env bash
# Pictures of every view: start-up, a session, the evidence panel and its overlays, the terminal,
# the project, grid and orchestrator screens, a dialog, each settings page, an app view, an
# approval, the command palette and the quit dialog in the real window (norvanta-under-test under a
# private X server, driven by scripts/screens.py), and the build bar with its switch dialog from the
# browser test that scripts build snapshots. Needs a debug build with the front end, ImageMagick and x11-utils.
#
#   scripts/screens.sh [output folder]       (default build/<preset>/screens)
#   NV_PRESET   the build preset (debug); NV_BUILD_DIR another build folder
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${NV_PRESET:-debug}"
build="$(cd "${NV_BUILD_DIR:-$here/build/$preset}" && pwd)"
out="${1:-$build/screens}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
cmake --build "$build" --target norvanta-under-test standin_host
"$here/desktop/tests/run-gui.sh" python3 "$here/scripts/screens.py" "$build" "$out"
(cd "$here/desktop/front-end" && NV_SHOTS="$out" npx vitest run tests/browser/shell.test.ts -t "build bar" >/dev/null)
ls "$out"/*.png
