#!/usr/bin/env bash
# Takes a screenshot of the running window. Uses the private display of a running
# scripts/run-window.sh, else $DISPLAY when a window "Norvanta" is on it; otherwise starts
# scripts/run-window.sh for the shot and stops it afterwards. Needs ImageMagick's `import` and
# `xwininfo` (Debian packages imagemagick and x11-utils).
#
#   scripts/screenshot.sh [output.png]        (default build/<preset>/screenshot.png)
#   NV_PRESET              the build preset (debug); NV_BUILD_DIR another build folder
#   NV_SCREENSHOT_SETTLE   seconds to let the page paint after the window appears (3)
#
# Below the window, a strip shows the window's icon as the window system holds it (no title bar
# shows it: the window draws its own buttons over the page).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${NV_PRESET:-debug}"
build="${NV_BUILD_DIR:-$here/build/$preset}"
out="${1:-$build/screenshot.png}"
settle="${NV_SCREENSHOT_SETTLE:-3}"
state="$build/run-window.display"

for tool in import xwininfo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "screenshot.sh: $tool is missing (apt-get install imagemagick x11-utils)" >&2
    exit 1
  fi
done

# The viewable window named "Norvanta" with the largest area (GTK also names small helper
# windows that are never shown).
window_id() {
  local id best="" area=0 size w h
  for id in $(DISPLAY="$1" xwininfo -root -tree 2>/dev/null | awk '/"Norvanta"/ { print $1 }'); do
    DISPLAY="$1" xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    size="$(DISPLAY="$1" xwininfo -id "$id" 2>/dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w " " h }')"
    read -r w h <<<"$size"
    if [ $((w * h)) -gt "$area" ]; then
      area=$((w * h))
      best="$id"
    fi
  done
  echo "$best"
}

# Waits up to 90 s for the window on the display; prints its id.
wait_window() {
  local id=""
  for _ in $(seq 1 900); do
    id="$(window_id "$1")"
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

started=""
display=""
if [ -f "$state" ]; then
  display="$(cat "$state")"
elif [ -n "${DISPLAY:-}" ] && [ -n "$(window_id "$DISPLAY")" ]; then
  display="$DISPLAY"
else
  rm -f "$state"
  env -u DISPLAY "$here/scripts/run-window.sh" >"$build/screenshot-run.log" 2>&1 &
  started=$!
  for _ in $(seq 1 1800); do
    [ -f "$state" ] && break
    if ! kill -0 "$started" 2>/dev/null; then
      echo "screenshot.sh: run-window.sh ended early; see $build/screenshot-run.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  display="$(cat "$state")"
fi
stop() {
  if [ -n "$started" ]; then
    kill -TERM "$started" 2>/dev/null || true
    wait "$started" 2>/dev/null || true
  fi
}
trap stop EXIT

id="$(wait_window "$display")" || {
  echo "screenshot.sh: no window \"Norvanta\" on $display" >&2
  exit 1
}
sleep "$settle"
mkdir -p "$(dirname "$out")"
DISPLAY="$display" import -window "$id" "$out"

# The window's icon as the window system holds it (_NET_WM_ICON: width, height, then ARGB pixels),
# which no title bar shows: drawn in a strip below the window, at its size and at four times it.
icon_pam="$(mktemp /tmp/nvicon.XXXXXX.pam)"
trap 'rm -f "$icon_pam"; stop' EXIT
if DISPLAY="$display" xprop -id "$id" -notype 32c _NET_WM_ICON 2>/dev/null | python3 -c '
import sys
text = sys.stdin.read()
if "=" not in text:
    sys.exit(1)
values = [int(v) for v in text.split("=", 1)[1].replace(",", " ").split()]
w, h = values[0], values[1]
out = bytearray()
for argb in values[2:2 + w * h]:
    out += bytes([(argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255])
sys.stdout.buffer.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h) + out)
' >"$icon_pam"; then
  width="$(identify -format %w "$out")"
  convert "$out" \( -size "${width}x144" xc:'#202020' \
    \( "$icon_pam" \) -geometry +16+56 -composite \
    \( "$icon_pam" -filter point -resize 400% \) -geometry +64+8 -composite \) \
    -append "$out"
else
  echo "screenshot.sh: the window has no icon" >&2
fi
echo "screenshot.sh: $out"
