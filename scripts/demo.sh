#!/usr/bin/env bash
# The demo: builds the programs, makes a private two-node network lab, runs a
# software target in one node and the daemon (on the user-space bridge) in
# the other, plays a 24-bit / 96 kHz test signal into the target's node with
# vizirora-play, shows what the target received and checks it bit for bit,
# then removes everything it made. Needs root (network namespaces).
#
#   scripts/demo.sh [SECONDS]      length of the test signal (default 5)
#
# Nothing here touches this machine's own interfaces: the lab's namespaces
# are linked only to each other.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 1 && $seconds -le 600 ]] || { echo "demo: SECONDS must be 1..600" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root for the private network lab (run it with sudo)" >&2
  exit 2
fi

scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vizirora-host vizirora-target vizirora-play vizirora-capture
host="$root/$build/host/vizirora-host"
target="$root/$build/target/vizirora-target"
play="$root/$build/bridge/vizirora-play"
capture="$root/$build/target/vizirora-capture"

lab="vzdemo$$"
work=$(mktemp -d /tmp/vizirora-demo.XXXXXX)
target_pid=""
host_pid=""
cleanup() {
  set +e
  [ -n "$host_pid" ] && kill -INT "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$target_pid" ] && kill -INT "$target_pid" 2>/dev/null && wait "$target_pid" 2>/dev/null
  scripts/netlab.sh teardown "$lab" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

echo "== private lab $lab: the daemon in $lab-0, a software target in $lab-1"
scripts/netlab.sh create "$lab" 2 >/dev/null

cat >"$work/target.inf" <<EOF
[target]
Name=Demo Target
Outputs=1
[output1]
Name=Line Out
Capture=$work/capture.raw
EOF
cat >"$work/host.inf" <<EOF
[global]
Debug=stdout
Interface=lab0
Bridge=user
BridgeSocket=$work/bridge.sock
BridgeGroup=root
EOF

ip netns exec "$lab-1" "$target" "$work/target.inf" --interface lab1 >"$work/target.out" 2>&1 &
target_pid=$!
ip netns exec "$lab-0" "$host" "$work/host.inf" >"$work/host.log" 2>&1 &
host_pid=$!

echo "== waiting for the daemon to find the target and make its node"
node=""
for _ in $(seq 1 300); do
  if ! kill -0 "$host_pid" 2>/dev/null; then
    echo "demo: the daemon ended early:" >&2
    tail -n 20 "$work/host.log" >&2
    exit 1
  fi
  node=$("$play" --socket "$work/bridge.sock" list 2>/dev/null | sed -n 's/^node \([0-9]*\): target "Demo Target".*/\1/p' | head -n 1 || true)
  [ -n "$node" ] && break
  sleep 0.1
done
if [ -z "$node" ]; then
  echo "demo: no node appeared within 30 s" >&2
  tail -n 20 "$work/host.log" >&2
  exit 1
fi
"$play" --socket "$work/bridge.sock" list

echo "== playing $seconds s of a 997 Hz tone, 24-bit / 96 kHz stereo, into node $node"
"$capture" signal "$work/signal.wav" --rate 96000 --bits 24 --channels 2 --seconds "$seconds"
"$play" --socket "$work/bridge.sock" play "$node" "$work/signal.wav"

echo "== stopping the daemon (SIGINT) and the target"
kill -INT "$host_pid"
wait "$host_pid" && status=0 || status=$?
host_pid=""
echo "daemon exit status: $status"
kill -INT "$target_pid"
wait "$target_pid" || true
target_pid=""

echo "== what the daemon logged about the stream"
grep -E 'add node:|valid format|start cycle=|connect DONE|Buffer count=' "$work/host.log" || true

echo "== what the target received"
"$capture" compare "$work/signal.wav" "$work/capture.raw"
