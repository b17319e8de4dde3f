#!/usr/bin/env bash
# The private network lab for end-to-end scripts: the same layout as the test
# fixture (tests/lab/NetLab.h), built with `ip`. Needs root.
#
#   netlab.sh create NAME [NODES [MTU [ipv4]]]   namespaces NAME-0 .. NAME-(NODES-1)
#   netlab.sh exec NAME NODE COMMAND [ARG...]    runs COMMAND inside NAME-NODE
#   netlab.sh info NAME NODE                     prints "ns ifname ifindex link-local mac mtu"
#   netlab.sh teardown NAME                      deletes every namespace of the lab
#
# Node i has the interface lab<i> with the only link-local address
# fe80::1:<i+1 in hex> (no duplicate address detection), MAC
# 02:5a:00:00:00:<i+1>, the given MTU (default 1500) and, with "ipv4",
# 10.77.0.<i+1>/24. Two nodes are joined by a veth pair; more hang on a bridge
# in NAME-sw. The lab links only the lab's own namespaces: nothing in it can
# reach this machine's interfaces.
set -euo pipefail

usage() {
  sed -n '5,8p' "$0" | sed 's/^#  //' >&2
  exit 2
}

hex() { printf '%x' "$1"; }
mac() { printf '02:5a:00:00:00:%02x' "$1"; }

nodes_of() {
  local name=$1
  ip netns list | awk '{print $1}' | grep -E "^${name}-[0-9]+$" | sort -t- -k2 -n || true
}

create() {
  local name=$1 nodes=${2:-2} mtu=${3:-1500} v4=${4:-}
  [[ $nodes =~ ^[0-9]+$ && $nodes -ge 2 && $nodes -le 200 ]] || { echo "netlab: NODES must be 2 to 200" >&2; exit 2; }
  [[ $mtu =~ ^[0-9]+$ ]] || { echo "netlab: MTU must be a number" >&2; exit 2; }
  if [ -n "$(nodes_of "$name")" ]; then
    echo "netlab: a lab named $name exists already" >&2
    exit 1
  fi
  trap 'teardown "$name"' ERR
  local i
  for ((i = 0; i < nodes; i++)); do
    ip netns add "$name-$i"
    ip -n "$name-$i" link set lo up
  done
  if ((nodes == 2)); then
    ip -n "$name-0" link add lab0 type veth peer name lab1 netns "$name-1"
  else
    ip netns add "$name-sw"
    ip -n "$name-sw" link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 0
    for ((i = 0; i < nodes; i++)); do
      ip -n "$name-sw" link add "p$i" type veth peer name "lab$i" netns "$name-$i"
      ip -n "$name-sw" link set "p$i" addrgenmode none
      ip -n "$name-sw" link set "p$i" mtu "$mtu" master br0 up
    done
    ip -n "$name-sw" link set br0 addrgenmode none
    ip -n "$name-sw" link set br0 mtu "$mtu" up
  fi
  for ((i = 0; i < nodes; i++)); do
    local ns="$name-$i" dev="lab$i"
    ip -n "$ns" link set "$dev" addrgenmode none
    ip -n "$ns" link set "$dev" address "$(mac $((i + 1)))" mtu "$mtu"
    ip netns exec "$ns" sysctl -q -w "net.ipv6.conf.$dev.accept_dad=0"
    ip -n "$ns" address add "fe80::1:$(hex $((i + 1)))/64" dev "$dev" nodad
    if [ "$v4" = "ipv4" ]; then
      ip -n "$ns" address add "10.77.0.$((i + 1))/24" dev "$dev"
    fi
    ip -n "$ns" link set "$dev" up
  done
  # Wait for carrier, so the first packet of a script is not lost.
  for ((i = 0; i < nodes; i++)); do
    local tries=0
    until ip -n "$name-$i" link show "lab$i" | grep -q 'state UP'; do
      ((++tries < 500)) || { echo "netlab: lab$i in $name-$i did not come up" >&2; false; }
      sleep 0.01
    done
  done
  trap - ERR
  for ((i = 0; i < nodes; i++)); do info "$name" "$i"; done
}

info() {
  local name=$1 node=$2 ns="$1-$2" dev="lab$2"
  local index mtu address
  index=$(ip -n "$ns" -o link show "$dev" | cut -d: -f1)
  mtu=$(ip -n "$ns" -o link show "$dev" | sed -n 's/.* mtu \([0-9]*\).*/\1/p')
  address=$(ip -n "$ns" -o -6 address show dev "$dev" scope link | awk '{print $4}' | cut -d/ -f1)
  echo "$ns $dev $index $address $(mac $((node + 1))) $mtu"
}

teardown() {
  local name=$1 ns
  for ns in $(nodes_of "$name") "$name-sw"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

[ $# -ge 1 ] || usage
case "$1" in
  create) [ $# -ge 2 ] || usage; create "${@:2}" ;;
  exec) [ $# -ge 4 ] || usage; ns="$2-$3"; shift 3; exec ip netns exec "$ns" "$@" ;;
  info) [ $# -eq 3 ] || usage; info "$2" "$3" ;;
  teardown) [ $# -eq 2 ] || usage; teardown "$2" ;;
  *) usage ;;
esac
