#!/bin/sh
# Blocked queries over UDP on loopback: dns_bench --serve answers them, dnsperf
# asks. Usage: bench/dnsperf_blocked.sh <build dir> [seconds (<=20)] [port]
# Runs inside private network and PID namespaces (needs root): loopback only.
set -eu
if [ "${VELMO_BLOCKED_NETNS:-}" != 1 ]; then
  exec env VELMO_BLOCKED_NETNS=1 unshare --net --pid --fork --kill-child --mount-proc -- /bin/sh -c \
    'ip link set lo up && "$@"; exit $?' sh "$0" "$@"
fi
BUILD=${1:?build dir holding bench/dns_bench}
SECS=${2:-10}
PORT=${3:-15353}
[ "$SECS" -le 20 ] || SECS=20
DATA=$(mktemp)
trap 'rm -f "$DATA"; [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null || true' EXIT
for n in ads.example.com stats.g.doubleclick.net www.blocked.test a.b.doubleclick.net; do
  printf '%s A\n%s AAAA\n' "$n" "$n" >> "$DATA"
done
"$BUILD/bench/dns_bench" --serve "$PORT" 2 &
PID=$!
sleep 0.5
T0=$(awk '{print $14+$15}' /proc/$PID/stat)
dnsperf -s 127.0.0.1 -p "$PORT" -d "$DATA" -l "$SECS" -c 8 -q 500 -S 5 | tee /dev/stderr | grep -E 'Queries (sent|completed)|Queries per second|Average Latency|Latency StdDev' || true
T1=$(awk '{print $14+$15}' /proc/$PID/stat)
echo "server CPU ticks during run: $((T1 - T0)) (ticks of $(getconf CLK_TCK)/s)"
kill "$PID"; wait "$PID" 2>/dev/null || true
PID=
