#!/bin/bash
# Brings up the bench's delayed link: network namespaces bgfetch-c (the clients), bgfetch-s (the
# servers) and bgfetch-w (the wire), joined by two vde2 wirefilters that each delay RTT/4 each
# way, so a round trip between bgfetch-c and bgfetch-s takes RTT ms (this kernel has no netem).
#   bench/link/up.sh [RTT_MS]          (50 unless given; a link already up is torn down first)
# Path: bgfetch-c:c0 -veth- bgfetch-w:c1 [br-c] tap cA ==vde_switch(hub)==wirefilter== tap cB
#       [br-n] tap sB ==wirefilter==vde_switch(hub)== tap sA [br-s] bgfetch-w:s1 -veth- s0
# Addresses (documentation ranges, inside the namespaces only):
#   client 192.0.2.2, 2001:db8:199::2
#   server 192.0.2.1 (serves), 192.0.2.3 and 2001:db8:199::9 (every TCP segment to them dropped:
#          a SYN that is never answered), 2001:db8:199::1
# Names for the clients (/etc/netns/bgfetch-c/hosts, over /etc/hosts inside ip netns exec):
#   bench.test    192.0.2.1
#   v6dead.test   2001:db8:199::9, then 192.0.2.1
#   v4dead.test   192.0.2.3, then 192.0.2.1
# Packages: vde2, nftables, iproute2 (bench/link/setup installs them).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
RTT=${1:-50}
D=$(awk "BEGIN { print $RTT / 4 }")
RUN=${BENCH_LINK_RUN:-/run/bgfetch-bench-link}
C=bgfetch-c S=bgfetch-s W=bgfetch-w
for tool in vde_switch wirefilter nft ip; do
  command -v $tool >/dev/null || { echo "link: no $tool (run bench/link/setup)" >&2; exit 1; }
done
if ip netns list | grep -qw "^$W"; then "$HERE/down.sh" >/dev/null; fi
mkdir -p "$RUN"
for ns in $C $S $W; do ip netns add $ns; ip -n $ns link set lo up; done
ip link add c0 netns $C type veth peer name c1 netns $W
ip link add s0 netns $S type veth peer name s1 netns $W
w() { ip netns exec $W "$@"; }
for br in br-c br-s br-n; do
  w ip link add $br type bridge stp_state 0 forward_delay 0
  w ip link set $br up
done
for tap in cA cB sA sB; do w ip tuntap add $tap mode tap; w ip link set $tap up; done
w ip link set c1 master br-c; w ip link set cA master br-c
w ip link set s1 master br-s; w ip link set sA master br-s
w ip link set cB master br-n; w ip link set sB master br-n
w ip link set c1 up; w ip link set s1 up
ip -n $C link set c0 up
ip -n $C addr add 192.0.2.2/24 dev c0
ip -n $C addr add 2001:db8:199::2/64 dev c0 nodad
ip -n $S link set s0 up
for address in 192.0.2.1/24 192.0.2.3/24; do ip -n $S addr add $address dev s0; done
for address in 2001:db8:199::1/64 2001:db8:199::9/64; do ip -n $S addr add $address dev s0 nodad; done
# No offloads: the wire is user space and passes frames as they come, unmerged.
for pair in "$C c0" "$S s0" "$W c1" "$W s1"; do
  set -- $pair
  ip netns exec $1 ethtool -K $2 tso off gso off gro off 2>/dev/null || true
done
# The dead addresses: TCP to them is dropped, so a connect waits for its SYN's answer forever.
ip netns exec $S nft -f - <<'NFT'
table inet bench_dead {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 192.0.2.3 meta l4proto tcp drop
    ip6 daddr 2001:db8:199::9 meta l4proto tcp drop
  }
}
NFT
mkdir -p /etc/netns/$C
cat >/etc/netns/$C/hosts <<'HOSTS'
127.0.0.1 localhost
192.0.2.1 bench.test
2001:db8:199::9 v6dead.test
192.0.2.1 v6dead.test
192.0.2.3 v4dead.test
192.0.2.1 v4dead.test
HOSTS
for side in c s; do
  rm -rf "$RUN/vde-$side"
  w vde_switch --daemon --hub --tap ${side}A --sock "$RUN/vde-$side" </dev/null \
    >"$RUN/vde-$side.log" 2>&1
done
sleep 0.5
"$HERE/delay.sh" "$RTT" >/dev/null
echo "link up: RTT $RTT ms (wirefilter -d $D on each side)"
