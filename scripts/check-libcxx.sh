#!/usr/bin/env bash
# The Mac check: every source file of src/ compiled by clang++ against libc++
# (Debian's libc++ 14 standing in for the Mac's C++ library). Third-party
# libraries here are built for libstdc++ and cannot be linked against libc++,
# so each file is only parsed and checked (-fsyntax-only), with the flags of a
# clang + libc++ configuration's compile database. Any error fails the script.
#
#   scripts/check-libcxx.sh [build-dir [source...]]
# The build folder defaults to build/libcxx; sources named after it (paths
# from the repository's top) limit the check to those files.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/libcxx}
shift || true
jobs=${JOBS:-$(nproc)}

# The standard stop tokens and joining thread are missing or experimental in
# the Mac's libc++ before release 20, whatever the library here offers:
# base/stop.h has ours.
if grep -rnE 'std::(jthread|stop_token|stop_source|stop_callback)\b|#include <stop_token>' src; then
  echo "libc++ check: use StopToken, StopSource, StopCallback and JoiningThread from base/stop.h" >&2
  exit 1
fi

CXX=${LIBCXX_CXX:-clang++} cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF -DVELMO_FUZZ=OFF -DVELMO_SANITIZE=OFF -DVELMO_TSAN=OFF >/dev/null

python3 - "$dir/compile_commands.json" "$PWD/src/" "$jobs" "$@" <<'EOF'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

db, src, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
only = {os.path.abspath(p) for p in sys.argv[4:]}
entries = [e for e in json.load(open(db)) if e["file"].startswith(src) and (not only or e["file"] in only)]
if not entries:
    sys.exit(f"libc++ check: no source of {src} in {db}" + (f" among {sorted(only)}" if only else ""))

def check(e):
    args = shlex.split(e["command"])
    if "ccache" in args[0]:
        args = args[1:]
    # Parse only: drop the object and dependency outputs, keep every other flag.
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a not in ("-MD", "-MMD", "-c"):
            out.append(a)
        i += 1
    r = subprocess.run(out + ["-fsyntax-only"], cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stderr

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            print(f"-- {path[len(src) - 4:]}\n{err}", file=sys.stderr)
print(f"libc++ check: {len(entries) - failed} of {len(entries)} sources of src/ compile against libc++")
sys.exit(1 if failed else 0)
EOF
