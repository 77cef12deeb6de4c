#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite:
#  1. installs the Debian packages (scripts/setup.sh);
#  2. checks that every source of src/ compiles against libc++, the Mac's C++
#     library (scripts/check-libcxx.sh);
#  3. builds everything with g++ under AddressSanitizer + UndefinedBehaviorSanitizer
#     and runs every test with CTest;
#  4. builds the concurrency-heavy tests under ThreadSanitizer and runs them;
#  5. builds everything again with clang++ (libFuzzer targets included) and runs each
#     fuzz target briefly on its seed corpus.
# Build folders are kept (build/libcxx, build/asan, build/clang-fuzz) so later runs are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

# Every test program runs in private network and PID namespaces (loopback
# only, up): a filter a test starts can reach nothing beyond loopback and see or
# signal no process but the tests' own. The shell stays as the namespace's
# first process, so that the processes left to it are reaped.
isolated() {
  unshare -n -p -f --kill-child --mount-proc /bin/bash -c 'ip link set lo up && "$@"; exit $?' isolated "$@"
}

bash scripts/setup.sh

echo "== libc++ check: src/ as the Mac's C++ library sees it"
JOBS=$jobs bash scripts/check-libcxx.sh build/libcxx

echo "== g++ sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"

echo "== tests"
# Asio's recycled coroutine frames are freed through a different operator than
# they were allocated with, which AddressSanitizer would report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:alloc_dealloc_mismatch=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/asan && isolated ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== ThreadSanitizer: stop tokens, engine, handler, servers, upstream and its selector, periodic tasks, the configuration loop and the network watch"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_TSAN=ON -DVELMO_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target base_tests policy_tests upstream_tests dns_tests service_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
isolated build/tsan/tests/base_tests --gtest_brief=1 --gtest_filter='Stop*:JoiningThread*'
isolated build/tsan/tests/policy_tests --gtest_brief=1 --gtest_filter='PolicyEngine*'
isolated build/tsan/tests/upstream_tests --gtest_brief=1 --gtest_filter='*DoH*:PlainDNS*:SelectorTest*:Hedg*:ServerHealth*'
isolated build/tsan/tests/dns_tests --gtest_brief=1 --gtest_filter='Handler*:ServedTest*:ListenDNS*'
isolated build/tsan/tests/service_tests --gtest_brief=1 --gtest_filter='Every*:TaskGroup*:CheckTime*:ListsTest*:PendingTest*:ConfigLoopTest*:NetworkEvents*:FilterRunTest*'

echo "== clang build with fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/clang-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF >/dev/null
cmake --build build/clang-fuzz -j "$jobs"
shopt -s nullglob
for target in build/clang-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus="$root/fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "-- $name for ${fuzz_seconds}s"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work" 2>&1 |
    grep -E "stat::number_of_executed_units|ERROR|SUMMARY" || true
  failures=("$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*)
  if ((${#failures[@]})); then
    echo "fuzz target $name found a failure; inputs in $work" >&2
    exit 1
  fi
  rm -rf "$work"
done
echo "== all tests passed"
