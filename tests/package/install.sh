#!/usr/bin/env bash
# cmake --install of the build folder BUILD, into a scratch DESTDIR under a
# prefix of its own and then straight into a prefix: morvo lands in PREFIX/bin
# as the very binary the build made, beside its icon and documents, and
# nothing else lands (no test host, no demo producer), and the stripped
# binary names neither the source nor the build folder.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$build" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="bin/morvo
share/doc/kelbo-morvo/changelog.gz
share/doc/kelbo-morvo/copyright
share/icons/hicolor/32x32/apps/morvo.png"

check() {
  local root=$1
  local got
  got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
  [ "$got" = "$expected" ] || fail "installed into $root:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
  [ -x "$root/bin/morvo" ] || fail "$root/bin/morvo is not executable"
  cmp -s "$root/bin/morvo" "$build/morvo" || fail "$root/bin/morvo is not the build's morvo"
  grep -q '^PNG image data, 32 x 32' <<<"$(file -b "$root/share/icons/hicolor/32x32/apps/morvo.png")" ||
    fail "the icon is not a 32 x 32 PNG"
}

DESTDIR=$scratch/dest cmake --install "$build" --prefix /opt/morvo-test >/dev/null
[ -d "$scratch/dest" ] || fail "cmake --install installed nothing"
[ "$(cd "$scratch/dest" && find . -maxdepth 2 | sort | tr '\n' ' ')" = ". ./opt ./opt/morvo-test " ] ||
  fail "DESTDIR not honoured: $(cd "$scratch/dest" && find . -maxdepth 2)"
check "$scratch/dest/opt/morvo-test"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check "$scratch/prefix"

# --strip, as a Debian-style install wants it: the debug sections go.
cmake --install "$build" --prefix "$scratch/stripped" --strip >/dev/null
if grep -q '\.debug_info' <<<"$(readelf -S "$scratch/stripped/bin/morvo")"; then fail "--strip left debug information"; fi
# A panic report names src/main.cpp, not the machine's folders. (Unstripped,
# clang 14's debug information still names lambdas by their full path.)
for dir in "$source_dir" "$build_dir"; do
  if grep -qaF "$dir/" "$scratch/stripped/bin/morvo"; then fail "the stripped morvo holds the path $dir"; fi
done
echo "install: ok"
