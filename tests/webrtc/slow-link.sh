#!/bin/sh
# Runs a command with the way from 10.77.0.1 to 10.77.0.2 shaped to 1 Mbit/s
# with a queue of up to ten seconds, as an overloaded wireless link buffers
# traffic; the way back stays on loopback. Only inside scripts/netns-run with
# TAVREN_VETH=1: it rewires the namespace's routing.
set -eu
if [ "${TAVREN_IN_NETNS:-}" != 1 ] || [ "${TAVREN_VETH:-}" != 1 ]; then
  echo "slow-link.sh runs only inside scripts/netns-run with TAVREN_VETH=1" >&2
  exit 1
fi
# Both ends are addresses of this namespace, which would deliver between them
# on loopback. Packets from one to the other leave by the first veth pair and
# are forwarded across a second one, whose sending end is the slow link: only
# there, after the first crossing released them from the sending socket, can
# the link queue more than that socket's buffer holds.
ip link add tavren2 type veth peer name tavren3
ip link set tavren2 up
ip link set tavren3 up
ip rule add pref 10 iif lo from 10.77.0.1 to 10.77.0.2 lookup 77
ip route add 10.77.0.2 dev tavren0 src 10.77.0.1 table 77
ip rule add pref 20 iif tavren1 to 10.77.0.2 lookup 78
ip route add 10.77.0.2 dev tavren2 table 78
ip rule add pref 100 lookup local
ip rule del pref 0 lookup local
echo 1 > /proc/sys/net/ipv4/ip_forward
for conf in all tavren0 tavren1 tavren2 tavren3; do
  echo 1 > /proc/sys/net/ipv4/conf/$conf/accept_local
  echo 0 > /proc/sys/net/ipv4/conf/$conf/rp_filter
done
tc qdisc add dev tavren2 root tbf rate 1mbit burst 32kbit latency 10s
status=0
TAVREN_SLOW_LINK=1 "$@" || status=$?
tc -s qdisc show dev tavren2
exit $status
