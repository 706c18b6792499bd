#!/usr/bin/env bash
# Runs a command inside a private network namespace: loopback up and a veth pair
# whose first end holds 10.200.0.1/24 and whose second end holds 10.200.0.2/24.
set -euo pipefail

if [[ "${HALLISTO_IN_NETNS:-}" != "1" ]]; then
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  exec "${as_root[@]}" env HALLISTO_IN_NETNS=1 unshare -n "$0" "$@"
fi

ip link set lo up
ip link add veth0 type veth peer name veth1
ip addr add 10.200.0.1/24 dev veth0
ip addr add 10.200.0.2/24 dev veth1
ip link set veth0 up
ip link set veth1 up
# The peers (tests and benchmarks) live on veth1, in the server's own namespace: the SIP proxy, which
# sends nowhere into its own host, takes that end's addresses as other hosts'.
export HALLISTO_TEST_PEER_INTERFACES=veth1
exec "$@"
