#!/usr/bin/env bash
# The idle service's cost: `velmo-guard run` on a simulated Mac with nothing
# to answer, enforcement every 60 s and app closing every 3 s (approved-only
# mode with the built-in blocked browsers, APPS allowed apps running from
# bundles), measured over SECONDS after a warm-up. Prints, per minute: the
# service's own CPU time (from the scheduler's per-thread figures, in
# nanoseconds), its wake-ups (context switches of all its threads), the CPU
# time of the tools it ran, the tool runs, and the CPU time and wake-ups of
# each thread by name (each task of the schedule names its thread).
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
# Per thread: name, CPU time (ns, schedstat) and context switches; then the
# process's children's CPU ticks and the tool runs so far.
sample() {
  local t f
  for t in /proc/$svc/task/*; do
    f=$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' "$t/status")
    echo "T ${t##*/} $(tr ' ' '_' <"$t/comm") $(cut -d' ' -f1 "$t/schedstat") $f"
  done
  stat=$(cat /proc/$svc/stat); stat=${stat##*) }
  set -- $stat
  echo "K $((${14} + ${15})) $(cat "$root/.fakemac/calls.jsonl" 2>/dev/null | wc -l)"
}
sleep 15
sample >"$root/a"; t0=$(date +%s.%N)
sleep "$seconds"
sample >"$root/b"; t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
# Threads are matched by ID: one that started or ended between the two samples
# (none does in the steady state) is left out.
awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v apps="$napps" '
  FNR == 1 { file++ }
  $1 == "T" { name[$2] = $3; if (file == 1) { ca[$2] = $4; sa[$2] = $5 } else { cb[$2] = $4; sb[$2] = $5 } }
  $1 == "K" { if (file == 1) { ka = $2; ra = $3 } else { kb = $2; rb = $3 } }
  END {
    m = (t1 - t0) / 60
    for (id in name) {
      if (!(id in ca) || !(id in cb)) continue
      # Unnamed threads (the DNS loop, the control socket, the signal
      # watcher) one by one, by ID.
      n = name[id] == "velmo-guard" ? "(unnamed) " id : name[id]
      cpu[n] += (cb[id] - ca[id]) / 1e6 / m; sw[n] += (sb[id] - sa[id]) / m; count[n]++
      tcpu += (cb[id] - ca[id]) / 1e6 / m; tsw += (sb[id] - sa[id]) / m; threads++
    }
    printf "over %.1f s, %d apps running, %d service threads, per minute:\n", t1 - t0, apps, threads
    printf "  service CPU      %8.1f ms\n", tcpu
    printf "  wake-ups         %8.0f (context switches of all threads)\n", tsw
    printf "  tools CPU        %8.1f ms\n", (kb - ka) * 1000 / hz / m
    printf "  tool runs        %8.1f\n", (rb - ra) / m
    printf "  per thread (threads idle throughout left out):\n"
    for (n in cpu) if (cpu[n] >= 0.05 || sw[n] >= 0.5) printf "    %6.0f wake-ups %8.1f ms  %s\n", sw[n], cpu[n], n | "sort -nr"
    close("sort -nr")
  }' "$root/a" "$root/b"
grep -c "closed" "$root/service.out" | sed 's/^/  apps closed (should be 0): /' || true
kill -TERM $svc; wait $svc || true
INNER
