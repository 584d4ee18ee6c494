#!/usr/bin/env bash
# Set up and test: installs what is missing, builds from scratch, runs every test through
# CTest, then again with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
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
echo "all tests passed"
