#!/usr/bin/env bash
# Assembles the application bundle from a build folder in which norvanta and norvanta-keeper are
# built:
#
#   <build>/Norvanta.app/Contents/MacOS/norvanta
#   <build>/Norvanta.app/Contents/MacOS/norvanta-keeper
#   <build>/Norvanta.app/Contents/Resources/resources/host   the stand-in agent host (bundled)
#   <build>/Norvanta.app/Contents/Info.plist                 the application version
#   <build>/Norvanta.app/Contents/Resources/icons            the packaging icons
#   <build>/Norvanta.app/Contents/Resources/norvanta.desktop the desktop entry (its name is the
#                                                            application id the launcher badge uses)
#
# Contents/Resources is the application's resource folder; the installed host folder is
# resources/host inside it. The bundle is assembled beside the old one and moved into place.
#
#   scripts/bundle.sh [--development] [build folder] [version]
#       (defaults: build/debug, the front end's version)
#
# A build that trusts the test content keys (any build that is not optimised; their secret halves
# lie in its build folder) is bundled only with --development: such a bundle would run content
# signed by anyone who has that folder. The build's own bundle target passes it for such builds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
development=no
if [ "${1:-}" = "--development" ]; then
  development=yes
  shift
fi
build="$(cd "${1:-$here/build/debug}" && pwd)"
version="${2:-}"
if [ -z "$version" ]; then
  version="$(sed -n 's/^  "version": "\(.*\)",\{0,1\}$/\1/p' "$here/desktop/front-end/package.json" | head -n 1)"
fi
if [ -z "$version" ]; then
  echo "bundle.sh: no version in desktop/front-end/package.json" >&2
  exit 1
fi
for program in norvanta norvanta-keeper; do
  if [ ! -x "$build/$program" ]; then
    echo "bundle.sh: $build/$program is not built (cmake --build $build --target $program)" >&2
    exit 1
  fi
done

# The comment of the keys document that a test build makes and embeds (tools/content-sign).
test_keys_mark="Test keys made by this build"
if [ "$development" != yes ]; then
  for program in norvanta norvanta-keeper; do
    if grep -qaF -- "$test_keys_mark" "$build/$program"; then
      echo "bundle.sh: $build/$program trusts the test content keys; bundle an optimised build" \
           "(cmake --preset release), or pass --development for a development bundle" >&2
      exit 1
    fi
  done
fi

app="$build/Norvanta.app"
tmp="$build/.Norvanta.app.tmp-$$"
old="$build/.Norvanta.app.old-$$"
trap 'rm -rf "$tmp" "$old"' EXIT
rm -rf "$tmp"
mkdir -p "$tmp/Contents/MacOS" "$tmp/Contents/Resources/resources/host" "$tmp/Contents/Resources/icons"
cp "$build/norvanta" "$build/norvanta-keeper" "$tmp/Contents/MacOS/"
cp "$here/desktop/icons/32x32.png" "$here/desktop/icons/128x128.png" \
  "$here/desktop/icons/128x128@2x.png" "$here/desktop/icons/icon.png" "$tmp/Contents/Resources/icons/"
cp "$here/desktop/norvanta.desktop" "$tmp/Contents/Resources/"
# The host folder holds the bundled host (its packages inside) and its build record only: the
# build folder's agent-host when the build made it, else a fresh bundle.
if [ -f "$build/agent-host/main.mjs" ] && [ -f "$build/agent-host/bundle-info.json" ]; then
  cp "$build/agent-host/main.mjs" "$build/agent-host/bundle-info.json" "$tmp/Contents/Resources/resources/host/"
else
  node "$here/tools/agent-host/build.mjs" "$tmp/Contents/Resources/resources/host" >/dev/null
fi
cat > "$tmp/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key>
  <string>Norvanta</string>
  <key>CFBundleIdentifier</key>
  <string>app.norvanta</string>
  <key>CFBundleExecutable</key>
  <string>norvanta</string>
  <key>CFBundleShortVersionString</key>
  <string>$version</string>
  <key>CFBundleVersion</key>
  <string>$version</string>
</dict>
</plist>
PLIST

if [ -e "$app" ]; then mv "$app" "$old"; fi
mv "$tmp" "$app"
echo "bundle.sh: $app ($version)"
