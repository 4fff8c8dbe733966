"""The program's copies on other machines: sent, checked there, and removed at the end.

When a machine first answers, a GNU parallel of its own sends the program's copy there into the
invocation's working folder (--basefile, --workdir) and runs POSIX cksum on it, whose result
goes to the run's rules (rules.Machines): only a copy that agrees with the program here makes
the machine ready. The same job lists the working folders that drivers of this host left there,
and those whose driver is gone are removed. The end of the run, or a stop, removes the working
folder on every machine that answers, within REMOVE_SECONDS.

--basefile on the slices' GNU parallel would send the copy to every machine each time it reads
the file of machines, waiting for each (setup_basefile in /usr/bin/parallel); so the copies are
sent here, one machine at a time.
"""

import os
import re
import shlex
import time
import zlib

from .constants import NO_PROGRAM_MARKER
from .processes import process_alive
from .side_jobs import MOST_MACHINES, Job, end_all

# How long a copy may take.
COPY_SECONDS = 60.0
# How long the removal of the working folders may take at the end of the run or at a stop.
REMOVE_SECONDS = 2.5
# The folder, in the home of each other machine, that holds the working folders of the drivers
# that run there, each with its copy of the program.
COPIES = ".quorvane-parallel"
# POSIX cksum's CRC is zlib's CRC-32 taken most significant bit first, with nothing put in
# before the first byte: zlib's over the bytes each reversed, from a start of 0xFFFFFFFF (which
# zlib takes as a register of 0), reversed at the end.
REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def posix_cksum(path):
    """The CRC and size of the file PATH as POSIX cksum gives them."""
    register = 0xFFFFFFFF
    size = 0
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            register = zlib.crc32(chunk.translate(REVERSED), register)
            size += len(chunk)
    length = size.to_bytes((size.bit_length() + 7) // 8, "little")
    register = zlib.crc32(length.translate(REVERSED), register) ^ 0xFFFFFFFF
    return int(f"{register:032b}"[::-1], 2) ^ 0xFFFFFFFF, size


def working_folder():
    """This invocation's working folder on other machines, relative to their home."""
    return f"{COPIES}/{node_name()}-{os.getpid()}"


def node_name():
    """This machine's name, as the working folders of its drivers begin."""
    return os.uname().nodename or "host"


def stale_folders(names, node, me):
    """Of NAMES, folders in COPIES on some machine, those that drivers of NODE (this machine)
    left there and that are gone: NODE-PID (and NODE-PID-N, as older drivers named them) where
    no process PID lives here, or where PID is ME and the name is not ME's own."""
    stale = []
    for name in names:
        match = re.fullmatch(re.escape(node) + r"-([0-9]+)(-[0-9]+)?", name)
        if match is None:
            continue
        pid = int(match.group(1))
        if pid == me:
            if match.group(2):
                stale.append(name)
        elif not process_alive(pid):
            stale.append(name)
    return stale


class Copies:
    """The copies of the program COPY (a path whose part after "/./" is the copy's name there) in
    the working folder WORKDIR of each machine of MACHINES (rules.Machines) that needs one,
    sent by GNU parallel, the program PARALLEL, with the environment ENV, holding LOCKS. COPY
    None: nothing is sent, and the machines run what they find at the program's path; with
    CHECK, that path (the nodes of a Slurm job, which share it), the program there is checked
    as a copy is. With ENDING, (GNU parallel's --termseq, seconds), the checks are ended by that
    sequence, and given that long to end at a stop."""

    def __init__(self, machines, parallel, env, copy=None, workdir=None, locks=(), check=None,
                 ending=None):
        self.machines = machines
        self.parallel = parallel
        self.env = env
        self.copy = copy
        self.workdir = workdir
        self.locks = tuple(locks)
        self.check = check
        self.options, self.end_seconds = (["--termseq", ending[0]], ending[1]) if ending \
            else ([], 0.0)
        self.checks = 0  # the checks of the program started, each a job on its machine
        self.here = None  # the copy's cksum here, once a machine needs it
        self.jobs = {}  # the copy under way of each machine
        self.removals = []

    def tick(self, now):
        """Takes in the copies that ended, starts those that are due, and ends the removals that
        are over; never waits. NOW is monotonic seconds."""
        for machine, job in list(self.jobs.items()):
            job.collect()
            if job.over(now):
                job.collect()
                job.close()
                del self.jobs[machine]
                self.copied(machine, job, now)
            elif now - job.started > COPY_SECONDS + 5:
                end_all([job], self.end_seconds)
                del self.jobs[machine]
                self.machines.copy_failed(machine, f"no answer within {COPY_SECONDS:g} s", now)
        for machine in self.machines.copies_due(now, len(self.jobs)):
            self.start_copy(machine, now)
        for removal in list(self.removals):
            removal.events()
            if removal.over(now) or now - removal.started > COPY_SECONDS:
                end_all([removal])
                self.removals.remove(removal)

    def start_copy(self, machine, now):
        """Sends the program's copy to MACHINE, checks it there, and lists the working folders
        of this host's drivers there, in the background."""
        if self.here is None:
            try:
                self.here = posix_cksum(self.check or self.copy.replace("/./", "/", 1))
            except OSError as error:
                self.here = error
        if isinstance(self.here, OSError):
            self.machines.set_aside(machine, "the program cannot be read here: "
                                             f"{self.here.strerror}")
            return
        if self.check is not None:
            path = shlex.quote(self.check)
            command = (f": {{}}; [ -r {path} ] || {{ echo \"{NO_PROGRAM_MARKER}\"{path}; "
                       f"exit 1; }}; cksum {path}")
            options = self.options
        else:
            name = self.copy.split("/./", 1)[1]
            node = shlex.quote(f"{node_name()}-")
            command = (f": {{}}; cksum ./{shlex.quote(name)} && cd .. && for f in {node}*; "
                       'do [ -d "$f" ] && echo "$f"; done; exit 0')
            options = ["--basefile", self.copy, "--workdir", self.workdir]
        try:
            self.jobs[machine] = Job(self.parallel, [machine], command, COPY_SECONDS, options,
                                     self.env, self.locks, now)
            self.checks += 1
        except OSError as error:
            self.machines.copy_failed(machine,
                                      f"GNU parallel could not be started: {error.strerror}", now)
            return
        self.machines.copy_started(machine, now)

    def copied(self, machine, job, now):
        """Takes in the end of JOB, MACHINE's copy: its cksum goes to the rules, and where it
        checks, the working folders there of this host's drivers that are gone are removed."""
        found = re.fullmatch(r"([0-9]+) ([0-9]+) .*", job.lines[0]) if job.lines else None
        if self.check is not None and job.lines and job.lines[0].startswith(NO_PROGRAM_MARKER):
            self.machines.set_aside(machine, f"the program is not at {self.check} there: the "
                                             "nodes must share its folder")
            return
        if found is None or job.ended != (0, 0):
            why = job.words or (f"the copy ended with status {job.ended[0]}" if job.ended
                                else job.parallel_words())
            self.machines.copy_failed(machine, why, now)
            return
        self.machines.copy_checked(machine, (int(found.group(1)), int(found.group(2))),
                                   self.here, f"the program at {self.check}" if self.check
                                   else "its copy of the program")
        if machine.copy != "checked":
            return
        stale = stale_folders(job.lines[1:], node_name(), os.getpid())
        if stale:
            command = (f": {{}}; cd {COPIES} && rm -rf -- "
                       f"{' '.join(shlex.quote(s) for s in stale)}; exit 0")
            try:
                self.removals.append(Job(self.parallel, [machine], command, COPY_SECONDS, [],
                                         self.env, self.locks, now))
            except OSError:
                pass

    def pause(self, seconds):
        """Leaves SECONDS during which the driver was stopped out of the copies' time."""
        for job in self.jobs.values():
            job.started += seconds

    def close(self, seconds=REMOVE_SECONDS):
        """Ends the copies under way, and removes the working folder on every machine that
        answers and was sent a copy, waiting SECONDS at most."""
        end_all(self.removals + list(self.jobs.values()), self.end_seconds)
        self.removals, self.jobs = [], {}
        sent = [m for m in self.machines.machines
                if m.watched and m.answering and m.copy is not None]
        if not sent or self.workdir is None:
            return
        started = time.monotonic()
        command = (f": {{}}; rm -rf -- {shlex.quote(self.workdir)}; "
                   f"rmdir {COPIES} 2>/dev/null; exit 0")
        removals = []
        for k in range(0, len(sent), MOST_MACHINES):
            try:
                removals.append(Job(self.parallel, sent[k:k + MOST_MACHINES], command, seconds, [],
                                    self.env, self.locks, started))
            except OSError:
                pass
        while removals and time.monotonic() - started < seconds:
            time.sleep(0.02)
            for removal in list(removals):
                removal.events()
                if removal.over(time.monotonic()):
                    removal.close()
                    removals.remove(removal)
        end_all(removals)
