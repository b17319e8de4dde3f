#!/usr/bin/env bash
# The whole test suite on a fresh machine: dependencies, then three builds
#   build/package  the Debian package (scripts/package.sh), tested in build/release
#   build/release  normal build, every test
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   build/tsan     ThreadSanitizer, the tests labelled "threaded"
#   build/fuzz     clang + libFuzzer, a bounded smoke run of every fuzz target
#   build/user-gcc, build/user-clang
#                  what a user builds: Release with g++ and with clang++,
#                  the first with GoogleTest and Google Benchmark hidden
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh

jobs=$(nproc)

# Our own builds treat every warning as an error; a user's build only shows them.
configure_build() {   # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -DVIZIRORA_WERROR=ON "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# Tests labelled "netlab" exchange real datagrams with time-outs of a few
# tens of milliseconds, as the protocol prescribes; on a shared 2-core machine
# a peer process can miss one now and then. Those tests get up to three
# attempts (a real fault fails all three); every other test gets one.
run_tests() {   # build dir, extra ctest arguments...
  local dir=$1; shift
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" -LE netlab "$@"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" -L netlab --repeat until-pass:3 "$@"
}

# The Debian package, built and lintian-checked first; the release build's
# package test installs, upgrades and purges it on this machine.
echo "== package"
mkdir -p build
scripts/package.sh build/package | tee build/package.log
deb=$(tail -n 1 build/package.log)

echo "== release"
configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIZIRORA_TESTS=ON -DVIZIRORA_BENCH=ON \
  -DVIZIRORA_DEB="$deb"
run_tests build/release

echo "== asan+ubsan"
configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVIZIRORA_SANITIZE=address -DVIZIRORA_TESTS=ON -DVIZIRORA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build/asan

echo "== tsan (threaded tests)"
configure_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DVIZIRORA_SANITIZE=thread -DVIZIRORA_TESTS=ON -DVIZIRORA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 run_tests build/tsan -L threaded

# A user's build: the default options must build without the test packages.
echo "== user builds (Release, g++ and clang++)"
configure_build build/user-gcc -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
if grep -q -i -e gtest -e benchmark "$root/build/user-gcc/build.ninja"; then
  echo "build/user-gcc: the default build reached for GoogleTest or Google Benchmark" >&2
  exit 1
fi
CC=clang CXX=clang++ configure_build build/user-clang -DCMAKE_BUILD_TYPE=Release -DVIZIRORA_TESTS=OFF -DVIZIRORA_BENCH=OFF

echo "== fuzz smoke"
CC=clang CXX=clang++ configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIZIRORA_FUZZ=ON -DVIZIRORA_TESTS=OFF -DVIZIRORA_BENCH=OFF
scripts/fuzz.sh smoke

echo "== all tests passed"
