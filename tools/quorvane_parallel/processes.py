"""The processes of this machine as the driver reads them (from /proc, or from ps where there is
none) and ends them: the one place that reads /proc.

GNU parallel runs each job in a process group of its own, a child of GNU parallel's, and gives
it PARALLEL_SEQ (its sequence number), PARALLEL_SSHLOGIN and PARALLEL_HOSTGROUPS (its machine) in
its environment; that is how the jobs that run now are known before GNU parallel tells of their
end.
"""

import os
import signal
import subprocess


def processes():
    """Every process of this machine as (pid, process group, session), read from /proc, or from
    ps where there is none."""
    found = []
    try:
        names = os.listdir("/proc")
    except OSError:
        names = None
    if names is None:
        listing = subprocess.run(["ps", "-A", "-o", "pid=", "-o", "pgid=", "-o", "sess="],
                                 stdin=subprocess.DEVNULL, capture_output=True).stdout
        return [tuple(int(f) for f in line.split()) for line in listing.splitlines()
                if len(line.split()) == 3]
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        found.append((int(name), int(fields[2]), int(fields[3])))
    return found


def children(pid):
    """The children of process PID, as Linux tells them, or None where it does not."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except (OSError, ValueError):
        return None


def process_group(pid):
    """The process group of PID, or None where it has gone."""
    try:
        return os.getpgid(pid)
    except OSError:
        return None


def process_alive(pid):
    """Whether a process PID exists."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def job_leaders(watcher):
    """The processes that lead GNU parallel's jobs under the watcher WATCHER: the grandchildren
    of the watcher (GNU parallel's children) in process groups of their own; read from the
    children that Linux lists, or else from every process of the watcher's session."""
    found = []
    for child in children(watcher) or []:
        found += children(child) or []
    if not found and children(watcher) is None:
        return [pid for pid, group, session in processes()
                if session == watcher and group == pid and pid != watcher]
    return [pid for pid in found if process_group(pid) == pid]


class Job:
    """A job of GNU parallel's that runs now: its sequence number, the process group that carries
    it here, its machine's host groups and login as GNU parallel gave them to it here, and when
    the driver first saw it (monotonic seconds)."""

    def __init__(self, seq, group, hostgroups, seen, login=None):
        self.seq = seq
        self.group = group
        self.hostgroups = hostgroups
        self.seen = seen
        self.login = login


def read_job(pid, now):
    """The Job that the process PID leads, from its environment, seen at NOW; None where it is
    no job of GNU parallel's (a process it forks to count what it may start) or has gone."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            entries = environ.read().split(b"\0")
    except OSError:
        return None
    values = dict(entry.split(b"=", 1) for entry in entries if b"=" in entry)
    try:
        seq = int(values[b"PARALLEL_SEQ"])
    except (KeyError, ValueError):
        return None

    def text(name):
        return values.get(name, b"").decode(errors="replace")

    return Job(seq, pid, text(b"PARALLEL_HOSTGROUPS"), now, text(b"PARALLEL_SSHLOGIN") or None)


def session_jobs(sessions, now=0.0):
    """The Jobs that lead process groups in the SESSIONS (session ids), by (session, sequence
    number); GNU parallel's own groups, which lead the sessions, aside."""
    found = {}
    for pid, group, session in processes():
        if session in sessions and group == pid and group != session:
            job = read_job(pid, now)
            if job is not None:
                found[(session, job.seq)] = job
    return found


def signal_groups(groups, number):
    """Sends signal NUMBER to each process group of GROUPS that still exists."""
    for group in groups:
        try:
            os.killpg(group, number)
        except OSError:
            pass


def kill_sessions(sessions):
    """Kills every process of the SESSIONS (session ids): every process group in them."""
    if sessions:
        groups = {group for _, group, sid in processes() if sid in sessions} | set(sessions)
        signal_groups(groups, signal.SIGKILL)


def wait_or_kill(process, seconds):
    """Waits SECONDS for PROCESS, which leads a session of its own, to end, then kills its
    process group and waits for it."""
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        signal_groups([process.pid], signal.SIGKILL)
        process.wait()


def ignored_at_start(number):
    """Whether signal NUMBER was ignored when the driver started: as Python tells it, or where
    it does not (PyPy says every signal has its default action), as Linux tells it. PyPy sets
    its own SIGINT handler before any of this runs, so under PyPy an ignored SIGINT is not
    known (SIGHUP and SIGTERM are)."""
    if signal.getsignal(number) == signal.SIG_IGN:
        return True
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) >> (number - 1) & 1)
    except (OSError, ValueError, IndexError):
        pass
    return False
