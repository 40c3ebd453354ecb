#!/usr/bin/env bash
# The Debian package of the build folder BUILD, made by cpack and read back:
# usr/bin/morvo executable and stripped, Depends computed from the binary
# (WebKitGTK 4.1 and GTK 3 among them), the fields Debian wants, the fonts
# recommended, and no error from lintian where it is installed. Exit code 77
# (skipped) only where cpack has no DEB generator.
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! grep -q '^ *DEB  *=' <<<"$(cpack --help)"; then
  echo "deb: skipped: this cpack has no DEB generator"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$scratch/cpack.log")"
debs=("$scratch"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: $(ls "$scratch")"
deb=${debs[0]}
version=$(sed -n 's/^project(morvo VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
[ "$(basename "$deb")" = "kelbo-morvo_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
grep -Eq '^-rwxr-xr-x root/root +[0-9]+ .* \./usr/bin/morvo$' <<<"$contents" ||
  fail "no executable usr/bin/morvo owned by root: $contents"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelbo-morvo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long text: $(field Description)"
[ "$(field Recommends)" = "fonts-noto-cjk, fonts-noto-color-emoji" ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
for lib in 'libwebkit2gtk-4\.1-0 \(>= [0-9.]+\)' 'libgtk-3-0 \(>= [0-9.]+\)' 'libc6 \(>= [0-9.]+\)'; do
  grep -Eq "(^|, )$lib(,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$scratch/root"
if grep -q '\.debug_info' <<<"$(readelf -S "$scratch/root/usr/bin/morvo")"; then fail "usr/bin/morvo is not stripped"; fi
if grep -Eq 'RPATH|RUNPATH' <<<"$(readelf -d "$scratch/root/usr/bin/morvo")"; then fail "usr/bin/morvo has an RPATH"; fi

if command -v lintian >/dev/null; then
  # Errors fail; warnings are printed (a manual page is the one it asks for).
  lintian --fail-on error "$deb" || fail "lintian found errors"
else
  echo "deb: lintian not installed (scripts/deps installs it); its check skipped"
fi
echo "deb: ok ($(basename "$deb"))"
