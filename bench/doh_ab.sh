#!/bin/bash
# bench/doh_ab.sh: A/B of velmo-guard builds forwarding to a local DoH server.
#
#   bench/doh_ab.sh [-r rounds] [-s seconds] [-p perf.data] BIN_A [BIN_B ...]
#
# Uses the unbound DNS-over-HTTPS setup that `bench/compare --doh` leaves under
# build/compare/doh (run that once first): unbound on 127.0.0.1:8443 on core 1
# with dnsperf, each build in turn on core 0, alternating for `rounds` rounds so
# that every build sees the same load on a shared machine. Per run it prints
# the load average, queries/s and the forwarder's CPU per answered query
# (throughput: dnsperf 4 clients x 100 outstanding) and the average latency of
# one query at a time (dnsperf at 500 q/s). -p records the first build's
# throughput run with `perf record -g` into the given file.
# Runs inside private network and PID namespaces (needs root): loopback only,
# and nothing but its own processes to see.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
D=$REPO/build/compare/doh
rounds=3 seconds=5 perfout=""
while getopts "r:s:p:" o; do
  case $o in
    r) rounds=$OPTARG ;;
    s) seconds=$OPTARG ;;
    p) perfout=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-r rounds] [-s seconds] [-p perf.data] BIN..." >&2; exit 2; }
[ -f "$D/unbound-doh.conf" ] || { echo "run bench/compare --doh once first ($D missing)" >&2; exit 1; }

if [ "${VELMO_AB_NETNS:-}" != 1 ]; then
  exec env VELMO_AB_NETNS=1 unshare --net --pid --fork --kill-child --mount-proc -- "$0" -r "$rounds" -s "$seconds" ${perfout:+-p "$perfout"} "$@"
fi
ip link set lo up

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

taskset -c 1 unbound -d -c "$D/unbound-doh.conf" >"$D/ab-unbound.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  dig +short +time=1 +tries=1 -p 5399 @127.0.0.1 n1.allowed-bench.example A >/dev/null 2>&1 && break
  sleep 0.1
done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

run_one() {  # $1 binary
  local bin=$1 dir
  dir=$(mktemp -d "$D/ab-XXXXXX")
  mkdir -p "$dir/data/lists"
  cat >"$dir/data/config.json" <<EOF
{"level": "open", "lists": [], "checkUnknown": false,
 "upstream": {"url": "https://doh.test:8443/dns-query", "bootstrap": ["127.0.0.1"]}}
EOF
  VELMO_GUARD_DIR=$dir/data VELMO_GUARD_CA_FILE=$D/ca.pem VELMO_GUARD_API_URL=https://127.0.0.1:9/functions/v1/ \
    VELMO_GUARD_FALLBACK_URL=https://127.0.0.1:9/dns-query VELMO_GUARD_FALLBACK_BOOTSTRAP=127.0.0.1 \
    taskset -c 0 "$bin" run -listen 127.0.0.1:5311 >"$dir/server.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 300); do
    [ "$(dig +short +time=1 +tries=1 -p 5311 @127.0.0.1 n1.allowed-bench.example A 2>/dev/null)" != "" ] && break
    sleep 0.1
  done
  local lat
  lat=$(taskset -c 1 dnsperf -s 127.0.0.1 -p 5311 -d "$D/queries.txt" -l 3 -c 1 -q 10 -Q 500 -t 2 2>&1 |
    awk '/Average Latency/ {printf "%.0f", $4 * 1e6}')
  local c0 out
  c0=$(ticks $pid)
  if [ -n "$perfout" ]; then
    perf record -q -g -p "$pid" -o "$perfout" -- sleep "$seconds" >/dev/null 2>&1 &
    pids+=($!)
    perfout=""
  fi
  out=$(taskset -c 1 dnsperf -s 127.0.0.1 -p 5311 -d "$D/queries.txt" -l "$seconds" -c 4 -q 100 -t 2 2>&1)
  local c1 done qps noerror
  c1=$(ticks $pid)
  done=$(awk '/Queries completed/ {print $3}' <<<"$out")
  qps=$(awk '/Queries per second/ {printf "%.0f", $4}' <<<"$out")
  noerror=$(awk '/Response codes/ {for (i = 1; i < NF; i++) if ($i == "NOERROR") print $(i + 1)}' <<<"$out")
  kill $pid
  wait $pid 2>/dev/null || true
  printf '%-40s load %-5s  q/s %6s  NOERROR %6s/%-6s  CPU/query %6.1f us  avg latency %s us\n' \
    "$bin" "$(cut -d' ' -f1 /proc/loadavg)" "$qps" "${noerror:-0}" "$done" \
    "$(awk -v a="$c0" -v b="$c1" -v hz="$hz" -v n="$done" 'BEGIN {print (b - a) / hz * 1e6 / (n ? n : 1)}')" "$lat"
  rm -rf "$dir"
}

for r in $(seq "$rounds"); do
  for bin in "$@"; do run_one "$bin"; done
done
