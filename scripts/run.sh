#!/usr/bin/env bash
# Builds everything and tells where the programs are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
echo
echo "Programs:"
for p in host/vizirora-host host/vizirora-host-nolog target/vizirora-target bridge/vizirora-play; do
  [ -x "build/release/$p" ] && echo "  $(pwd)/build/release/$p"
done
echo "Benchmarks:"
for b in build/release/bench/bench_*; do
  [ -x "$b" ] && echo "  $(pwd)/$b"
done
exit 0
