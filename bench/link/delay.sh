#!/bin/bash
# Sets the link's round trip: (re)starts both wirefilters with RTT/4 ms each way.
#   bench/link/delay.sh RTT_MS
set -eu
RTT=$1
D=$(awk "BEGIN { print $RTT / 4 }")
RUN=${BENCH_LINK_RUN:-/run/bgfetch-bench-link}
W=bgfetch-w
for pid in $(ip netns pids $W); do
  case "$(cat /proc/$pid/comm 2>/dev/null)" in wirefilter|sleep) kill $pid;; esac
done
sleep 0.5
for side in c s; do
  # wirefilter reads commands from its standard input: a sleep keeps that open.
  ip netns exec $W setsid -f sh -c \
    "sleep infinity | exec wirefilter -v $RUN/vde-$side:tap://${side}B -d $D" \
    </dev/null >"$RUN/wf-$side.log" 2>&1
done
sleep 1
echo "RTT now $RTT ms"
