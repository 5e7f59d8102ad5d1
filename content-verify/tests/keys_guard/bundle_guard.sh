#!/bin/sh
# sh bundle_guard.sh <source folder> <scratch folder>
# scripts/bundle.sh on a build folder whose programs embed the test keys document: refused, unless
# asked for a development bundle; programs with the publishing keys: bundled.
set -u
src="$1"
dir="$2"
rm -rf "$dir"
failed=0
fail() { echo "bundle guard: case failed: $*"; failed=1; }

make_build() {  # <folder> <keys document to embed>
  mkdir -p "$1/agent-host"
  for program in norvanta norvanta-keeper; do
    { printf '\177ELF fake program\n'; cat "$2"; } > "$1/$program"
    chmod 0755 "$1/$program"
  done
  echo 'export {};' > "$1/agent-host/main.mjs"
  echo '{"commit":"guard"}' > "$1/agent-host/bundle-info.json"
}

mkdir -p "$dir"
printf '{\n  "_comment": "Test keys made by this build; their secret halves lie beside this file. Never trusted by a release build.",\n  "current": "x"\n}\n' > "$dir/test-keys.json"

# The mark bundle.sh looks for is the comment content-sign writes into a test build's keys.
grep -qF '"Test keys made by this build; ' "$src/tools/content-sign/main.cpp" ||
  fail "content-sign no longer writes the comment bundle.sh looks for"
make_build "$dir/test" "$dir/test-keys.json"
make_build "$dir/release" "$src/content-verify/keys/builtin-keys.json"

if bash "$src/scripts/bundle.sh" "$dir/test" 1.2.3 >"$dir/out" 2>&1; then
  fail "a build with the test keys was bundled"
elif ! grep -q "trusts the test content keys" "$dir/out"; then
  fail "the refusal does not say why: $(cat "$dir/out")"
fi
[ -e "$dir/test/Norvanta.app" ] && fail "a refused bundle was left in place"
bash "$src/scripts/bundle.sh" --development "$dir/test" 1.2.3 >"$dir/out" 2>&1 ||
  fail "a development bundle was refused: $(cat "$dir/out")"
[ -x "$dir/test/Norvanta.app/Contents/MacOS/norvanta-keeper" ] || fail "no development bundle"
bash "$src/scripts/bundle.sh" "$dir/release" 1.2.3 >"$dir/out" 2>&1 ||
  fail "a build with the publishing keys was refused: $(cat "$dir/out")"
[ -x "$dir/release/Norvanta.app/Contents/MacOS/norvanta" ] || fail "no release bundle"

rm -rf "$dir"
[ "$failed" = 0 ] && echo "bundle guard: all cases hold"
exit "$failed"
