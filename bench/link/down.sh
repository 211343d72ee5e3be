#!/bin/bash
# Tears the link down: ends the processes inside its namespaces by pid (the wire's vde_switch
# and wirefilters, any server or client left), deletes the namespaces and the names file.
RUN=${BENCH_LINK_RUN:-/run/bgfetch-bench-link}
for ns in bgfetch-w bgfetch-s bgfetch-c; do
  for pid in $(ip netns pids $ns 2>/dev/null); do kill $pid 2>/dev/null; done
done
sleep 0.5
for ns in bgfetch-c bgfetch-s bgfetch-w; do
  for pid in $(ip netns pids $ns 2>/dev/null); do kill -9 $pid 2>/dev/null; done
  ip netns del $ns 2>/dev/null
done
rm -rf "$RUN" /etc/netns/bgfetch-c
echo "link down"
