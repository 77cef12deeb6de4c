#!/usr/bin/env bash
# The hotel rows of the on-the-move scenario table, played through dnscrypt-proxy,
# so that what a family would get from that alternative sits beside what
# velmo-guard does (tests/integration/on_the_move_test.cpp).
#
# Two network namespaces joined by a veth pair, documentation-range addresses only,
# nothing routed anywhere else:
#   "Mac"   192.0.2.10   dnscrypt-proxy on 127.0.0.1:5300
#   "hotel" 192.0.2.1    unbound, the network's own DNS (plain, port 53)
#           192.0.2.2    port 443: a DoH server (unbound) at home; the login
#                        portal's TLS server (a certificate nobody trusts) behind
#                        the portal; nothing (connection refused) where DoH is blocked
# dnscrypt-proxy runs with its defaults but for the server (one static DoH stamp)
# and the two settings that would otherwise send packets to public addresses
# (bootstrap resolvers and the start-up network probe), and once more with its
# captive-portal map file (the example the package ships).
#
# Run as root after scripts/setup.sh; dnscrypt-proxy is fetched into build/compare
# as bench/compare does. Prints one line per row and query.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dc=$(python3 -c "
from importlib.machinery import SourceFileLoader
m = SourceFileLoader('cmp', 'bench/compare').load_module()
m.fetch_dnscrypt(); print(m.dnscrypt_binary() or '')")
[ -x "$dc" ] || { echo "dnscrypt-proxy: not available" >&2; exit 1; }
examples=$(dirname "$dc")/../share/doc/dnscrypt-proxy/examples

work=$(mktemp -d)
mac=vgh_mac$$ net=vgh_net$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$mac" 2>/dev/null || true
  ip netns del "$net" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$mac"
ip netns add "$net"
ip link add vghm$$ netns "$mac" type veth peer name vghn$$ netns "$net"
ip -n "$mac" link set lo up
ip -n "$net" link set lo up
ip -n "$mac" addr add 192.0.2.10/24 dev vghm$$
ip -n "$net" addr add 192.0.2.1/24 dev vghn$$
ip -n "$net" addr add 192.0.2.2/24 dev vghn$$
ip -n "$mac" link set vghm$$ up
ip -n "$net" link set vghn$$ up

# Certificates: the DoH server's from a CA the Mac trusts; the portal's self-signed.
ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=hotel test CA"
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/doh.key" \
  -out "$work/doh.csr" -subj "/CN=doh.home.example"
printf 'subjectAltName=DNS:doh.home.example,IP:192.0.2.2\nextendedKeyUsage=serverAuth\n' >"$work/doh.ext"
ossl x509 -req -in "$work/doh.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/doh.pem" -days 2 -extfile "$work/doh.ext"
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/portal.key" \
  -out "$work/portal.pem" -days 2 -subj "/CN=login.hotel.example"

unbound_conf() {  # name, interface lines, answer address for the names
  cat <<EOF
server:
  verbosity: 0
$2
  do-ip6: no
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  num-threads: 1
  module-config: "iterator"
  access-control: 192.0.2.0/24 allow
  access-control: 127.0.0.0/8 allow
  local-zone: "apple.com." static
  local-zone: "hotel.example." static
  local-zone: "example.org." static
  local-zone: "dnscrypt." static
  local-data: "captive.apple.com. 300 IN A $3"
  local-data: "login.hotel.example. 300 IN A $3"
  local-data: "www.example.org. 300 IN A $3"
remote-control:
  control-enable: no
EOF
}
unbound_conf network "  interface: 192.0.2.1@53" 192.0.2.80 >"$work/network.conf"
unbound_conf doh "  interface: 192.0.2.2@443
  https-port: 443
  tls-service-key: \"$work/doh.key\"
  tls-service-pem: \"$work/doh.pem\"
  http-endpoint: \"/dns-query\"
  http-notls-downstream: no" 198.51.100.7 >"$work/doh.conf"

ip netns exec "$net" unbound -d -c "$work/network.conf" >"$work/network.log" 2>&1 &
pids+=($!)

port443=""
serve443() {  # doh | portal | none
  if [ -n "$port443" ]; then kill "$port443" 2>/dev/null || true; wait "$port443" 2>/dev/null || true; fi
  port443=""
  case $1 in
    doh) ip netns exec "$net" unbound -d -c "$work/doh.conf" >"$work/doh.log" 2>&1 & port443=$! ;;
    portal) ip netns exec "$net" openssl s_server -quiet -www -accept 192.0.2.2:443 \
              -cert "$work/portal.pem" -key "$work/portal.key" >"$work/portal.log" 2>&1 & port443=$! ;;
    none) ;;
  esac
  [ -n "$port443" ] && pids+=("$port443")
  sleep 1
}

stamp=$(python3 -c "
from importlib.machinery import SourceFileLoader
m = SourceFileLoader('cmp', 'bench/compare').load_module()
print(m.doh_stamp('192.0.2.2:443', 'doh.home.example', '/dns-query'))")

start_proxy() {  # label, extra toml
  local dir=$work/dc-$1
  mkdir -p "$dir"
  cat >"$dir/dnscrypt-proxy.toml" <<EOF
listen_addresses = ['127.0.0.1:5300']
server_names = ['home']
bootstrap_resolvers = ['192.0.2.1:53']
netprobe_timeout = -1
use_syslog = false
$2
[static]
  [static.'home']
  stamp = '$stamp'
EOF
  (cd "$dir" && SSL_CERT_FILE=$work/ca.pem exec ip netns exec "$mac" "$dc" -config "$dir/dnscrypt-proxy.toml" \
     >"$dir/log" 2>&1) &
  proxy=$!
  pids+=("$proxy")
  sleep 3
}
stop_proxy() { kill "$proxy" 2>/dev/null || true; wait "$proxy" 2>/dev/null || true; }

ask() {  # settings, row, name
  local out t0 t1 status answer
  t0=$EPOCHREALTIME
  out=$(ip netns exec "$mac" dig @127.0.0.1 -p 5300 "$3" A +time=6 +tries=1 +noall +answer +comments 2>&1 || true)
  t1=$EPOCHREALTIME
  status=$(sed -n 's/.*status: \([A-Z]*\).*/\1/p' <<<"$out" | head -1)
  answer=$(awk '$4=="A"{print $5}' <<<"$out" | paste -sd, -)
  [ -n "$status" ] || status="no reply"
  printf '%-22s %-16s %-22s %-9s %-28s %.2f s\n' "$1" "$2" "$3" "$status" "${answer:--}" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')"
}

rows() {  # settings label, extra toml: each row starts the proxy afresh (a laptop that
         # arrives, or wakes, on that network: nothing cached from before)
  for row in home portal "DoH blocked"; do
    case $row in home) serve443 doh ;; portal) serve443 portal ;; "DoH blocked") serve443 none ;; esac
    start_proxy "$1-${row// /-}" "$2"
    for n in captive.apple.com login.hotel.example www.example.org; do ask "$1" "$row" "$n"; done
    stop_proxy
  done
}

printf '%-22s %-16s %-22s %-9s %-28s %s\n' settings row name status answer time
echo "(network's DNS answers 192.0.2.80; the DoH server answers 198.51.100.7)"
rows "default" ""
rows "captive_portals map" "[captive_portals]
map_file = '$examples/example-captive-portals.txt'"
