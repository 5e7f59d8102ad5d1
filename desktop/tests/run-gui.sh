#!/usr/bin/env bash
# Runs a command under its own X server and its own session bus, so that window tests run headless
# and in parallel. Xvfb picks a free display itself (-displayfd), which avoids the display-number
# race of starting several servers at once. -noreset: an X server resets when its last client
# leaves and refuses connections meanwhile, which a program started again right after the previous
# one closed its window (a relaunch) would meet; a desktop's server never stands empty like that.
set -euo pipefail

if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "run-gui.sh: Xvfb and dbus-run-session are needed (scripts/setup.sh installs them)" >&2
  exit 1
fi

dir="$(mktemp -d /tmp/nvgui.XXXXXX)"
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

display=""
if ! read -r -t 30 display <"$dir/display" || [ -z "$display" ]; then
  echo "run-gui.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2 || true
  exit 1
fi

export DISPLAY=":$display"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
export NV_GUI_SESSION=1
status=0
# Services the session bus starts for a test (accessibility, file-chooser helpers) inherit the bus's
# output and may outlive the test; writing through a file keeps them from holding the test
# runner's pipe open after the test has ended.
dbus-run-session -- "$@" >"$dir/output" 2>&1 || status=$?
cat "$dir/output"
exit "$status"
