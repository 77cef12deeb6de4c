#!/usr/bin/env bash
# Sets up, builds and runs the filter in the foreground as an offline demo:
# a data directory (kept in build/demo-data) with a configuration that points the
# upstream, the fallback, the cloud service and the list sources at loopback
# addresses, and a small "adult" category list already on disk. The filter runs
# in network and PID namespaces of its own (unshare; as a normal user inside a
# user namespace too): it reaches only its own loopback and sees no program of
# this computer's, and off a Mac it changes no setting and closes no app
# anyway. It answers on 127.0.0.1:5353 inside (override with LISTEN=...). Try,
# in another terminal, the commands it prints, such as:
#   nsenter -t PID -n dig @127.0.0.1 -p 5353 guard.velmo.invalid TXT     (the health probe)
#   nsenter -t PID -n dig @127.0.0.1 -p 5353 www.blocked-demo.example A  (a listed name: 0.0.0.0)
# Stop it with Ctrl-C; it saves its state and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
listen=${LISTEN:-127.0.0.1:5353}

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF >/dev/null
cmake --build build/release --target velmo-guard

data=$PWD/build/demo-data
mkdir -p "$data/lists"
cat > "$data/config.json" <<'JSON'
{
  "level": "open",
  "lists": [
    {"category": "adult", "url": "https://127.0.0.1:9/adult.txt"},
    {"category": "bypass", "url": "https://127.0.0.1:9/bypass.txt"}
  ],
  "upstream": {"url": "https://127.0.0.1:9/dns-query", "bootstrap": ["127.0.0.1"]},
  "checkUnknown": false
}
JSON
{
  echo "# demo category list"
  echo "blocked-demo.example"
  echo "another-blocked.example"
} > "$data/lists/adult.txt"
# Keep the demo list fresh so that the hourly refresh does not replace it.
touch "$data/lists/adult.txt"

export VELMO_GUARD_DIR="$data"
export VELMO_GUARD_API_URL="https://127.0.0.1:9/functions/v1/"
export VELMO_GUARD_FALLBACK_URL="https://127.0.0.1:9/dns-query"
export VELMO_GUARD_FALLBACK_BOOTSTRAP="127.0.0.1"
# The namespaces belong to this script's process, which becomes unshare below.
# Ctrl-C is for the filter alone (it blocks the signal and takes it in its
# own time, so ignoring it here does not reach it): unshare, ignoring it, waits
# for the filter's orderly stop and returns its status.
enter="nsenter -t $$ -n"
ns=(unshare -n -p -f --mount-proc)
if [ "$(id -u)" != 0 ]; then
  ns=(unshare -r -n -p -f --mount-proc)
  enter="nsenter -t $$ -U -n --preserve-credentials"
fi
trap '' INT
port=${listen##*:}
echo "In another terminal:"
echo "  $enter dig @127.0.0.1 -p $port guard.velmo.invalid TXT"
echo "  $enter dig @127.0.0.1 -p $port www.blocked-demo.example A"
exec "${ns[@]}" /bin/sh -c 'ip link set lo up && exec "$@"' sh build/release/src/cli/velmo-guard run -listen "$listen"
