#!/usr/bin/env bash
# The README's way to rewrite the character file, tried as a user does it: a
# fresh clone of the committed tree (or of commit $1), configured as
# scripts/run configures build/run, then `cmake --build build/run --target
# sprites`. The file is removed from the clone first, so the check shows the
# generator wrote it there, byte for byte the committed one, and nothing else
# in the tree. Only the generator is compiled: a few seconds.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$scratch/morvo
git clone -q --no-hardlinks "$source_dir" "$tree"
if [ $# -gt 0 ]; then git -C "$tree" checkout -q --detach "$1"; fi
rm "$tree/ui/sprites/morvo.txt"
cmake -S "$tree" -B "$tree/build/run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVO_WERROR=OFF >/dev/null
if ! log=$(cmake --build "$tree/build/run" --target sprites 2>&1); then
  printf '%s\n' "$log" >&2
  fail "cmake --build build/run --target sprites failed"
fi
changed=$(git -C "$tree" status --porcelain)
[ -z "$changed" ] || fail "the sprites target left the tree changed (ui/sprites/morvo.txt not rewritten as committed?):
$changed"
echo "sprites target: ui/sprites/morvo.txt rewritten byte for byte"
