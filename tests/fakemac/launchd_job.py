#!/usr/bin/python3
"""The supervisor of one launchd job of the simulated Mac, started by the fake
launchctl: runs the job's ProgramArguments, starts them again when they end
(KeepAlive) no sooner than ThrottleInterval seconds after the previous start,
records the job's state, process ID and last exit in launchd.json, and on
SIGTERM (bootout) ends the job: SIGTERM, then SIGKILL after the exit timeout
(the property list's ExitTimeOut, else 5 seconds, stricter than launchd's 20).
SIGUSR1 starts a job that is not running (kickstart), SIGUSR2 ends and
restarts it (kickstart -k). Once the job has ended after a bootout, the
supervisor forgets it in launchd.json and exits.

The program starts as launchd starts a daemon: with only the property list's
EnvironmentVariables, launchd's PATH and this simulated Mac's root (the one
thing the simulation adds, standing in for the Mac's own "/"), in the working
folder "/", with umask 022 and a soft limit of 256 open files.

Usage: launchd_job.py <root> <target>"""
import os
import resource
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import fakemac  # noqa: E402

EXIT_TIMEOUT = 5
TICK = 0.05
LAUNCHD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
SOFT_OPEN_FILES = 256


def job_environment(root, job):
    env = dict(job.get("environment") or {})
    env["PATH"] = LAUNCHD_PATH
    env["VELMO_GUARD_SYSTEM_ROOT"] = root
    return env


def as_launchd_starts():
    """In the child before exec: launchd's umask and open-file limit."""
    os.umask(0o022)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    soft = SOFT_OPEN_FILES if hard == resource.RLIM_INFINITY else min(SOFT_OPEN_FILES, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Flags:
    stop = False
    kick = False
    restart = False


def main():
    root, target = sys.argv[1], sys.argv[2]
    os.environ["VELMO_GUARD_SYSTEM_ROOT"] = root
    mac = fakemac.Mac("/bin/launchctl")
    me = os.getpid()

    def on_term(*_):
        Flags.stop = True

    def on_kick(*_):
        Flags.kick = True

    def on_restart(*_):
        Flags.restart = True

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    signal.signal(signal.SIGUSR1, on_kick)
    signal.signal(signal.SIGUSR2, on_restart)
    # launchctl started us with these blocked; one that came meanwhile is
    # delivered now, to the handlers.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2})

    def update(**fields):
        """Writes fields of our job; False once the job is no longer ours."""
        with mac.locked():
            st = mac.load("launchd.json") or {}
            job = st.get("jobs", {}).get(target)
            if job is None or job.get("supervisor") != me:
                return None
            job.update(fields)
            mac.save("launchd.json", st)
            return dict(job)

    # Wait until launchctl has registered us.
    job = None
    for _ in range(200):
        job = update()
        if job or Flags.stop:
            break
        time.sleep(TICK)
    if job is None:
        return 0

    args = job["arguments"]
    throttle = max(0, int(job.get("throttle", 10)))
    keep_alive = job.get("keepAlive", False)
    want_run = job.get("runAtLoad", False)
    last_start = 0.0
    runs = 0
    child = None

    while not Flags.stop:
        if child is None:
            if not (want_run or Flags.kick or Flags.restart):
                time.sleep(TICK)
                continue
            Flags.kick = Flags.restart = False
            if time.time() < last_start + throttle:
                update(state="spawn scheduled", pid=0)
                while time.time() < last_start + throttle and not Flags.stop:
                    time.sleep(TICK)
                if Flags.stop:
                    break
            try:
                child = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, close_fds=True,
                                         env=job_environment(root, job), cwd="/", preexec_fn=as_launchd_starts)
            except OSError as e:
                sys.stderr.write("launchd: can't start %s: %s\n" % (args[0], e))
                child = None
                last_start = time.time()
                update(state="not running", pid=0, lastExit=78)  # EX_CONFIG, as launchd reports a bad program
                want_run = keep_alive
                continue
            last_start = time.time()
            runs += 1
            want_run = False
            if update(state="running", pid=child.pid, runs=runs, started=last_start) is None:
                Flags.stop = True
            continue

        if Flags.restart:
            Flags.restart = False
            want_run = True
            child.kill()
        rc = child.poll()
        if rc is None:
            time.sleep(TICK)
            continue
        child = None
        if rc < 0:
            update(state="not running", pid=0, lastSignal=-rc)
        else:
            update(state="not running", pid=0, lastExit=rc, lastSignal=None)
        want_run = want_run or keep_alive

    if child is not None and child.poll() is None:
        child.terminate()
        try:
            child.wait(job.get("exitTimeout") or EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    # The job is gone: launchd no longer knows it.
    with mac.locked():
        st = mac.load("launchd.json") or {}
        jobs = st.get("jobs", {})
        if jobs.get(target, {}).get("supervisor") == me:
            jobs.pop(target)
            mac.save("launchd.json", st)
    return 0


if __name__ == "__main__":
    sys.exit(main())
