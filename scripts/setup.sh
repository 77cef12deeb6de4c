#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: packages already present are left alone; nothing but apt is used.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build ccache g++ clang clang-14 libclang-rt-14-dev lld pkg-config
  # libc++, the Mac's C++ library, for the portability check (scripts/check-libcxx.sh)
  libc++-14-dev libc++abi-14-dev
  # libraries
  libasio-dev libcurl4-openssl-dev libssl-dev libnghttp2-dev nlohmann-json3-dev libpsl-dev
  libutf8proc-dev libidn2-dev libhowardhinnant-date-dev libspdlog-dev libfmt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl
  bind9-dnsutils knot-dnsutils dnsperf unbound python3-dnspython iproute2 util-linux procps
  # side-by-side benchmark peers and the chart (bench/compare)
  dnsmasq-base dnsdist knot-resolver gnuplot-nox linux-perf
  # HTTP/2 + TLS in front of dnsdist's plain-HTTP DoH endpoint, with its stream and
  # keep-alive limits (the load tests, bench/compare, bench/doh_faults)
  nginx
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
