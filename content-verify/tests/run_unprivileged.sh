#!/bin/sh
# Runs the Unprivileged tests of a test program as user and group 65534 in a folder that user
# owns, so that mode bits bind (root ignores them). Run as an ordinary user, it runs them as is.
set -eu
program="$1"
if [ "$(id -u)" != 0 ]; then
  exec "$program" --gtest_filter='Unprivileged*'
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chown 65534:65534 "$work"
chmod 0700 "$work"
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env TMPDIR="$work" "$program" --gtest_filter='Unprivileged*'
