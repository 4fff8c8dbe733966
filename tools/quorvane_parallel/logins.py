"""The machines to run on, read as GNU parallel reads them: logins, their host groups and numbers
of jobs, and the machine of a job as GNU parallel names it.

Nothing here parses a login beyond its number of jobs and its host groups: GNU parallel reaches
a machine as it reaches it for the slices, whatever form its login takes (N/host, user@host,
host:port, "ssh -p P host", a login with its own ssh command).
"""

import os
import re
from pathlib import Path

from .constants import HERE, MOST_JOBS, STRAY
from .failures import UsageError


class Machine:
    """One login to run on: its entry as GNU parallel reads it, split into the user's host groups,
    its number of jobs (None until known) and the login itself; its own host group GROUP and its
    number INDEX in the run; and what is known of it now, which rules.Machines keeps. A machine
    that is not WATCHED (a node of a Slurm job, which Slurm watches) answers from the start,
    with no copy to send."""

    def __init__(self, groups, count, login, watched=None):
        self.groups = groups  # the user's, as "@g1+g2/", or ""
        self.count = count
        self.login = login
        self.group = None  # given by read_machines, unique in the run
        self.index = 0
        self.watched = login != HERE if watched is None else watched
        # None: no answer and no failed probe
        self.answering = None if self.watched else True
        self.attempt = None  # the probe that watches it now (a rules.Attempt)
        self.next_probe = 0.0
        self.last_probe = -1.0
        self.solo = False  # watched in a GNU parallel of its own
        self.heard = None  # when it last answered, by the monotonic clock
        self.failed_since = None  # the first of the probes failed since it last answered
        self.said_silent = False
        self.lost = False
        self.aside = None  # why it was set aside
        self.copy = None if self.watched or login == HERE else "checked"  # or "copying", "failed"
        self.copy_started = None  # when the copy under way started
        self.copy_tries = 0
        self.copy_retry = 0.0
        self.ever_usable = not self.watched
        self.most_slots = 0  # the most jobs the file has ever given it
        self.known_as = None  # its login as GNU parallel's job log writes it, once seen there

    @property
    def local(self):
        """Whether this is this machine, which GNU parallel names ":"."""
        return self.login == HERE

    @property
    def name(self):
        """How messages name the machine."""
        return "this machine" if self.local else self.login

    @property
    def usable(self):
        """Whether the machine may get slices now: it answers, with a number of jobs, its copy
        has checked, and it has not been set aside."""
        return bool(self.answering and self.count and self.aside is None and
                    (self.local or self.copy == "checked"))

    def entry(self, count):
        """The machine's line in GNU parallel's file of machines, with COUNT jobs, in the user's
        host groups and its own; a comma is written twice, as GNU parallel reads it."""
        groups = self.groups[1:-1].split("+") if self.groups else []
        if self.group is not None:
            groups.append(self.group)
        prefix = f"@{'+'.join(groups)}/" if groups else ""
        return f"{prefix}{count}/{self.login}".replace(",", ",,")

    def own_entry(self):
        """The machine as one job in its own host group alone, for the driver's own jobs."""
        return f"@{self.group}/1/{self.login}".replace(",", ",,")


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
    number before its slash, else JOBS (None: the machine's number of cores), and a host group
    of its own; raises UsageError where one cannot be used."""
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
    name_groups(machines)
    return machines


def name_groups(machines):
    """Gives each of MACHINES its number and a host group of its own: q1, q2 and so on, with as
    many q's as it takes for no name to be a group that GNU parallel already knows (the user's
    groups, and each login with and without its number, which GNU parallel makes groups too)."""
    taken = set()
    for machine in machines:
        if machine.groups:
            taken.update(re.split(r"[+,]", machine.groups[1:-1]))
        taken.add(machine.login)
        taken.update(f"{n}/{machine.login}" for n in (machine.count, "") if n is not None)
    prefix = "q"
    while any(f"{prefix}{k}" in taken for k in range(1, len(machines) + 1)):
        prefix += "q"
    for k, machine in enumerate(machines, 1):
        machine.index = k
        machine.group = f"{prefix}{k}"


def machine_key(by_group, groups):
    """The key of the machine whose host groups are GROUPS (as PARALLEL_HOSTGROUPS gives them),
    BY_GROUP(name) finding a machine of the run by its own group: its own group, or HERE for
    this machine alone or one not known; STRAY where GROUPS name a machine's group but not its
    login. GNU parallel puts each login among its own host groups ("q2+h2+1/h2"); a line steered
    to groups that are all gone from the file of machines when GNU parallel reads it makes GNU
    parallel add each group as a login of its own and run the line there (Arg::new in
    /usr/bin/parallel): "ssh q2", whose result is no machine's of the run."""
    if not groups:
        return HERE
    names = groups.split("+")
    for name in names:
        machine = by_group(name)
        if machine is not None:
            known = machine.login in names or any(n.endswith("/" + machine.login) for n in names)
            return machine.group if known else STRAY
    return HERE
