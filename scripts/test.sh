#!/usr/bin/env bash
# Builds and runs every test: the style checks (clang-format, ESLint), the debug build with its
# tests and the front end's tests, the keeper library's unit and service tests under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, and the fuzz targets for a
# bounded time.
#
# Every test runs at least once, and no test program is built twice for nothing: the tests that the
# AddressSanitizer+UndefinedBehaviorSanitizer stage runs (every one except the window, web and slow
# ones) run only there, where they also catch memory and undefined-behaviour faults; the debug stage
# builds every program and runs the rest (label gui, web, slow or desktop: the sanitizer builds leave
# the window layer out). A check before the builds fails the run when a test would run in neither.
# ThreadSanitizer runs the threaded tests once more, for data races.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh

jobs="$(nproc)"
# Warnings are errors unless a developer turns that off for a local run (NV_WERROR=OFF).
werror="${NV_WERROR:-ON}"
fuzz_secs="${NV_FUZZ_SECONDS:-60}"

# Each stage's time, printed at the end (on a failure too): where a slow run spent its minutes.
stage_names=()
stage_starts=()
stage() {
  stage_names+=("$*")
  stage_starts+=("$SECONDS")
  echo "== $* (at ${SECONDS}s)"
}
stage_times() {
  local i end
  echo "== stage times"
  for i in "${!stage_names[@]}"; do
    end="${stage_starts[i + 1]:-$SECONDS}"
    printf '%6ss  %s\n' "$((end - stage_starts[i]))" "${stage_names[i]}"
  done
}
trap stage_times EXIT
configure() { cmake --preset "$@" -DNV_WERROR="$werror" >/dev/null; }

# A CI machine's disk holds one sanitizer build at a time, not four builds (about 3-4 GB each with
# their debug information) and a compiler cache that grows by each: a CI run removes a build folder
# once its stage is done and caps the cache. A developer's run keeps them for the next build.
if [ "${CI:-}" = true ]; then
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-2G}"
fi
done_with() {
  if [ "${CI:-}" = true ]; then
    rm -rf "$1"
  fi
}

# The test programs (paths in the build folder) of the tests that ctest selects with the options.
# Read from the generated test files, which name them before they are built.
test_programs() {
  local dir
  dir="$(cd "$1" && pwd)"
  shift
  ctest --test-dir "$dir" -N --show-only=json-v1 "$@" | node -e '
    const fs = require("node:fs");
    const path = require("node:path");
    const dir = process.argv[1];
    const programs = new Map();
    const read = (folder) => {
      const file = path.join(folder, "CTestTestfile.cmake");
      if (!fs.existsSync(file)) return;
      for (const line of fs.readFileSync(file, "utf8").split("\n")) {
        const m = /^add_test\(\[=\[(.*?)\]=\] (.*)\)$/.exec(line);
        if (!m) continue;
        const program = [...m[2].matchAll(/"([^"]*)"/g)].map((a) => a[1]).find((a) => a.startsWith(dir + "/"));
        if (program) programs.set(m[1], path.relative(dir, program));
      }
      for (const e of fs.readdirSync(folder, { withFileTypes: true })) {
        if (e.isDirectory()) read(path.join(folder, e.name));
      }
    };
    read(dir);
    let text = "";
    process.stdin.on("data", (d) => (text += d)).on("end", () => {
      const out = new Set();
      for (const t of JSON.parse(text).tests) if (programs.has(t.name)) out.add(programs.get(t.name));
      if (out.size) console.log([...out].sort().join("\n"));
    });' "$dir"
}

# Builds every program of the tree except the test programs of tests that ctest does not select
# with the options: a sanitizer stage runs part of the tests, and building the rest is wasted.
build_for_tests() {
  local dir="$1"
  shift
  local unused
  unused="$(LC_ALL=C comm -23 <(test_programs "$dir" | LC_ALL=C sort) \
    <(test_programs "$dir" "$@" | LC_ALL=C sort))"
  local targets=()
  mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/: CXX_EXECUTABLE_LINKER_.*//p' |
    grep -vxF -f <(printf '%s\n' "$unused" | sed '/^$/d') || true)
  cmake --build "$dir" -j "$jobs" --target standin_host "${targets[@]}"
}

stage "style: layers, clang-format and ESLint"
# Every C++ include follows the layers of docs/architecture.md.
python3 scripts/check_layers.py
# The C++ keeps .clang-format's shape; the check names every file that strays from it.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
if [ -f desktop/front-end/package.json ]; then
  (cd desktop/front-end && npm run --silent lint)
fi

# What the debug stage and the AddressSanitizer stage run (ctest options).
debug_tests=(-L 'gui|web|slow|desktop')
asan_tests=(-LE 'gui|web|slow')

# The names of the tests that ctest selects with the options.
test_names() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" -N --show-only=json-v1 "$@" |
    node -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
      for (const x of JSON.parse(t).tests) console.log(x.name); });' | LC_ALL=C sort
}

stage "debug: build"
# A unity build, like the sanitizer presets: a developer's own build (scripts/run.sh) stays per file.
# In CI, line tables only, as in the sanitizer builds: nobody steps through a CI build in a
# debugger, and full debug information costs a tenth of its compile time and much of its disk.
debug_options=(-DCMAKE_UNITY_BUILD=ON)
if [ "${CI:-}" = true ]; then
  debug_options+=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
fi
configure debug "${debug_options[@]}"
configure asan-ubsan
# A test that neither stage selects would silently never run.
unrun="$(LC_ALL=C comm -23 <(test_names build/debug) \
  <(cat <(test_names build/debug "${debug_tests[@]}") <(test_names build/asan-ubsan "${asan_tests[@]}") |
    LC_ALL=C sort -u))"
if [ -n "$unrun" ]; then
  printf 'test.sh: these tests would run in no stage:\n%s\n' "$unrun" >&2
  exit 1
fi
build_for_tests build/debug "${debug_tests[@]}"
stage "debug: window, slow and desktop tests"
# The slow tests spend their minutes waiting out real-time limits, not computing: they run beside
# the others instead of holding two of their places, and print what they did once those are done.
slow_log="$(mktemp)"
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300 -L slow >"$slow_log" 2>&1 &
slow_pid=$!
status=0
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300 -L 'gui|web|desktop' -LE slow ||
  status=$?
wait "$slow_pid" || status=$?
cat "$slow_log"
rm -f "$slow_log"
[ "$status" -eq 0 ] || exit "$status"

# The front end's integration tests drive the debug build's keeper and stand-in host.
if [ -f desktop/front-end/package.json ]; then
  stage "front end"
  (cd desktop/front-end && npm test --silent)
fi
done_with build/debug

stage "asan-ubsan: build"
build_for_tests build/asan-ubsan "${asan_tests[@]}"
stage "asan-ubsan: unit and service tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan-ubsan --output-on-failure -j "$jobs" --timeout 300 "${asan_tests[@]}"
done_with build/asan-ubsan

stage "tsan: build"
configure tsan
build_for_tests build/tsan -L threads -LE slow
stage "tsan: threaded tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 -L threads -LE slow
done_with build/tsan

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
done_with build/fuzz

echo "all tests passed in ${SECONDS}s"
