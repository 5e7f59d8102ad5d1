#!/usr/bin/env bash
# Runs a command under an X server and a session bus of its own, so that window tests run headless
# and in parallel. Xvfb picks a free display itself (-displayfd), which avoids the display-number
# race of starting several servers at once. -noreset: an X server resets when its last client
# leaves and refuses connections meanwhile, which a program started again right after the previous
# one closed its window (a relaunch) would meet; a desktop's server never stands empty like that.
#
# With NV_GUI_DISPLAYS set to a folder, X servers are kept there and reused: starting one costs
# seconds, more than many a window test. A command still has its server to itself while it runs
# (each server is held under a lock for the whole command), so tests running side by side never
# share one; a server is reused only after a command that succeeded, so keys a failed test left
# pressed or windows it left open never reach the next. The session bus stays the command's own.
#   run-gui.sh COMMAND...          run COMMAND
#   run-gui.sh --stop-displays     end the servers kept in NV_GUI_DISPLAYS and empty the folder
set -euo pipefail

if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "run-gui.sh: Xvfb and dbus-run-session are needed (scripts/setup.sh installs them)" >&2
  exit 1
fi

dir="$(mktemp -d /tmp/nvgui.XXXXXX)"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The process's start time, so that a kept server's pid is never mistaken for a later process's.
started_at() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || true; }

# Whether a kept server (its slot file: display, pid, start time) still runs.
kept_server_runs() {
  local display pid start
  read -r display pid start <"$1" 2>/dev/null || return 1
  [ -n "$pid" ] && [ "$(started_at "$pid")" = "$start" ] && [ -S "/tmp/.X11-unix/X$display" ]
}

end_kept_server() {
  local display pid start
  if read -r display pid start <"$1" 2>/dev/null && [ -n "$pid" ] &&
    [ "$(started_at "$pid")" = "$start" ]; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

# Starts Xvfb and prints its display number; `detach` starts a server that outlives this script.
start_server() {
  local how="$1"
  rm -f "$dir/display"
  mkfifo "$dir/display"
  if [ "$how" = detach ]; then
    # Not holding the server's lock: that is for the command using it.
    setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
      3>"$dir/display" </dev/null >/dev/null 2>"$dir/xvfb.log" {slot_lock}>&- &
  else
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
      3>"$dir/display" 2>"$dir/xvfb.log" &
  fi
  server=$!
  local display=""
  if ! read -r -t 30 display <"$dir/display" || [ -z "$display" ]; then
    echo "run-gui.sh: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2 || true
    kill "$server" 2>/dev/null || true
    exit 1
  fi
  started_display="$display"
}

pool="${NV_GUI_DISPLAYS:-}"
if [ "${1:-}" = "--stop-displays" ]; then
  [ -n "$pool" ] || exit 0
  mkdir -p "$pool"
  exec {pool_lock}>"$pool/lock"
  flock "$pool_lock"
  for slot in "$pool"/slot.*; do
    case "$slot" in *.lock | *.busy | *'*') continue ;; esac
    end_kept_server "$slot"
    rm -f "$slot.busy"
  done
  exit 0
fi

display=""
slot_lock=""
slot=""
if [ -n "$pool" ]; then
  mkdir -p "$pool"
  exec {pool_lock}>"$pool/lock"
  flock "$pool_lock"
  n=0
  while :; do
    candidate="$pool/slot.$n"
    exec {held}>"$candidate.lock"
    if flock -n "$held"; then
      # A server whose last command did not finish (killed at its time limit) is not reused.
      if [ -e "$candidate" ] && { [ -e "$candidate.busy" ] || ! kept_server_runs "$candidate"; }; then
        end_kept_server "$candidate"
      fi
      slot="$candidate"
      slot_lock="$held"
      break
    fi
    exec {held}>&-
    n=$((n + 1))
  done
  flock -u "$pool_lock"
  exec {pool_lock}>&-
  touch "$slot.busy"
  if [ -e "$slot" ]; then
    read -r display _ <"$slot"
  else
    start_server detach
    display="$started_display"
    echo "$display $server $(started_at "$server")" >"$slot"
  fi
else
  start_server own
  xvfb="$server"
  display="$started_display"
fi

export DISPLAY=":$display"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
export NV_GUI_SESSION=1
status=0
# Services the session bus starts for a test (accessibility, file-chooser helpers) inherit the bus's
# output and may outlive the test; writing through a file keeps them from holding the test
# runner's pipe open after the test has ended. The server's lock stays with this script alone.
if [ -n "$slot_lock" ]; then
  dbus-run-session -- "$@" >"$dir/output" 2>&1 {slot_lock}>&- || status=$?
  [ "$status" -eq 0 ] || end_kept_server "$slot"
  rm -f "$slot.busy"
else
  dbus-run-session -- "$@" >"$dir/output" 2>&1 || status=$?
fi
cat "$dir/output"
exit "$status"
