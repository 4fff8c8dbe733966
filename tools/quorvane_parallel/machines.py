"""The machines to run on: read as GNU parallel reads them, watched in the background all along
the run, and written into the file of machines that GNU parallel reads again when it changes.

Every other machine is asked every PROBE_SECONDS whether it answers, by a GNU parallel of its
own that runs `getconf _NPROCESSORS_ONLN` there: GNU parallel reaches it as it reaches it for
the slices, whatever form its login takes (N/host, user@host, host:port, "ssh -p P host", a
login with its own ssh command), so nothing here parses a login beyond its number of jobs. A
machine that does not answer is taken out of the file, and put back once it answers. While none
answers, the file keeps them all (GNU parallel takes an empty one for this machine) and the
driver hands out no slice. GNU parallel's --filter-hosts asks only as GNU parallel starts and
as it reads the file of machines again, blocking it while it asks (filter_hosts and
changed_sshloginfile in /usr/bin/parallel), so between those it sees neither a machine that
stops answering nor one that comes back; the probes ask all along the run, beside it.
"""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

from .command_line import MOST_JOBS
from .failures import UsageError
from .gnu_parallel import HERE
from .scratch import unwritable

# How often a machine is asked whether it answers, and how long an answer may take.
PROBE_SECONDS = 5.0
PROBE_TIMEOUT = 8
# What a machine is asked: its number of cores, which a login without a number needs.
PROBE_COMMAND = "getconf _NPROCESSORS_ONLN"


class Machine:
    """One login to run on: its entry as GNU parallel reads it, split into its host groups, its
    number of jobs (None until known) and the login itself, and whether it answers."""

    def __init__(self, groups, count, login):
        self.groups = groups
        self.count = count
        self.login = login
        self.answering = True if login == HERE else None  # None: not asked yet
        self.probe = None
        self.probe_started = 0.0
        self.next_probe = 0.0
        self.most_slots = 0  # the most jobs the file has ever given it

    @property
    def local(self):
        """Whether this is this machine, which GNU parallel names ":"."""
        return self.login == HERE

    def entry(self, count):
        """The machine's line in GNU parallel's file of machines, with COUNT jobs; a comma is
        written twice, as GNU parallel reads it."""
        return f"{self.groups}{count}/{self.login}".replace(",", ",,")


def split_logins(texts):
    """The logins that the -S lists and the lines of files TEXTS name, split as GNU parallel
    splits them (parse_sshlogin in /usr/bin/parallel): at commas and line ends, but not at ",,"
    or "\\,", which stand for a comma, with blanks at the end removed; ".." stands for the
    user's own file of machines."""
    logins = []
    for text in texts:
        for item in re.split(r"[,\n]", re.sub(r"\\,|,,", "\0", text)):
            item = re.sub(r"\s+$", "", item.replace("\0", ","))
            if item == "..":
                logins += split_logins(file_lines(user_file()))
            elif item == "-":
                raise UsageError('"-" names machines on standard input, which the driver does '
                                 "not read: give them with -S or in a file")
            elif item and item not in logins:
                logins.append(item)
    return logins


def user_file():
    """The user's own file of machines, which GNU parallel calls "..": sshloginfile in
    PARALLEL_HOME, or else in ~/.parallel."""
    home = os.environ.get("PARALLEL_HOME") or os.path.expanduser("~/.parallel")
    return os.path.join(home, "sshloginfile")


def file_lines(name):
    """The lines of the file of machines NAME that name machines (as GNU parallel reads it: not
    blank and not starting with #); "." names the system's; raises UsageError where it cannot be
    read."""
    if name == ".":
        name = "/etc/parallel/sshloginfile"
    try:
        text = Path(name).read_text()
    except OSError as error:
        raise UsageError(f"cannot read the machines of {name}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{name} is not a text file of machines") from None
    return [line for line in text.splitlines() if not re.match(r"\s*(#|$)", line)]


def read_machines(options, files, jobs):
    """The machines that the -S lists OPTIONS and the files FILES name, in order, each with the
    number before its slash, else JOBS (None: the machine's number of cores); raises UsageError
    where one cannot be used."""
    texts = list(options)
    for name in files:
        texts += file_lines(user_file() if name == ".." else name)
    machines = []
    for entry in split_logins(texts):
        # GNU parallel's SSHLogin: [@group+group/][ncpu/]login.
        match = re.fullmatch(r"(@[^/]+/?)?(?:([0-9]+)/)?(.*)", entry, re.S)
        groups, count, login = match.group(1) or "", match.group(2), match.group(3)
        if not login:
            raise UsageError(f'"{entry}" names no machine')
        if count is not None and not 1 <= int(count) <= MOST_JOBS:
            raise UsageError(f'"{entry}" asks for {int(count)} jobs: give from 1 to {MOST_JOBS} '
                             "on one machine")
        if groups and not groups.endswith("/"):
            groups += "/"
        machines.append(Machine(groups, int(count) if count else jobs, login))
    if not machines:
        raise UsageError("no machine named to run on")
    return machines


class Machines:
    """The machines of a run, the answers they give, and GNU parallel's file of them."""

    def __init__(self, machines, local_cores, parallel, env, path):
        """MACHINES as read_machines gives them, with LOCAL_CORES for this machine where it names
        no number; probes run GNU parallel, the program PARALLEL, with the environment ENV; the
        file of machines is PATH."""
        self.machines = machines
        self.parallel = parallel
        for machine in machines:
            if machine.local and machine.count is None:
                machine.count = local_cores
        self.env = env
        self.path = path
        self.file_mtime = 0.0
        self.changed = 0.0  # when the file last changed, by the monotonic clock
        self.lines = None
        self.none_since = None  # since when no machine has answered, by the monotonic clock
        self.none_since_wall = None
        self.write_file(time.monotonic())

    def answering(self):
        """Whether any machine answers, or has not been asked yet and has a number of jobs."""
        return any(m.answering or (m.answering is None and m.count) for m in self.machines)

    def capacity(self):
        """The most jobs that GNU parallel can be running at once over every machine it has
        been given, the ones taken out since included."""
        return max(1, sum(m.most_slots for m in self.machines))

    def tick(self, now):
        """Starts the probes that are due and takes in the answers that came, at NOW (monotonic
        seconds); rewrites the file where the set of answering machines changed."""
        for machine in self.machines:
            if machine.local:
                continue
            if machine.probe is not None:
                self.take_answer(machine, now)
            if machine.probe is None and now >= machine.next_probe:
                self.start_probe(machine, now)
        self.write_file(now)

    def ask_now(self, now):
        """Asks every other machine at once whether it answers (a try has just failed to reach
        its machine), unless it has been asked in the last second."""
        for machine in self.machines:
            if not machine.local and machine.probe is None:
                machine.next_probe = min(machine.next_probe, max(now, machine.probe_started + 1))

    def start_probe(self, machine, now):
        """Starts asking MACHINE, in the background, whether it answers."""
        command = [self.parallel, "--plain", "--will-cite", "-j1", "--timeout", str(PROBE_TIMEOUT),
                   "-S", machine.entry(1), "-N0", PROBE_COMMAND, ":::", "x"]
        try:
            machine.probe = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                             env=self.env, start_new_session=True)
        except OSError:
            machine.probe = None
            self.answered(machine, False, None, now)
            return
        machine.probe_started = now

    def take_answer(self, machine, now):
        """Takes in MACHINE's answer once its probe has ended, or ends a probe that takes too
        long, as no answer."""
        probe = machine.probe
        if probe.poll() is None:
            if now - machine.probe_started < PROBE_TIMEOUT + 5:
                return
            kill_group(probe)
        output = probe.stdout.read() if probe.returncode == 0 else b""
        probe.stdout.close()
        machine.probe = None
        cores = re.fullmatch(rb"\s*([0-9]+)\s*", output)
        self.answered(machine, cores is not None, int(cores.group(1)) if cores else None, now)

    def answered(self, machine, answers, cores, now):
        """Takes in whether MACHINE ANSWERS, with its number of CORES, at NOW."""
        machine.answering = answers
        machine.next_probe = now + PROBE_SECONDS
        if answers and machine.count is None:
            machine.count = max(1, min(cores or 1, MOST_JOBS))

    def write_file(self, now):
        """Writes GNU parallel's file of machines where what it should hold has changed: every
        machine that answers or has not been asked yet (and has a number of jobs), or all of
        them when none does. The file is written aside and renamed, never emptied in place, and
        each version gets a time stamp two seconds past the last one's: GNU parallel reads it
        again only when its time stamp has moved more than a second past the one it last saw
        (changed_sshloginfile in /usr/bin/parallel)."""
        up = [m for m in self.machines if (m.answering or m.answering is None) and m.count]
        if up:
            self.none_since = self.none_since_wall = None
        elif self.none_since is None:
            self.none_since, self.none_since_wall = now, time.time()
        chosen = [(m, m.count) for m in up] or [(m, m.count or 1) for m in self.machines]
        lines = "".join(f"{m.entry(count)}\n" for m, count in chosen)
        if lines == self.lines:
            return
        for machine, count in chosen:
            machine.most_slots = max(machine.most_slots, count)
        self.lines = lines
        self.rewrite(now)

    def rewrite(self, now):
        """Writes the file's lines again, with a newer time stamp."""
        aside = self.path.with_name(f".{self.path.name}.new")
        try:
            aside.write_text(self.lines)
            self.file_mtime = max(time.time(), self.file_mtime + 2)
            os.utime(aside, (self.file_mtime, self.file_mtime))
            os.replace(aside, self.path)
        except OSError as error:
            raise unwritable(self.path, error) from None
        self.changed = now

    def pause(self, seconds):
        """Leaves SECONDS during which the driver was stopped out of the outage, and out of the
        time of the probes that ran meanwhile."""
        if self.none_since is not None:
            self.none_since += seconds
        for machine in self.machines:
            machine.probe_started += seconds

    def close(self):
        """Ends the probes still running."""
        for machine in self.machines:
            if machine.probe is not None:
                kill_group(machine.probe)
                machine.probe.stdout.close()
                machine.probe = None


def kill_group(process):
    """Kills PROCESS, which leads a session of its own, and everything in its process group."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        pass
    process.wait()
