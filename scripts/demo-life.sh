#!/usr/bin/env bash
# Plays the product's whole life on the simulated Mac: install with a pairing
# code, queries allowed and blocked through a loopback DoH server, status, a
# refused and an accepted uninstall, printing each step's JSON. Runs as root in
# a network namespace of its own (loopback only), so the installed filter can
# own port 53 and nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_BENCH=OFF >/dev/null
cmake --build build/demo --target velmo-guard life_demo

exec unshare -n /bin/sh -c 'ip link set lo up && exec build/demo/tests/life_demo'
