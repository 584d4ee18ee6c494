#!/usr/bin/env bash
# Set up and test: installs what is missing, builds from scratch, runs every test through
# CTest, then again with AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes briefly.
# With --windows it then also builds the Windows programs and their installer
# (tools/windows/build.sh) and checks them under wine (tools/windows/check.sh).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
windows=0
for a in "$@"; do
  case $a in
    --windows) windows=1 ;;
    -h | --help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option '$a' (only --windows)" >&2; exit 2 ;;
  esac
done
"$top/tools/install-deps.sh" run build test
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKV5826R_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

build_and_test "$top/build-test"
build_and_test "$top/build-asan" -DKV5826R_SANITIZE=ON
# The fuzz targets as libFuzzer fuzzers, a short bounded run each (fuzz/CMakeLists.txt).
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ build_and_test "$top/build-fuzz" -DKV5826R_FUZZ=ON
fi
if [ "$windows" = 1 ]; then
  "$top/tools/windows/build.sh" "$top/build-windows"
  "$top/tools/windows/check.sh" "$top/build-windows" "$top/build-test"
fi
echo "all tests passed"
