"""The tries in flight and what they tell of the machines: when and where each try started, the
pace of each machine, the tries that run far longer than their slice should (raced by a second
try elsewhere), and the failures that count against a machine or against a slice.

GNU parallel tells of a try only when it ends (it groups each job's output and logs it then), so
the tries that run now are read from the processes that carry them here (gnu_parallel.jobs):
each job's process group, its sequence number and its machine's host groups.
"""

from . import slices
from .command_line import seconds_setting

# A try is raced once it has run this long, or RACE_FACTOR times its slice's expected time at
# its machine's pace, whichever is longer; for tests, QUORVANE_PARALLEL_RACE_SECONDS sets the
# first.
RACE_SECONDS = 60.0
RACE_FACTOR = 4.0
RACE_SECONDS_VARIABLE = "QUORVANE_PARALLEL_RACE_SECONDS"
# A slice handed out that has not started for this long, while slots are free, is handed out
# again without steering: the machines it was steered to may have gone.
UNSTARTED_SECONDS = 60.0
# Failures in a row of a machine's program (not of its link), each of a slice that failed
# nowhere else, that set the machine aside.
MACHINE_FAILURES = 3


def race_seconds_setting(environ):
    """RACE_SECONDS, or for tests the value of QUORVANE_PARALLEL_RACE_SECONDS in ENVIRON; raises
    UsageError for one that is no positive number."""
    return seconds_setting(environ, RACE_SECONDS_VARIABLE, RACE_SECONDS)


class Try:
    """One try of a slice handed to a GNU parallel: the slice, the GNU parallel and its sequence
    number there, and once it runs, its Job and its machine; whether it was raced and whether it
    was given up (its machine lost: not counted)."""

    def __init__(self, number, run, seq, fed_at, steered):
        self.number = number
        self.run = run
        self.seq = seq
        self.fed_at = fed_at
        self.steered = steered
        self.job = None
        self.machine = None  # the machine's key: its host group, or ":" for this machine
        self.raced = False
        self.given_up = False
        self.ended = False

    @property
    def started(self):
        """When the try was first seen running (monotonic seconds), or None."""
        return self.job.seen if self.job is not None else None


class Tries:
    """The tries of a run that have been handed out and have not ended, and each machine's pace
    so far."""

    def __init__(self, record, shares, race_seconds=RACE_SECONDS):
        """RECORD is the run's, SHARES each slice's share of its work; a try is raced after
        RACE_SECONDS at the least."""
        self.shares = shares
        self.race_seconds = race_seconds
        total = slices.work(record["end"]) - slices.work(record["first"] - 1)
        self.model_seconds = slices.PACE * total  # the whole run's work, in one core's seconds
        self.active = {}  # (run, seq) -> Try
        self.paces = {}  # machine key -> [seconds, share] of its whole tries
        self.last_scan = 0.0

    def fed(self, number, run, seq, now, steered):
        """Notes the try SEQ of GNU parallel RUN, handed out at NOW for slice NUMBER (STEERED to
        some machines)."""
        self.active[(run, seq)] = Try(number, run, seq, now, steered)

    def seen(self, run, job, machine):
        """Notes that the try of RUN's JOB runs, on the machine whose key is MACHINE."""
        tried = self.active.get((run, job.seq))
        if tried is not None and tried.job is None:
            tried.job, tried.machine = job, machine
        return tried

    def ended(self, run, seq):
        """The Try of RUN's SEQ, which has ended, taken off; None for one not handed out."""
        return self.active.pop((run, seq), None)

    def forget(self, run):
        """Takes off the tries of the GNU parallel RUN, which has ended."""
        for key in [k for k in self.active if k[0] is run]:
            del self.active[key]

    def running(self):
        """The tries that run now."""
        return [t for t in self.active.values() if t.job is not None]

    def of_slice(self, number):
        """The tries of slice NUMBER in flight, started or not."""
        return [t for t in self.active.values() if t.number == number]

    def whole(self, tried, now):
        """Counts the whole try TRIED, ended at NOW, toward its machine's pace."""
        if tried is not None and tried.started is not None:
            pace = self.paces.setdefault(tried.machine, [0.0, 0.0])
            pace[0] += now - tried.started
            pace[1] += self.shares[tried.number - 1]

    def expected(self, number, machine):
        """The seconds that slice NUMBER should take on MACHINE: at that machine's pace so far,
        else at the pace of all machines so far, else as the cost model has it."""
        share = self.shares[number - 1]
        for seconds, done in ([self.paces[machine]] if machine in self.paces else []) + \
                [[sum(p[0] for p in self.paces.values()), sum(p[1] for p in self.paces.values())]]:
            if done > 0:
                return share * seconds / done
        return share * self.model_seconds

    def limit(self, tried):
        """How long TRIED may run before it is raced."""
        return max(self.race_seconds, RACE_FACTOR * self.expected(tried.number, tried.machine))

    def stuck(self, now):
        """The running tries that have outrun their limit, of slices with no other try in
        flight, not raced yet."""
        found = []
        for tried in self.running():
            if tried.raced or now - tried.started <= self.limit(tried):
                continue
            if len(self.of_slice(tried.number)) == 1:
                found.append(tried)
        return found

    def unstarted(self, now):
        """The steered tries handed out UNSTARTED_SECONDS ago or more that have not started, of
        slices with no other try in flight."""
        return [t for t in self.active.values()
                if t.job is None and t.steered and not t.raced and
                now - t.fed_at >= UNSTARTED_SECONDS and len(self.of_slice(t.number)) == 1]

    def longest(self, now):
        """The try that has run longest, with its seconds, or None."""
        running = self.running()
        if not running:
            return None
        tried = min(running, key=lambda t: t.started)
        return tried, now - tried.started


class Failures:
    """The failed tries of a run, against their slices and their machines: a slice ends the run
    only once it has failed on enough different machines, and a machine whose program failed
    MACHINE_FAILURES tries in a row, each of a slice that failed nowhere else, is set aside."""

    def __init__(self):
        self.machines_of = {}  # slice number -> the keys of the machines it failed on
        self.in_a_row = {}  # machine key -> the slices whose try failed there since its last whole

    def failed(self, number, machine, of_program):
        """Counts a failed try of slice NUMBER on MACHINE (OF_PROGRAM: its program failed, not its
        link); returns whether the machine has now failed often enough to be set aside."""
        self.machines_of.setdefault(number, set()).add(machine)
        if not of_program:
            return False
        row = self.in_a_row.setdefault(machine, [])
        row.append(number)
        own = [n for n in row if self.machines_of[n] == {machine}]
        return len(own) >= MACHINE_FAILURES

    def whole(self, machine):
        """A whole try on MACHINE: its failures in a row start again."""
        self.in_a_row.pop(machine, None)

    def failed_on(self, number):
        """The keys of the machines that slice NUMBER has failed on."""
        return self.machines_of.get(number, set())
