#!/usr/bin/env bash
# The idle service's cost: `velmo-guard run` on a simulated Mac with nothing
# to answer, enforcement every 60 s and app closing every 3 s (approved-only
# mode with the built-in blocked browsers, APPS allowed apps running from
# bundles), measured over SECONDS after a warm-up. Prints, per minute: the
# service's own CPU time, its wake-ups (context switches of all its threads),
# the CPU time of the tools it ran, and the tool runs.
#
#   bench/idle_service.sh VELMO_GUARD_BINARY IDLE_APP [SECONDS] [APPS]
#
# Root only (private network and PID namespaces, so the service sees and can
# reach nothing but its own apps and loopback).
set -euo pipefail
bin=$(realpath "$1")
idle=$(realpath "$2")
seconds=${3:-60}
napps=${4:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/velmo-idle.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root data=$work/data
mkdir -p "$root/.fakemac" "$root/Library/LaunchDaemons" "$root/Library/Application Support" "$data"
for t in usr/sbin/networksetup usr/sbin/scutil sbin/pfctl usr/bin/dscacheutil usr/bin/killall sbin/ifconfig \
  usr/sbin/lsof bin/ps usr/bin/plutil bin/launchctl; do
  mkdir -p "$root/$(dirname "$t")"
  ln -s "$here/tests/fakemac/$(basename "$t")" "$root/$t"
done
allowed=""
for i in $(seq 0 $((napps - 1))); do
  b="$root/Applications/App$i.app/Contents"
  mkdir -p "$b/MacOS"
  cp "$idle" "$b/MacOS/App$i"
  cat >"$b/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>App$i</string><key>CFBundleName</key><string>App $i</string></dict></plist>
PLIST
  allowed="$allowed${allowed:+,}\"app$i\""
done
cat >"$data/config.json" <<JSON
{"level":"open","lists":[],"checkUnknown":false,"appMode":"allow","allowedPrograms":[$allowed],
 "upstream":{"url":"https://127.0.0.1:9/dns-query","bootstrap":["127.0.0.1"]}}
JSON
export VELMO_GUARD_DIR=$data VELMO_GUARD_SYSTEM_ROOT=$root TZ=UTC \
  VELMO_GUARD_API_URL=https://127.0.0.1:1/functions/v1/ \
  VELMO_GUARD_FALLBACK_URL=https://127.0.0.1:9/dns-query VELMO_GUARD_FALLBACK_BOOTSTRAP=127.0.0.1

# Inside the namespaces: start the apps and the service, let it settle, then
# take two samples SECONDS apart.
unshare -n -p -f --kill-child --mount-proc /bin/bash -s "$bin" "$root" "$napps" "$seconds" <<'INNER'
set -eu
bin=$1 root=$2 napps=$3 seconds=$4
ip link set lo up
for i in $(seq 0 $((napps - 1))); do "$root/Applications/App$i.app/Contents/MacOS/App$i" & done
"$bin" run -listen 127.0.0.1:5300 >"$root/service.out" 2>&1 &
svc=$!
sample() {  # own CPU ticks, children's CPU ticks, context switches, tool runs
  local stat own kids sw=0 f
  stat=$(cat /proc/$svc/stat); stat=${stat##*) }
  set -- $stat
  own=$((${12} + ${13})); kids=$((${14} + ${15}))
  for f in /proc/$svc/task/*/status; do
    sw=$((sw + $(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' "$f")))
  done
  echo "$own $kids $sw $(cat "$root/.fakemac/calls.jsonl" 2>/dev/null | wc -l)"
}
sleep 15
a=($(sample)); t0=$(date +%s.%N)
sleep "$seconds"
b=($(sample)); t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
awk -v a0="${a[0]}" -v a1="${a[1]}" -v a2="${a[2]}" -v a3="${a[3]}" \
    -v b0="${b[0]}" -v b1="${b[1]}" -v b2="${b[2]}" -v b3="${b[3]}" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
    -v threads="$(ls /proc/$svc/task | wc -l)" -v apps="$napps" 'BEGIN {
  m = (t1 - t0) / 60
  printf "over %.1f s, %d apps running, %d service threads, per minute:\n", t1 - t0, apps, threads
  printf "  service CPU      %8.1f ms\n", (b0 - a0) * 1000 / hz / m
  printf "  wake-ups         %8.0f (context switches of all threads)\n", (b2 - a2) / m
  printf "  tools CPU        %8.1f ms\n", (b1 - a1) * 1000 / hz / m
  printf "  tool runs        %8.1f\n", (b3 - a3) / m
}'
grep -c "closed" "$root/service.out" | sed 's/^/  apps closed (should be 0): /' || true
kill -TERM $svc; wait $svc || true
INNER
