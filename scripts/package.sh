#!/usr/bin/env bash
# Builds the Debian package as a distribution would: a build of its own (build-deb/,
# or $BRIXEL_DEB_BUILD_DIR) with the compiler and linker flags dpkg-buildflags gives,
# every hardening feature on. Then checks the package: lintian with no error and no
# warning, and a hardened binary (PIE, full RELRO with BIND_NOW, stack protector,
# fortified calls). Prints where the package is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
BUILD_DIR="${BRIXEL_DEB_BUILD_DIR:-build-deb}"

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
flags() { dpkg-buildflags --get "$1"; }
# CMake reads no CPPFLAGS: the preprocessor's (_FORTIFY_SOURCE) go with the compilers'.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$BUILD_DIR" --target deb >/dev/null

debs=("$BUILD_DIR"/deb/brixel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one package in $BUILD_DIR/deb" >&2; exit 1; }
deb=${debs[0]}

# Errors and warnings fail; the remarks (I:) are shown for the record.
lintian --fail-on error,warning --display-info "$deb" >&2

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
binary="$unpacked/usr/bin/brixel"
header=$(readelf --file-header --program-headers --dynamic --wide "$binary")
symbols=$(readelf --dyn-syms --wide "$binary")
missing=()
grep -q 'Type: *DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$header" || missing+=("PIE")
grep -q 'GNU_RELRO' <<<"$header" || missing+=("RELRO")
grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$header" || missing+=("BIND_NOW")
grep -q '__stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
grep -Eq '__[a-z_]+_chk(@|$| )' <<<"$symbols" || missing+=("_FORTIFY_SOURCE")
if [ ${#missing[@]} -gt 0 ]; then
  echo "the packaged binary lacks: ${missing[*]}" >&2
  exit 1
fi
echo "package checked (lintian, hardening): $deb" >&2
