#!/usr/bin/env bash
# Plays the product's whole life on the simulated Mac: install with a pairing
# code, queries allowed and blocked through a loopback DoH server, status, a
# refused and an accepted uninstall, printing each step's JSON. Runs as root in
# network and PID namespaces of its own (loopback only, and only its own
# processes), so the installed filter can own port 53, nothing leaves the
# machine and no program of this machine's can be seen or ended.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=OFF >/dev/null
cmake --build build/demo --target velmo-guard life_demo

exec unshare -n -p -f --kill-child --mount-proc /bin/sh -c 'ip link set lo up && build/demo/tests/life_demo; exit $?'
