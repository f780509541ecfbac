#!/usr/bin/env bash
# The builds users make, each from scratch and with warnings left as warnings, in
# build-matrix/<compiler>-<type>/: what a user's build makes (the program, its
# build-time tools, icons and manual page), without the tests.
#
#   scripts/check-builds.sh                  the builds no other CI step already proves
#   scripts/check-builds.sh all              GCC and clang, each Debug, Release, RelWithDebInfo
#   scripts/check-builds.sh clang Release    one compiler, one or every type
#
# With warnings left as warnings a build can fail only on an error, and what is an
# error depends on the compiler and on NDEBUG, not on -O2 or -O3. So by default:
# GCC is proved by the other steps of a test run (the RelWithDebInfo build, which
# makes warnings errors; the sanitizer build, GCC without NDEBUG; the package, GCC
# with a distribution's flags and without the tests), and clang is built here with
# and without NDEBUG (Debug, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
builds=("clang Debug" "clang Release")
if [ "${1:-}" = all ]; then
  builds=()
  for c in gcc clang; do
    for t in Debug Release RelWithDebInfo; do builds+=("$c $t"); done
  done
elif [ $# -ge 1 ]; then
  types=(Debug Release RelWithDebInfo)
  [ $# -ge 2 ] && types=("$2")
  builds=()
  for t in "${types[@]}"; do builds+=("$1 $t"); done
fi

# A user's build makes no warning an error and builds no benchmark.
user_build_only() {  # dir
  if grep -Eq -- '-Werror( |"|$)' "$1/compile_commands.json"; then
    echo "a default build makes warnings errors (-Werror)"
    return 1
  fi
  if ninja -C "$1" -t targets all | grep -q '^bench'; then
    echo "a build without the tests builds the benchmarks"
    return 1
  fi
}

mkdir -p build-matrix
failed=()
for build in "${builds[@]}"; do
  read -r compiler type <<<"$build"
  case "$compiler" in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
    *) echo "unknown compiler $compiler (gcc, clang)" >&2; exit 2 ;;
  esac
  dir="build-matrix/$compiler-$type"
  rm -rf "$dir"
  start=$SECONDS
  # Configured as a user would, leaving warnings-as-errors at its default.
  if CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF \
       -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir.log" 2>&1 &&
     user_build_only "$dir" >>"$dir.log" 2>&1 &&
     cmake --build "$dir" >>"$dir.log" 2>&1; then
    echo "build $compiler $type: ok in $((SECONDS - start)) s, $(grep -c 'warning:' "$dir.log") warnings" >&2
  else
    echo "build $compiler $type: FAILED; the end of $dir.log:" >&2
    tail -30 "$dir.log" >&2
    failed+=("$compiler-$type")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "failed builds: ${failed[*]}" >&2; exit 1; }
echo "builds passed: ${builds[*]}" >&2
