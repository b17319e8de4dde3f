#!/usr/bin/env bash
# The whole test suite on a fresh machine: dependencies, then three builds
#   build/release  normal build, every test
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   build/tsan     ThreadSanitizer, the tests labelled "threaded"
#   build/fuzz     clang + libFuzzer, a bounded smoke run of every fuzz target
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh

jobs=$(nproc)

configure_build() {   # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

echo "== release"
configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== asan+ubsan"
configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVIZIRORA_SANITIZE=address -DVIZIRORA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== tsan (threaded tests)"
configure_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DVIZIRORA_SANITIZE=thread -DVIZIRORA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threaded

echo "== fuzz smoke"
CC=clang CXX=clang++ configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIZIRORA_FUZZ=ON -DVIZIRORA_TESTS=OFF -DVIZIRORA_BENCH=OFF
scripts/fuzz.sh smoke

echo "== all tests passed"
