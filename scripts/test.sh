#!/usr/bin/env bash
# Builds and runs every test: the debug build with all tests, the keeper library's unit and service
# tests under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzz
# targets for a bounded time, and the front end's tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh

jobs="$(nproc)"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
fuzz_secs="${NV_FUZZ_SECONDS:-60}"

stage() { echo "== $* (at ${SECONDS}s)"; }
configure() { cmake --preset "$1" -DNV_WERROR="$werror" >/dev/null; }

stage "debug build and all tests"
configure debug
cmake --build build/debug -j "$jobs"
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300

stage "asan-ubsan: unit and service tests"
configure asan-ubsan
cmake --build build/asan-ubsan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan-ubsan --output-on-failure -j "$jobs" --timeout 300 -LE 'gui|web|slow'

stage "tsan: threaded tests"
configure tsan
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 -L threads -LE slow

stage "fuzz targets, ${fuzz_secs}s in all"
configure fuzz
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
targets=(build/fuzz/fuzz/*_fuzz)
if [ -e "${targets[0]}" ]; then
  per=$(( fuzz_secs / ${#targets[@]} ))
  [ "$per" -lt 5 ] && per=5
  for t in "${targets[@]}"; do
    name="$(basename "$t")"
    corpus="$here/fuzz/corpus/$name"
    work="build/fuzz/corpus-$name"
    mkdir -p "$work"
    echo "-- $name for ${per}s"
    "$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$work" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 2
  done
fi

if [ -f desktop/front-end/package.json ]; then
  stage "front end"
  (cd desktop/front-end && npm test --silent)
fi
echo "all tests passed in ${SECONDS}s"
