#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz (built by scripts/test.sh).
#   scripts/fuzz.sh smoke          bounded run, fixed seed (part of the test suite)
#   scripts/fuzz.sh long [SECONDS] each target for SECONDS (default 600), random seed
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-smoke}
dir=build/fuzz
if [ ! -d "$dir" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIZIRORA_FUZZ=ON -DVIZIRORA_TESTS=OFF -DVIZIRORA_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  case $mode in
    smoke) args=(-runs=20000 -seed=1 -max_len=512) ;;
    long)  args=(-max_total_time="${2:-600}" -max_len=4096) ;;
    *) echo "usage: $0 smoke|long [seconds]" >&2; exit 2 ;;
  esac
  echo "-- $name ${args[*]}"
  if ! "$f" "${args[@]}" "$work" "${seeds[@]}" 2>"$work.log"; then
    tail -n 40 "$work.log"
    status=1
  else
    grep -E '^(Done|#[0-9]+ +DONE)' "$work.log" | tail -n 1 || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
