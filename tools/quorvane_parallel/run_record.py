"""The record of a run, with its formats, and its lock.

The record (record.json) holds the interval, its slices as cut, the last invocation's jobs and
machines, the share of slices checked twice and the seed of their choice, and the machines found
wrong, with a checksum of its own (durable.signed). Versions before this record format (4)
checked pairs with divisor sums taken modulo 2^32: they called true pairs whose partner lies
beyond 4294967295 wrong, and let through false ones that hold only modulo 2^32. So a folder of
an older format is checked again as it is read: a verdict that a machine reported a wrong
result, where the pair holds, is dropped (the machine and its finished slices are trusted
again); and every pair kept in its journal is checked again, a slice whose pair does not hold
running again and its machine found wrong.

The lock is locked while a driver, or anything it started, uses the folder; its file names the
driver's pid, its host and, inside a Slurm job, the job.
"""

import collections
import errno
import fcntl
import os
import re

from . import amicable
from .constants import HERE, LIMIT
from .failures import UsageError
from .messages import slice_name
from .processes import process_alive

FORMAT = 4
# A record of format 3 is one whose pairs and verdicts were checked with wrapping divisor sums.
WRAPPED_FORMAT = 3
# A record of format 2 has no check and no machines found wrong; its journal, entries that name
# no machine.
UNNAMED_FORMAT = 2
LEGACY_FORMAT = 1
# A verdict of an older version's that blamed a divisor sum, which a wrapping sum may have made.
# The lock file of a run folder.
LOCK = "lock"
SUM_VERDICT = re.compile(r"it reported a wrong result for (slice [0-9]+ of [0-9]+ \[([0-9]+), "
                         r"([0-9]+)\]): \(([0-9]+), ([0-9]+)\): the divisor sum of [0-9]+ is "
                         r"[0-9]+")


def new_record(first, end, slices, jobs, sshlogin, sshloginfile, check=None):
    """The record of a run of [FIRST, END] cut into SLICES, with the invocation's JOBS (None for
    the default) and machines (the -S lists SSHLOGIN, the files SSHLOGINFILE), CHECK as
    (share, seed) of the slices checked twice or None, and no machine found wrong."""
    record = {"format": FORMAT, "first": first, "end": end, "slices": slices, "jobs": jobs,
              "sshlogin": list(sshlogin), "sshloginfile": list(sshloginfile), "wrong": {}}
    if check is not None:
        record["check"] = {"share": check[0], "seed": check[1]}
    return record


def valid_record(record):
    """Whether RECORD holds an interval, slices that tile it, and jobs and machines."""
    try:
        first, end, slices = record["first"], record["end"], record["slices"]
        if not (0 <= first < end <= LIMIT and slices and slices[0][0] == first
                and slices[-1][1] == end):
            return False
        if any(a >= b for a, b in slices) or \
                any(b + 1 != c for (_, b), (c, _) in zip(slices, slices[1:])):
            return False
        jobs = record["jobs"]
        check = record.get("check")
        if check is not None and not (isinstance(check["seed"], int) and
                                      isinstance(check["share"], (int, float)) and
                                      0 <= check["share"] <= 1):
            return False
        wrong = record.get("wrong", {})
        return (jobs is None or isinstance(jobs, int) and jobs > 0) and \
            all(isinstance(s, str) for s in record["sshlogin"] + record["sshloginfile"]) and \
            all(isinstance(k, str) and isinstance(v, str) for k, v in wrong.items())
    except (KeyError, TypeError, ValueError, AttributeError):
        return False


def verdicts_that_stand(record):
    """The verdicts of RECORD's machines found wrong that stand, by login, and a message for
    each one dropped: a verdict that blamed the divisor sum of a pair that holds."""
    kept, cleared = {}, []
    for login, why in record.get("wrong", {}).items():
        found = SUM_VERDICT.fullmatch(why)
        if found is not None:
            name, first, end, n, x = found.groups()
            if amicable.wrong_pair(b"  %s  %s\n" % (n.encode(), x.encode()), int(first),
                                   int(end)) is None:
                cleared.append(f"{login} is cleared: the pair ({n}, {x}) that it reported for "
                               f"{name} holds (the check of versions before 1.3.1 took divisor "
                               "sums modulo 2^32); its finished slices stand, and it runs "
                               "slices again")
                continue
        kept[login] = why
    return kept, cleared


def check_again(state, reread=None):
    """Checks every pair that STATE, read from a folder of an older format, keeps: a slice
    whose pairs do not hold is left out of it to run again, and the machines that gave it are
    found wrong in its record; REREAD(logins found wrong) gives (done, who) of the journal read
    again, which leaves out their slices that no second try agreed with too. Notes in STATE
    what it did."""
    state.older = True
    false = {}
    for number, found in sorted(state.done.items()):
        wrong = amicable.wrong_pair(found, *state.record["slices"][number - 1])
        if wrong is not None:
            false[number] = wrong
    found_wrong = False
    for number, wrong in false.items():
        machines = [login for login in state.who.get(number, (None, None))
                    if login not in (None, HERE)]
        name = slice_name(state.record, number)
        for login in machines:
            state.record["wrong"][login] = f"it reported a wrong result for {name}: {wrong}"
            found_wrong = True
        said = f"{name} runs again: its kept result does not hold: {wrong}"
        if machines:
            said += (f"; so do the slices of {' and '.join(machines)} that no second try agreed "
                     "with")
        state.mended.append(said)
    if found_wrong and reread is not None:
        state.done, state.who = reread(state.record["wrong"])
    for number in false:
        state.done.pop(number, None)
        state.who.pop(number, None)
    state.dropped = sorted(false)


# Who a run folder's lock file says holds it: the driver's pid, its host and its Slurm job,
# each None where not told.
Holder = collections.namedtuple("Holder", "pid host job", defaults=(None, None, None))


def holder_running(path):
    """Whether the lock of the run folder PATH is held now, whether by the driver that took it
    (else by the searches it started, still ending), and the Holder its file names (None where
    the lock is free). A driver on another host (a file system shared with a Slurm job's node)
    cannot be looked for: a lock held from there is taken as its driver's."""
    try:
        with open(path / LOCK, "rb") as handle:
            try:
                fcntl.flock(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = lock_holder(handle.read(300))
                if holder.host is not None and holder.host != os.uname().nodename:
                    return True, True, holder
                return True, holder.pid is not None and process_alive(holder.pid), holder
            return False, False, None
    except OSError:
        return False, False, None


def holder_said(holder):
    """Who holds a run folder's lock whose file names HOLDER, in words: the driver, with its
    Slurm job where it runs in one, or on this host where it has ended, the searches it
    started."""
    if holder.pid is None:
        return "another quorvane-parallel"
    here = os.uname().nodename
    where = f"pid {holder.pid} on {holder.host or here}"
    if (holder.host is None or holder.host == here) and not process_alive(holder.pid):
        return f"the searches of a quorvane-parallel that has ended ({where}): they end in a moment"
    job = f" in Slurm job {holder.job}" if holder.job is not None else ""
    return f"another quorvane-parallel ({where}{job})"


def lock_holder(data):
    """The Holder that the lock file's DATA names: "PID HOST JOB\n" for a driver in a Slurm
    job, "PID HOST\n" for one outside, or "PID\n" as drivers before 1.3.0 wrote it; an empty
    Holder for anything else."""
    match = re.fullmatch(rb"([0-9]+)(?: ([^\s]+)(?: ([0-9_.]+))?)?\n?", data)
    if match is None:
        return Holder()
    host = match.group(2).decode(errors="replace") if match.group(2) else None
    job = match.group(3).decode() if match.group(3) else None
    return Holder(int(match.group(1)), host, job)


def open_lock(path):
    """The lock file PATH opened for locking: for writing where it can be (made where missing),
    else for reading, as on a read-only mount; raises UsageError where it cannot be opened."""
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as error:
        if error.errno not in (errno.EROFS, errno.EACCES, errno.EPERM):
            raise UsageError(f"cannot use {path.parent}: {error.strerror}") from None
    try:
        return os.open(path, os.O_RDONLY)
    except OSError as error:
        raise UsageError(f"cannot use {path.parent}: {error.strerror}") from None
