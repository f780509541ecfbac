#!/usr/bin/env bash
# The builds users make, each from scratch and with warnings left as warnings:
# GCC and clang, each in Debug, Release and RelWithDebInfo, in build-matrix/<compiler>-<type>/.
# What a user's build makes (the program, its build-time tools, icons and manual
# page), without the tests: scripts/test.sh builds those.
#
#   scripts/check-builds.sh                  every compiler and build type
#   scripts/check-builds.sh clang Release    one of each
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
compilers=(gcc clang)
types=(Debug Release RelWithDebInfo)
[ $# -ge 1 ] && compilers=("$1")
[ $# -ge 2 ] && types=("$2")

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
for compiler in "${compilers[@]}"; do
  case "$compiler" in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
    *) echo "unknown compiler $compiler (gcc, clang)" >&2; exit 2 ;;
  esac
  for type in "${types[@]}"; do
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
done
[ ${#failed[@]} -eq 0 ] || { echo "failed builds: ${failed[*]}" >&2; exit 1; }
echo "builds passed: ${compilers[*]} x ${types[*]}" >&2
