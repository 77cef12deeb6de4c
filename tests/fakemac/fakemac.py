"""Shared core of the simulated Mac's command-line tools.

Every fake tool is a small script beside this module that calls `main` with
its Mac path and a handler. The Mac's state lives in JSON files under
<root>/.fakemac/ (see README.md); the root is the directory the tool was
installed under (the tool's own path minus its Mac path), or
VELMO_GUARD_SYSTEM_ROOT when the tool is run from elsewhere.
"""

import contextlib
import errno
import fcntl
import hashlib
import json
import mmap
import os
import signal
import sys
import time

STATE_DIR = ".fakemac"

# The state a fresh simulated Mac starts with (FakeMac in the tests writes its
# own; these serve a root that nobody set up).
DEFAULTS = {
    "network.json": {
        "services": [
            {"name": "Wi-Fi", "enabled": True, "device": "en0", "dns": [], "dhcp": ["192.168.1.1"]},
        ]
    },
    "pf.json": {"enabled": False, "anchors": {}, "tokens": 0},
    "processes.json": [
        {"pid": 1, "user": "root", "comm": "/sbin/launchd", "command": "/sbin/launchd", "keepAlive": True},
        {"pid": 118, "user": "_mdnsresponder", "comm": "/usr/sbin/mDNSResponder",
         "command": "/usr/sbin/mDNSResponder", "keepAlive": True},
        {"pid": 131, "user": "root", "comm": "/usr/sbin/cfprefsd", "command": "/usr/sbin/cfprefsd daemon",
         "keepAlive": True},
    ],
    "interfaces.json": {"lo0": ["127.0.0.1", "::1"]},
    "faults.json": {},
}


# ---- the simulated Mac's programs and their code signatures ----

# A signed program ends with this line and a JSON object: "identifier",
# "team" ("" for none), "authorities" (the certificate chain, leaf first;
# empty for an ad-hoc signature), "adhoc" and "digest" (the SHA-256 of every
# byte before the line). As on the Mac the signature lies in the file, so a
# copy or a rename keeps it. Written by MacApps::sign (tests/support).
SIGNATURE_MARK = b"\n#%fake-code-signature% "

# The longest executable path the Mac's kernel names (MAXPATHLEN, its NUL
# included): a longer one, like a deleted executable's, is not given.
MAX_KERNEL_PATH = 1024


def signature(data):
    """(the signed code, the signature dict) or (data, None) for a program
    that is not signed."""
    at = data.rfind(SIGNATURE_MARK)
    if at < 0:
        return data, None
    line = data[at + len(SIGNATURE_MARK):].rstrip(b"\n")
    try:
        sig = json.loads(line.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return data, None
    if not isinstance(sig, dict):
        return data, None
    return data[:at], sig


def cdhash(sig):
    """The code directory hash (40 hex digits): as on the Mac it covers the
    signing identifier, the team, the ad-hoc flag and the hashes of the code,
    not the certificates, so a copy has its original's and any re-signing a
    new one."""
    cd = json.dumps([sig.get("identifier", ""), sig.get("team", "") or "", bool(sig.get("adhoc")),
                     sig.get("digest", "")])
    return hashlib.sha256(cd.encode("utf-8")).hexdigest()[:40]


def file_signature(f, check=True):
    """(the signature dict or None, whether the code matches it, the code's
    size) of an open program, read in place: a large program is not copied.
    Without `check` the code is not hashed (and counts as matching)."""
    size = os.fstat(f.fileno()).st_size
    if size == 0:
        return None, False, 0
    with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        at = m.rfind(SIGNATURE_MARK, max(0, size - (64 << 10)))
        if at < 0:
            return None, False, size
        _, sig = signature(m[at:])
        if sig is None:
            return None, False, size
        if not check:
            return sig, True, at
        view = memoryview(m)
        try:
            intact = hashlib.sha256(view[:at]).hexdigest() == sig.get("digest")
        finally:
            view.release()
        return sig, intact, at


def process_exe(pid):
    """(the executable's path as the kernel holds it, whether it was deleted)
    for a process of this machine, or None when it has ended. Linux will not
    name a path past PATH_MAX through /proc/PID/exe; the process's mappings
    name it all the same (the line of the executable's inode)."""
    try:
        exe = os.readlink("/proc/%s/exe" % pid)
    except OSError as e:
        if e.errno != errno.ENAMETOOLONG:
            return None
        exe = None
        try:
            ino = os.stat("/proc/%s/exe" % pid).st_ino
            with open("/proc/%s/maps" % pid, "rb") as f:
                for line in f:
                    fields = line.rstrip(b"\n").split(None, 5)
                    if len(fields) == 6 and fields[4] == str(ino).encode():
                        exe = fields[5].decode("utf-8", "surrogateescape")
                        break
        except OSError:
            return None
        if exe is None:
            return None
    deleted = exe.endswith(" (deleted)")
    if deleted:
        exe = exe[: -len(" (deleted)")]
    return exe, deleted


def mac_path_of(root, path):
    """The Mac path of a path of this machine under root, else None."""
    base = os.path.realpath(root)
    return path[len(base):] if path.startswith(base + "/") else None


def out(text):
    """Writes to standard output at once, so that the order with standard
    error is kept when both go to the same pipe."""
    sys.stdout.write(text)
    sys.stdout.flush()


def err(text):
    sys.stderr.write(text)
    sys.stderr.flush()


class Mac:
    def __init__(self, mac_path):
        me = os.path.abspath(sys.argv[0])
        if me.endswith(mac_path) and len(me) > len(mac_path):
            self.root = me[: -len(mac_path)]
        else:
            self.root = os.environ.get("VELMO_GUARD_SYSTEM_ROOT", "")
        if not self.root:
            err("fakemac: no simulated Mac root for %s\n" % mac_path)
            sys.exit(70)
        self.dir = os.path.join(self.root, STATE_DIR)
        os.makedirs(self.dir, exist_ok=True)

    @contextlib.contextmanager
    def locked(self):
        """Holds the state lock: two tools run at once (two enforcement passes)
        must not lose each other's changes."""
        with open(os.path.join(self.dir, "lock"), "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(f, fcntl.LOCK_UN)

    def load(self, name):
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return json.loads(json.dumps(DEFAULTS.get(name)))

    def save(self, name, value):
        path = os.path.join(self.dir, name)
        tmp = path + ".tmp.%d" % os.getpid()
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=1)
        os.replace(tmp, path)

    def log_call(self, mac_path, argv, stdin):
        entry = {"tool": mac_path, "argv": argv}
        if stdin is not None:
            entry["stdin"] = stdin
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with open(os.path.join(self.dir, "calls.jsonl"), "a", encoding="utf-8") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(line)

    def take_fault(self, mac_path, argv):
        """The first fault set for this tool whose argument prefix matches (and,
        for a fault with a `caller`, whose calling program has that word among
        its arguments); a fault with a count is used up after that many calls."""
        with self.locked():
            faults = self.load("faults.json")
            for i, fault in enumerate(faults.get(mac_path, [])):
                prefix = fault.get("args", [])
                if argv[: len(prefix)] != prefix:
                    continue
                if fault.get("caller") and fault["caller"] not in caller_args():
                    continue
                times = fault.get("times", -1)
                if times > 0:
                    fault["times"] = times - 1
                    if fault["times"] == 0:
                        faults[mac_path].pop(i)
                    self.save("faults.json", faults)
                return fault
        return None


def caller_args():
    """The arguments of the program that ran this tool."""
    try:
        with open("/proc/%d/cmdline" % os.getppid(), "rb") as f:
            return [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def apply_fault(fault, run_tool):
    """Plays a fault. `kill` is not the tool's fault but its caller's end: the
    tool does its work, then the program that ran it is killed (SIGKILL) before
    it sees the result, as when the command line dies at that step. `slow`
    waits `seconds` before the tool does its work as usual."""
    mode = fault.get("mode", "fail")
    output = fault.get("output", "")
    status = fault.get("status", 1)
    if mode == "slow":
        # A slow Mac: the call takes this long, then does its work as usual.
        time.sleep(float(fault.get("seconds", 0)))
        sys.exit(run_tool() or 0)
    if mode == "kill":
        status = run_tool()
        os.kill(os.getppid(), signal.SIGKILL)
        sys.exit(status or 0)
    if mode == "hang":
        out(output)
        while True:
            time.sleep(3600)
    if mode == "garbage":
        # Not UTF-8, with NULs and stray control bytes.
        sys.stdout.buffer.write(bytes([0xFF, 0xFE, 0x00, 0xC3, 0x28, 0x1B, 0x5B, 0x80, 0x0A]) * 64)
        sys.stdout.flush()
    elif mode == "huge":
        unit = (output or "x" * 79 + "\n").encode("utf-8", "surrogateescape")
        size = fault.get("bytes", 4 << 20)
        chunk = unit * max(1, 65536 // len(unit))
        written = 0
        while written < size:
            part = chunk[: size - written]
            sys.stdout.buffer.write(part)
            written += len(part)
        sys.stdout.flush()
    else:
        out(output)
    sys.exit(status)


def main(mac_path, handler, reads_stdin=lambda argv: False):
    """Runs one fake tool: logs the call with its exact arguments (and its
    standard input when the tool reads it), plays a fault when one is set,
    otherwise hands over to the tool's handler, whose result is the exit status."""
    mac = Mac(mac_path)
    argv = sys.argv[1:]
    stdin = None
    if reads_stdin(argv):
        stdin = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
    mac.log_call(mac_path, argv, stdin)
    fault = mac.take_fault(mac_path, argv)
    if fault is not None:
        apply_fault(fault, lambda: handler(mac, argv, stdin))
    sys.exit(handler(mac, argv, stdin) or 0)
