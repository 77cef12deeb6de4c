#!/usr/bin/env bash
# Forwarding while DoH servers go dark, velmo-guard beside dnscrypt-proxy.
#
# Two network namespaces joined by a veth pair, documentation-range addresses only,
# nothing routed anywhere else:
#   "Mac"      192.0.2.10  the forwarder on 127.0.0.1 (velmo-guard on a simulated Mac,
#                          in a private PID namespace as well; or dnscrypt-proxy)
#   "network"  192.0.2.1   port 443: the configured DoH server (unbound), answers 198.51.100.1
#              192.0.2.2   port 443: the second DoH server (unbound), answers 198.51.100.2;
#                          velmo-guard's fallback, dnscrypt-proxy's second server
#              192.0.2.3   port 53: the network's own DNS (unbound), answers 198.51.100.3,
#                          what the simulated Mac's DHCP packet (ipconfig getpacket en0) names
# Every queried name is new (q<N>-<run>.bench.test), so no cache answers it, and the
# address in the answer says which server it came from.
#
# A server goes dark when the network drops the Mac's packets to its port 443 without
# a word: a policy-routing rule in the network namespace ("ip rule ... dport 443
# blackhole" on packets arriving from the Mac), which drops them on input, sends no
# ICMP and makes the Mac's own stack see nothing (tc cannot do it on this kernel: it
# has no drop action; a rule made at the sender's qdisc would tell the sender's stack).
#
# Rows, each for velmo-guard and dnscrypt-proxy in turn, each with the forwarder started
# afresh and a steady load of RATE queries/s (one UDP query every 1/RATE s, each answer
# timed; an answer later than 5 s counts as none):
#   1. configured DoH silently dropped, the second server fine: 5 s of normal answers,
#      then the drop; the queries sent from 5 s after the drop on, for WINDOW s.
#   2. arriving on such a network: the drop is in place before the forwarder starts;
#      the queries of the first WINDOW s (from the moment its port is open).
#   3. every DoH server silent: 5 s of normal answers, then port 443 of both dropped;
#      the time from the drop to the first NOERROR answer to a query sent after it, and
#      the queries sent from that answer until 5 s before the drop is lifted (DARK s
#      after it); then the time from the lift to the first answer from a DoH server.
# Reported per row: NOERROR % of the queries sent, SERVFAIL %, no reply %, median and
# 99th percentile of the time to a NOERROR answer over every query sent (a query without
# one counts as never answered: "lost"), and which server the answers came from.
#
#   sudo bench/doh_dark.sh [VELMO_GUARD_BINARY]
#
# The binary defaults to $VELMO_GUARD_BIN, else build/release/src/cli/velmo-guard.
# Settings (environment): DOH_DARK_RATE (50 queries/s), DOH_DARK_WINDOW (20 s),
# DOH_DARK_DARK (30 s, row 3). dnscrypt-proxy is fetched into build/compare as
# bench/compare does. Logs, certificates and per-query records go to build/doh_dark/
# (emptied at the start); the report to bench/results/doh-dark-<date>.md.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
me=bench/doh_dark.sh
die() { echo "$me: $*" >&2; exit 1; }

velmo=${1:-${VELMO_GUARD_BIN:-build/release/src/cli/velmo-guard}}
rate=${DOH_DARK_RATE:-50}
window=${DOH_DARK_WINDOW:-20}
dark=${DOH_DARK_DARK:-30}
lead=5        # seconds of normal answers before a drop
settle=5      # row 1: seconds after the drop before the measured window
qtimeout=5    # seconds after which a query counts as unanswered
for v in "$rate" "$window" "$dark"; do [[ $v =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || die "DOH_DARK_* must be positive integers"; done
[ "$window" -le 120 ] && [ "$dark" -le 120 ] && [ "$rate" -le 500 ] || die "DOH_DARK_WINDOW/DARK at most 120 s, DOH_DARK_RATE at most 500"

[ "$(id -u)" = 0 ] || die "run as root (it makes network and PID namespaces)"
for t in ip unshare pgrep ss unbound openssl curl python3 timeout; do
  command -v "$t" >/dev/null 2>&1 || die "$t is missing (bash scripts/setup.sh installs what the benchmarks need)"
done
[ -x /usr/bin/python3 ] || die "/usr/bin/python3 is missing (the simulated Mac's tools run on it)"
velmo=$(realpath -e "$velmo" 2>/dev/null) || die "no velmo-guard binary at ${1:-${VELMO_GUARD_BIN:-build/release/src/cli/velmo-guard}} (give its path as the argument)"
[ -x "$velmo" ] || die "$velmo is not executable"
for t in networksetup ipconfig scutil pfctl; do
  [ -x "tests/fakemac/$t" ] || die "tests/fakemac/$t is missing (the simulated Mac)"
done
dc=$(timeout 600 python3 -c "
from importlib.machinery import SourceFileLoader
m = SourceFileLoader('cmp', 'bench/compare').load_module()
note = m.fetch_dnscrypt()
import sys; print('dnscrypt-proxy: ' + note, file=sys.stderr)
print(m.dnscrypt_binary() or '')") || true
[ -n "$dc" ] && [ -x "$dc" ] || die "dnscrypt-proxy: not available (bench/compare fetches it into build/compare; see above)"

work=$repo/build/doh_dark
rm -rf "$work"
mkdir -p "$work"
# A copy, so that a rebuild during the run changes nothing
vbin=$work/velmo-guard
cp "$velmo" "$vbin"
mac=vgd_mac$$ net=vgd_net$$ vm=vgdm$$ vn=vgdn$$
vport=5300 dport=5301
pids=()   # every long-lived process started, stopped on exit
fw=""     # the running forwarder's process (velmo-guard: the unshare that holds it)
fwkind="" fwstatus="" fport=""

stop_forwarder() {
  [ -n "$fw" ] || return 0
  local child i
  if [ "$fwkind" = velmo ]; then
    # unshare (which ignores SIGTERM while it waits) holds a shell as PID 1 of the
    # private PID namespace; that shell passes SIGTERM on to velmo-guard.
    child=$(pgrep -P "$fw" 2>/dev/null || true)
    [ -n "$child" ] && kill -TERM "$child" 2>/dev/null || true
  else
    kill -TERM "$fw" 2>/dev/null || true
  fi
  for i in $(seq 100); do kill -0 "$fw" 2>/dev/null || break; sleep 0.1; done
  # still there after 10 s: unshare's --kill-child takes the PID namespace with it
  kill -KILL "$fw" 2>/dev/null || true
  wait "$fw" 2>/dev/null || true
  fw=""
  # Nothing may outlive its row: whatever still runs in the Mac's namespace (only
  # processes this script started can be there) is ended by its process ID.
  end_all_in "$mac"
}
end_all_in() {  # namespace: every process in it, SIGTERM, then SIGKILL after 5 s
  local left i
  left=$(ip netns pids "$1" 2>/dev/null || true)
  [ -n "$left" ] || return 0
  kill -TERM $left 2>/dev/null || true
  for i in $(seq 50); do
    left=$(ip netns pids "$1" 2>/dev/null || true)
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  kill -KILL $left 2>/dev/null || true
  sleep 0.2
}
sleeper=""
pause() {  # sleep that a signal's trap interrupts at once
  sleep "$1" &
  sleeper=$!
  wait "$sleeper" || true
  sleeper=""
}
first_answer() {  # port: a NOERROR answer within 30 s (waited for so that a signal's trap runs at once)
  local rc=0
  (exec ip netns exec "$mac" "$py" "$work/probe.py" wait "$1" 30) &
  sleeper=$!
  wait "$sleeper" || rc=$?
  sleeper=""
  return "$rc"
}
cleanup() {
  set +e
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  stop_forwarder
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for i in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  wait 2>/dev/null
  end_all_in "$mac"
  end_all_in "$net"
  ip netns del "$mac" 2>/dev/null
  ip netns del "$net" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# ---------------------------------------------------------------- the query load
# probe.py: "wait PORT SECONDS" asks until a NOERROR answer comes (status 1 if none);
# "load PORT RATE SECONDS TIMEOUT OUT" sends one query every 1/RATE s and writes one
# line per query (send time, answer time or -, rcode or -, first A address or -);
# "row ..." reads such a file and prints the figures of one row; "wire NAME" prints a
# query for NAME in base64url (for a DoH GET).
cat >"$work/probe.py" <<'PY'
import base64, json, random, select, socket, struct, sys, time

ZONE = "bench.test"
SOURCES = {"198.51.100.1": "doh1", "198.51.100.2": "doh2", "198.51.100.3": "network"}


def query(qid, name):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack("!HH", 1, 1)


def parse(d):
    """(id, rcode, first A address or '') of a response, None if it is not one."""
    if len(d) < 12 or not d[2] & 0x80:
        return None
    qid, flags, qd, an = struct.unpack("!HHHH", d[:8])

    def skip(off):
        while True:
            n = d[off]
            if n == 0:
                return off + 1
            if n >= 0xC0:
                return off + 2
            off += n + 1
    addr = ""
    try:
        off = 12
        for _ in range(qd):
            off = skip(off) + 4
        for _ in range(an):
            off = skip(off)
            t, _c, _ttl, rl = struct.unpack("!HHIH", d[off:off + 10])
            off += 10
            if t == 1 and rl == 4 and not addr:
                addr = ".".join(str(b) for b in d[off:off + 4])
            off += rl
    except (IndexError, struct.error):
        pass
    return qid, flags & 0xF, addr


def wait(port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    tag = "%06x" % random.getrandbits(24)
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        qid = random.getrandbits(16)
        try:
            s.sendto(query(qid, f"w{i}-{tag}.{ZONE}"), ("127.0.0.1", port))
        except OSError:
            pass
        i += 1
        t = time.monotonic() + 0.2
        while time.monotonic() < t:
            r, _, _ = select.select([s], [], [], max(0.0, t - time.monotonic()))
            if not r:
                break
            try:
                p = parse(s.recv(4096))
            except OSError:
                break
            if p and p[0] == qid and p[1] == 0:
                return 0
    return 1


def load(port, rate, seconds, timeout, out):
    n = int(rate * seconds)
    if n > 65536:
        sys.exit("probe: at most 65536 queries per run (one ID each)")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    tag = "%06x" % random.getrandbits(24)
    recs = []  # [send, answer time, rcode, address]
    waiting = 0
    t0 = time.time()
    i = 0
    while True:
        now = time.time()
        if i < n and now >= t0 + i / rate:
            try:
                s.sendto(query(i, f"q{i}-{tag}.{ZONE}"), ("127.0.0.1", port))
            except OSError:
                pass  # counts as no reply
            recs.append([now, None, None, ""])
            waiting += 1
            i += 1
            continue
        if i >= n and (waiting == 0 or now >= recs[-1][0] + timeout):
            break
        nxt = t0 + i / rate if i < n else recs[-1][0] + timeout
        r, _, _ = select.select([s], [], [], max(0.0, nxt - now))
        if not r:
            continue
        while True:
            try:
                d = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                break
            at = time.time()
            p = parse(d)
            if not p or p[0] >= len(recs):
                continue
            rec = recs[p[0]]
            if rec[1] is None and at - rec[0] <= timeout:
                rec[1], rec[2], rec[3] = at, p[1], p[2]
                waiting -= 1
    with open(out, "w") as f:
        for r in recs:
            f.write("%.6f %s %s %s\n" % (r[0], "%.6f" % r[1] if r[1] is not None else "-",
                                         r[2] if r[2] is not None else "-", r[3] or "-"))
    return 0


def records(path):
    out = []
    with open(path) as f:
        for line in f:
            a = line.split()
            out.append((float(a[0]), None if a[1] == "-" else float(a[1]), None if a[2] == "-" else int(a[2]),
                        "" if a[3] == "-" else a[3]))
    return out


def figures(recs):
    """Figures of the queries in recs (send time order)."""
    n = len(recs)
    if n == 0:
        return {"sent": 0}
    ok = sorted(r[1] - r[0] for r in recs if r[2] == 0)
    servfail = sum(1 for r in recs if r[2] == 2)
    none = sum(1 for r in recs if r[2] is None)

    def pct(p):  # nearest rank over every query sent; past the answered ones: lost
        k = max(1, -(-p * n // 100))
        return ok[k - 1] if k <= len(ok) else None
    by = {}
    for r in recs:
        if r[2] == 0:
            src = SOURCES.get(r[3], r[3] or "no address")
            by[src] = by.get(src, 0) + 1
    return {"sent": n, "noerror": 100.0 * len(ok) / n, "servfail": 100.0 * servfail / n, "noreply": 100.0 * none / n,
            "other": 100.0 * (n - len(ok) - servfail - none) / n, "median": pct(50), "p99": pct(99),
            "by": ", ".join(f"{k} {v}" for k, v in sorted(by.items())) or "–"}


def row(kind, path, events):
    """events: drop (row 1, 3), lift (row 3), as epoch seconds; prints one JSON object."""
    recs = records(path)
    out = {"kind": kind}
    if not recs:
        out["error"] = "no query sent"
    elif kind == "silent":
        drop = events["drop"]
        a, b = drop + events["settle"], drop + events["settle"] + events["window"]
        out["before"] = figures([r for r in recs if r[0] < drop])
        out["settling"] = figures([r for r in recs if drop <= r[0] < a])
        out["settle"] = events["settle"]
        out.update(figures([r for r in recs if a <= r[0] < b]))
        out["late"] = sum(1 for r in recs if r[0] >= a and r[3] == "198.51.100.1")
    elif kind == "arrive":
        a = recs[0][0]
        out.update(figures([r for r in recs if r[0] < a + events["window"]]))
    else:  # alldark
        # Only answers that came while dark count for the dark period, and only queries
        # sent at least a query timeout before the lift, whose fate was settled by then.
        drop, lift, timeout = events["drop"], events["lift"], events["timeout"]
        out["before"] = figures([r for r in recs if r[0] < drop])
        first = min((r[1] for r in recs if drop <= r[0] and r[1] is not None and r[1] < lift and r[2] == 0),
                    default=None)
        out["first"] = first - drop if first is not None else None
        # never answered while dark: the figures of the whole dark period instead
        out.update(figures([r for r in recs if (first if first is not None else drop) <= r[0] < lift - timeout]))
        back = min((r[1] for r in recs if r[0] >= lift and r[2] == 0 and SOURCES.get(r[3], "").startswith("doh")),
                   default=None)
        out["back"] = back - lift if back is not None else None
        out["after_lift"] = figures([r for r in recs if r[0] >= lift])
        out["dark_figures"] = figures([r for r in recs if drop <= r[0] < lift - timeout])
    print(json.dumps(out))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "wait":
        sys.exit(wait(int(sys.argv[2]), float(sys.argv[3])))
    if cmd == "load":
        sys.exit(load(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6]))
    if cmd == "row":
        row(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
        sys.exit(0)
    if cmd == "wire":
        print(base64.urlsafe_b64encode(query(0, sys.argv[2])).decode().rstrip("="))
        sys.exit(0)
    sys.exit("probe: wait | load | row | wire")
PY
py=/usr/bin/python3
probe() { "$py" "$work/probe.py" "$@"; }
# (for commands waited for; a process left running is started as "(exec ip netns exec ...) &",
# so that $! is the process itself)
inmac() { ip netns exec "$mac" "$@"; }
innet() { ip netns exec "$net" "$@"; }

# ---------------------------------------------------------------- the two networks
ip netns add "$mac"
ip netns add "$net"
ip link add "$vm" netns "$mac" type veth peer name "$vn" netns "$net"
ip -n "$mac" link set lo up
ip -n "$net" link set lo up
ip -n "$mac" addr add 192.0.2.10/24 dev "$vm"
for a in 192.0.2.1 192.0.2.2 192.0.2.3; do ip -n "$net" addr add "$a/24" dev "$vn"; done
ip -n "$mac" link set "$vm" up
ip -n "$net" link set "$vn" up
# Rules placed before the local table's lookup decide first for packets to the
# network's own addresses: move that lookup from preference 0 to 100.
innet ip rule add pref 100 lookup local
innet ip rule del pref 0

darken() {  # destination prefix: drop the Mac's packets to its port 443 (TCP and UDP)
  innet ip rule add pref 10 iif "$vn" to "$1" ipproto tcp dport 443 blackhole
  innet ip rule add pref 11 iif "$vn" to "$1" ipproto udp dport 443 blackhole
}
lighten() {  # the TCP rule goes first: the moment its deletion starts is the lift
  local pref i
  for pref in 10 11; do
    for i in 1 2 3 4; do innet ip rule del pref "$pref" 2>/dev/null || break; done
  done
}

# A throwaway CA the forwarders trust, and one certificate for both DoH servers.
ossl() { openssl "$@" >/dev/null 2>&1 || die "openssl $1 failed"; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=doh dark bench CA"
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/doh.key" \
  -out "$work/doh.csr" -subj "/CN=doh1.test"
printf 'subjectAltName=DNS:doh1.test,DNS:doh2.test,IP:192.0.2.1,IP:192.0.2.2\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/doh.ext"
ossl x509 -req -in "$work/doh.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/doh.pem" -days 2 -extfile "$work/doh.ext"

unbound_conf() {  # interface lines, the address every name under bench.test gets
  cat <<EOF
server:
  verbosity: 0
$1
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
  local-zone: "." static
  local-zone: "bench.test." redirect
  local-data: "bench.test. 60 IN A $2"
remote-control:
  control-enable: no
EOF
}
for i in 1 2; do
  unbound_conf "  interface: 192.0.2.$i@443
  https-port: 443
  tls-service-key: \"$work/doh.key\"
  tls-service-pem: \"$work/doh.pem\"
  http-endpoint: \"/dns-query\"
  http-notls-downstream: no" "198.51.100.$i" >"$work/doh$i.conf"
done
unbound_conf "  interface: 192.0.2.3@53" 198.51.100.3 >"$work/network.conf"
for s in doh1 doh2 network; do
  (exec ip netns exec "$net" unbound -d -c "$work/$s.conf" </dev/null >"$work/$s.log" 2>&1) &
  pids+=($!)
done

doh_get() {  # server number, curl's --max-time: HTTP status, or curl's exit code as "exit N"
  local code rc=0
  code=$(inmac curl -s -o /dev/null -w '%{http_code}' --max-time "$2" --cacert "$work/ca.pem" \
    --resolve "doh$1.test:443:192.0.2.$1" -H 'accept: application/dns-message' \
    "https://doh$1.test/dns-query?dns=$(probe wire check.bench.test)") || rc=$?
  [ "$rc" = 0 ] && echo "$code" || echo "exit $rc"
}
ready="" deadline=$((SECONDS + 20))
while [ "$SECONDS" -lt "$deadline" ]; do
  if [ "$(doh_get 1 2)" = 200 ] && [ "$(doh_get 2 2)" = 200 ] &&
     inmac timeout 3 "$py" - 2>/dev/null <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)
s.sendto(bytes.fromhex("abcd01000001000000000000") + b"\x05check\x05bench\x04test\x00\x00\x01\x00\x01", ("192.0.2.3", 53))
d = s.recv(512)
sys.exit(0 if d[:2] == b"\xab\xcd" and d[3] & 0xF == 0 and d.endswith(bytes([198, 51, 100, 3])) else 1)
PY
  then ready=1; break; fi
  sleep 0.2
done
[ -n "$ready" ] || die "the DoH servers or the network's DNS did not answer within 20 s (see $work/*.log)"
# The drop must be silent: a new connection to the darkened server times out (curl's
# exit 28), rather than being refused or unreachable, while the other still answers.
darken 192.0.2.1/32
check1=$(doh_get 1 2) check2=$(doh_get 2 4)
lighten
[ "$check1" = "exit 28" ] && [ "$check2" = 200 ] ||
  die "the drop is not silent or not selective: configured server: $check1 (want exit 28), second: $check2 (want 200)"

# ---------------------------------------------------------------- the forwarders
dstamp() {
  python3 -c "
from importlib.machinery import SourceFileLoader
m = SourceFileLoader('cmp', 'bench/compare').load_module()
print(m.doh_stamp('192.0.2.$1:443', 'doh$1.test', '/dns-query'))"
}
stamp1=$(dstamp 1) stamp2=$(dstamp 2)

fakemac_root() {  # the simulated Mac: its tools at their Mac paths, Wi-Fi on en0 whose
                  # DHCP packet names the network's DNS
  local r=$1 t
  mkdir -p "$r/.fakemac" "$r/Library/LaunchDaemons" "$r/Library/Application Support"
  for t in usr/sbin/networksetup usr/sbin/ipconfig usr/sbin/scutil sbin/pfctl usr/bin/dscacheutil usr/bin/killall \
    sbin/ifconfig usr/sbin/lsof bin/ps usr/bin/plutil usr/bin/codesign bin/launchctl; do
    mkdir -p "$r/$(dirname "$t")"
    ln -s "$repo/tests/fakemac/$(basename "$t")" "$r/$t"
  done
  cat >"$r/.fakemac/network.json" <<EOF
{"services": [{"name": "Wi-Fi", "enabled": true, "dns": [], "dhcp": ["192.0.2.3"], "device": "en0",
  "address": "192.0.2.10", "router": "192.0.2.3"}]}
EOF
  echo '{"enabled": false, "anchors": {}, "tokens": 0}' >"$r/.fakemac/pf.json"
  echo '[]' >"$r/.fakemac/processes.json"
}

start_forwarder() {  # velmo | dnscrypt, run folder; sets fw, fport, fwstatus
  local d=$2 i p
  mkdir -p "$d"
  fwkind=$1
  p=$([ "$1" = velmo ] && echo $vport || echo $dport)
  for i in $(seq 100); do [ -z "$(inmac ss -Hlun "sport = :$p")" ] && break; sleep 0.1; done
  if [ -n "$(inmac ss -Hlun "sport = :$p")" ]; then fwstatus="could not start: port $p still taken"; return 0; fi
  if [ "$1" = velmo ]; then
    fakemac_root "$d/root"
    mkdir -p "$d/data"
    # one small list already on disk, its source a closed port on the Mac's loopback
    # (an empty list of lists would mean the built-in ones)
    mkdir -p "$d/data/lists"
    echo "blocked-only.example" >"$d/data/lists/adult.txt"
    : >"$d/data/lists/bypass.txt"
    cat >"$d/data/config.json" <<EOF
{"level": "open", "checkUnknown": false,
 "lists": [{"category": "adult", "url": "https://127.0.0.1:9/adult.txt"},
           {"category": "bypass", "url": "https://127.0.0.1:9/bypass.txt"}],
 "upstream": {"url": "https://doh1.test/dns-query", "bootstrap": ["192.0.2.1"]}}
EOF
    # PID 1 of the private PID namespace is a shell that passes SIGTERM on to velmo-guard.
    # exec all the way down, so that $! is unshare itself
    (exec ip netns exec "$mac" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TZ=UTC \
      ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
      VELMO_GUARD_DIR="$d/data" VELMO_GUARD_SYSTEM_ROOT="$d/root" VELMO_GUARD_CA_FILE="$work/ca.pem" \
      VELMO_GUARD_FALLBACK_URL=https://doh2.test/dns-query VELMO_GUARD_FALLBACK_BOOTSTRAP=192.0.2.2 \
      VELMO_GUARD_API_URL=https://127.0.0.1:9/functions/v1/ \
      unshare -p -f --kill-child --mount-proc /bin/bash -c \
      '"$@" & p=$!; trap "kill -TERM $p 2>/dev/null" TERM INT; while kill -0 $p 2>/dev/null; do wait $p; done' \
      pid1 "$vbin" run -listen "127.0.0.1:$vport" </dev/null >"$d/log" 2>&1) &
    fw=$! fport=$vport
  else
    cat >"$d/dnscrypt-proxy.toml" <<EOF
listen_addresses = ['127.0.0.1:$dport']
server_names = ['doh1', 'doh2']
bootstrap_resolvers = ['192.0.2.3:53']
netprobe_timeout = -1
use_syslog = false

[static]
  [static.'doh1']
  stamp = '$stamp1'
  [static.'doh2']
  stamp = '$stamp2'
EOF
    (cd "$d" && SSL_CERT_FILE=$work/ca.pem exec ip netns exec "$mac" "$dc" -config "$d/dnscrypt-proxy.toml" \
       </dev/null >"$d/log" 2>&1) &
    fw=$! fport=$dport
  fi
  for i in $(seq 300); do   # its UDP port open, within 30 s
    kill -0 "$fw" 2>/dev/null || { fwstatus="exited before its port was open"; return 0; }
    [ -n "$(inmac ss -Hlun "sport = :$fport")" ] && { fwstatus=ok; return 0; }
    sleep 0.1
  done
  fwstatus="port $fport not open within 30 s"
}

declare -A result      # "<row>|<forwarder>" -> JSON figures, or an error text
run_row() {  # row number, velmo | dnscrypt
  local row=$1 kind=$2 d="$work/row$1-$2" tdrop tlift pl ev name=dnscrypt-proxy
  local analyses=(- silent arrive alldark)
  [ "$kind" = velmo ] && name="velmo-guard"
  lighten
  [ "$row" = 2 ] && darken 192.0.2.1/32
  start_forwarder "$kind" "$d"
  if [ "$fwstatus" != ok ]; then
    result["$row|$kind"]="error: $name $fwstatus (see ${d#$repo/}/log)"; stop_forwarder; lighten; return 0
  fi
  if [ "$row" != 2 ] && ! first_answer "$fport"; then
    result["$row|$kind"]="error: $name gave no NOERROR answer within 30 s of opening its port"
    stop_forwarder; return 0
  fi
  case $row in
    1) pl=$((lead + settle + window)) ;;
    2) pl=$window ;;
    3) pl=$((lead + dark + 15)) ;;
  esac
  (exec ip netns exec "$mac" "$py" "$work/probe.py" load "$fport" "$rate" "$pl" "$qtimeout" "$d/queries.txt") &
  local lp=$!
  pids+=("$lp")
  case $row in
    1) pause "$lead"; darken 192.0.2.1/32; tdrop=$EPOCHREALTIME
       ev="{\"drop\": $tdrop, \"settle\": $settle, \"window\": $window}" ;;
    2) ev="{\"window\": $window}" ;;
    3) pause "$lead"; darken 192.0.2.0/24; tdrop=$EPOCHREALTIME
       pause "$dark"; tlift=$EPOCHREALTIME; lighten
       ev="{\"drop\": $tdrop, \"lift\": $tlift, \"timeout\": $qtimeout}" ;;
  esac
  # the load ends by itself within its length plus the query timeout; bounded all the same
  local i
  for i in $(seq $(( (pl + qtimeout + 30) * 10 ))); do kill -0 "$lp" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$lp" 2>/dev/null || true
  wait "$lp" 2>/dev/null || true
  local alive=""
  kill -0 "$fw" 2>/dev/null && alive=1
  stop_forwarder
  lighten
  if [ ! -s "$d/queries.txt" ]; then
    result["$row|$kind"]="error: the load gave no records"; return 0
  fi
  result["$row|$kind"]=$(probe row "${analyses[$row]}" "$d/queries.txt" "$ev")
  [ -n "$alive" ] || result["$row|$kind"]="${result["$row|$kind"]%\}}, \"exited\": true}"
  return 0
}

rowname() {
  case $1 in
    1) echo "configured DoH silently dropped, fallback fine" ;;
    2) echo "arriving on such a network" ;;
    3) echo "every DoH server silent" ;;
  esac
}
line() {  # one table line of a row's result, text or markdown (third argument "md")
  "$py" - "$1" "$2" "${result["$1|$2"]}" "$(rowname "$1")" "${3:-text}" <<'PY'
import json, sys
row, kind, res, rname, form = sys.argv[1:]
name = "velmo-guard" if kind == "velmo" else "dnscrypt-proxy"
def ms(v):
    return "lost" if v is None else ("%.0f" % (v * 1000) if v >= 0.0995 else "%.1f" % (v * 1000))
def msu(v):
    return ms(v) + ("" if v is None else " ms")
def pc(v):
    return "–" if v is None else "%.1f" % v
if res.startswith("error: "):
    cells = ["–"] * 6 + [res[7:]]
else:
    r = json.loads(res)
    note = []
    if row == "1":
        note.append("before the drop: median %s, %d of %d NOERROR" % (
            msu(r["before"].get("median")), round(r["before"].get("noerror", 0) * r["before"]["sent"] / 100),
            r["before"]["sent"]))
        st = r["settling"]
        if st["sent"]:
            note.append("in the %g s after it: %d of %d NOERROR, median %s, p99 %s" % (
                r["settle"], round(st["noerror"] * st["sent"] / 100), st["sent"], msu(st["median"]), msu(st["p99"])))
        if r.get("late"):
            note.append("%d answers from the dropped server in the window" % r["late"])
    if row == "3":
        note.append("first NOERROR %.2f s after the drop" % r["first"] if r["first"] is not None else
                    "no NOERROR answer while dark (figures: the whole dark period)")
        note.append("back to DoH %s after the lift" % ("%.2f s" % r["back"] if r["back"] is not None else "never"))
        d = r["dark_figures"]
        note.append("whole dark period: %s %% NOERROR of %d" % (pc(d.get("noerror")), d["sent"]))
        a = r["after_lift"]
        note.append("after the lift: %s %% NOERROR of %d" % (pc(a.get("noerror")), a["sent"]))
    if r.get("exited"):
        note.append("the forwarder had exited by the end")
    if r.get("sent"):
        cells = [str(r["sent"]), pc(r["noerror"]), pc(r["servfail"]), pc(r["noreply"]), ms(r["median"]), ms(r["p99"]),
                 "answers: " + r["by"] + ("; " if note else "") + "; ".join(note)]
    else:
        cells = ["0", "–", "–", "–", "–", "–", "no query in the window; " + "; ".join(note)]
if form == "md":
    print("| " + " | ".join([rname, name] + cells) + " |")
else:
    print("%-47s %-15s %5s %9s %8s %8s %8s %8s  %s" % tuple([rname, name] + cells))
PY
}

uptime_before=$(uptime)
vversion=$("$vbin" version 2>/dev/null | head -1 || true)
vversion="$vversion, built $(date -u -r "$velmo" '+%Y-%m-%d %H:%M UTC')"
grep -q __asan_init "$vbin" && vversion="$vversion, AddressSanitizer build: slow"
dversion=$("$dc" -version 2>/dev/null || true)
uversion=$(unbound -V 2>/dev/null | sed -n 's/^Version //p' | head -1 || true)
t_begin=$SECONDS
printf '%-47s %-15s %5s %9s %8s %8s %8s %8s  %s\n' row forwarder sent "NOERROR%" "SERVFAIL%" "noreply%" "median" "p99" "(ms; answers by server; notes)"
for row in 1 2 3; do
  for kind in velmo dnscrypt; do
    run_row "$row" "$kind"
    line "$row" "$kind"
  done
done
uptime_after=$(uptime)

stamp=$(date +%Y%m%d-%H%M)
mkdir -p bench/results
md=bench/results/doh-dark-$stamp.md
{
  echo "# Forwarding while DoH servers go dark: velmo-guard and dnscrypt-proxy ($(date '+%Y-%m-%d %H:%M'))"
  echo
  echo "- Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); kernel $(uname -r)"
  echo "- Load (uptime) before: \`$uptime_before\`"
  echo "- Load (uptime) after: \`$uptime_after\`"
  echo "- Other work was running on this machine: figures are noisy."
  echo "- Binaries: velmo-guard \`${velmo#$repo/}\` ($vversion); dnscrypt-proxy \`${dc#$repo/}\` ($dversion); unbound $uversion."
  echo "- Two network namespaces joined by a veth pair: the Mac (192.0.2.10, the forwarder on 127.0.0.1) and the"
  echo "  network: unbound DoH servers on 192.0.2.1:443 (the configured one; answers 198.51.100.1, \"doh1\") and"
  echo "  192.0.2.2:443 (answers 198.51.100.2, \"doh2\"), unbound as the network's own DNS on 192.0.2.3:53 (answers"
  echo "  198.51.100.3, \"network\"). velmo-guard: upstream https://doh1.test/dns-query (bootstrap 192.0.2.1), fallback"
  echo "  https://doh2.test/dns-query (192.0.2.2), on a simulated Mac whose Wi-Fi (en0) got 192.0.2.3 from DHCP, in a"
  echo "  private PID namespace. dnscrypt-proxy: both servers as static stamps in \`server_names\`, otherwise its defaults"
  echo "  (but for the start-up network probe, off); it has no path to the network's own DNS."
  echo "- Load: one UDP query every $(python3 -c "print('%g' % (1000 / $rate))") ms ($rate/s), each for a new name (no cache answers);"
  echo "  an answer more than $qtimeout s after its query counts as none. Each row starts the forwarder afresh."
  echo "- Going dark: the network drops the Mac's packets to port 443 (TCP and UDP) of the server without a word"
  echo "  (a blackhole policy-routing rule on input in the network's namespace; no ICMP, nothing seen on the Mac)."
  echo "- Rows: (1) $lead s of normal answers, then the configured server goes dark; figures of the queries sent from"
  echo "  $settle s after the drop on, for $window s. (2) The configured server is dark before the forwarder starts;"
  echo "  figures of the queries of the first $window s from the moment its port is open. (3) $lead s of normal"
  echo "  answers, then both DoH servers go dark for $dark s; the time from the drop to the first NOERROR answer (received"
  echo "  while dark) to a query sent after it; figures of the queries sent from that answer until $qtimeout s before the"
  echo "  lift (so that each one's fate was settled while dark); then the time from the lift to the first answer from a"
  echo "  DoH server, and the figures of the 15 s after the lift."
  echo "- NOERROR/SERVFAIL/no reply: % of the queries sent in the row's window. Median and p99: time to a NOERROR"
  echo "  answer, over every query sent in the window; one without a NOERROR answer counts as never answered"
  echo "  (\"lost\" when the percentile falls among those). Answers: NOERROR answers by the server that gave them."
  echo "- The whole pass took $((SECONDS - t_begin)) s."
  echo
  echo "| row | forwarder | sent | NOERROR % | SERVFAIL % | no reply % | median (ms) | p99 (ms) | answers; notes |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for row in 1 2 3; do for kind in velmo dnscrypt; do line "$row" "$kind" md; done; done
  echo
  if [[ ${result["3|dnscrypt"]} == *'"first": null'* ]]; then
    echo "dnscrypt-proxy sends queries only to its configured DoH servers: with every one of them dark it has no"
    echo "server to answer from (the network's own DNS is not among them), so it answered nothing until the lift."
    echo
  fi
  echo "Per-query records (send time, answer time, rcode, address): \`build/doh_dark/row*/queries.txt\` (replaced by the next run)."
} >"$md"
echo
echo "report: $md"
