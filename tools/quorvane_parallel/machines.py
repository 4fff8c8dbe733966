"""The machines to run on: read as GNU parallel reads them, watched in the background all along
the run, each given the program's copy, and written into the file of machines that GNU parallel
reads again when it changes.

Every other machine is watched by a stream: a job that runs there for about a minute and writes
its number of cores at once (getconf _NPROCESSORS_ONLN, for a login without a number) and then a
line every HEARTBEAT_SECONDS. GNU parallel runs it and reaches the machine as it reaches it for
the slices, whatever form its login takes (N/host, user@host, host:port, "ssh -p P host", a login
with its own ssh command), so nothing here parses a login beyond its number of jobs. The streams
due at one moment share one GNU parallel (ROUND_MOST at most), each job steered to its machine by
the machine's own host group (--hostgroups) and its lines tagged with the machine's number
(--line-buffer --tagstring); a login that GNU parallel cannot read ends its GNU parallel, so
after that each of those machines is watched alone until it answers. A GNU parallel and an ssh
login for each probe of each machine cost some 2.6% of a core for each machine, the streams an
ssh login a minute: about 0.13% (bench/watching, docs/performance.md).

A probe fails where a stream's first line does not come within PROBE_TIMEOUT of its start, where
its next line is PROBE_TIMEOUT late, or where it ends with a failure: the driver's own clock
finds a silent machine, whatever the user's ssh command (one without ConnectTimeout or
keep-alive waits as long as TCP does), and ends that job. A machine is asked again PROBE_SECONDS
after a failed probe (LOST_PROBE_SECONDS once it is lost), and at once when its stream has run
its course. A machine that fails a probe is taken out of the file and gets no new slice; one
that has failed two probes at least LOST_SECONDS apart, with no answer between, is lost
(take_lost), so that its tries can run elsewhere. Each change is one line of the log, with
ssh's last words where it said any.

When a machine first answers, a GNU parallel of its own sends the program's copy there into the
invocation's working folder (--basefile, --workdir) and runs POSIX cksum on it, which must
agree with the program here; only then does the machine go into the file, and a copy that does
not check, or that fails COPY_TRIES times, sets it aside. The same job lists the working folders
that drivers of this host left there, and those whose driver is gone are removed. The end of the
run, or a stop, removes the working folder on every machine that answers, within REMOVE_SECONDS.
Each of these GNU parallels runs under the watcher of the slices' (gnu_parallel.WATCHER), so
that it ends when the driver ends, however the driver ends.

GNU parallel's --filter-hosts asks only as GNU parallel starts and as it reads the file of
machines again, blocking it while it asks (filter_hosts and changed_sshloginfile in
/usr/bin/parallel), and --basefile on the slices' GNU parallel sends the copy to every machine
each time it reads the file, waiting for each (setup_basefile); so neither is used there, and
each machine goes into the file on its own.
"""

import os
import re
import shlex
import signal
import subprocess
import tempfile
import time
import zlib
from pathlib import Path

from .command_line import MOST_JOBS
from .failures import UsageError
from .gnu_parallel import HERE, WATCHER, joblog_entry, processes
from .run_folder import process_alive
from .scratch import unwritable

# How long a machine is given to answer, and how long after a failed probe it is asked again,
# and once it is lost.
PROBE_TIMEOUT = 8.0
PROBE_SECONDS = 5.0
LOST_PROBE_SECONDS = 15.0
# A machine that has failed two probes this far apart is lost.
LOST_SECONDS = 10.0
# A stream's lines: the first at once, then one every HEARTBEAT_SECONDS, a minute in all.
HEARTBEAT_SECONDS = 5
STREAM_LINES = 13
# What a machine is asked first: its number of cores, which a login without a number needs.
PROBE_COMMAND = "getconf _NPROCESSORS_ONLN"
# The stream, its machine's number put in for {}. GNU parallel ends one that outlives its lines.
STREAM_COMMAND = (f": {{}}; {PROBE_COMMAND}; n=1; while [ $n -lt {STREAM_LINES} ]; "
                  f"do sleep {HEARTBEAT_SECONDS}; echo .; n=$((n + 1)); done")
STREAM_TIMEOUT = STREAM_LINES * HEARTBEAT_SECONDS + PROBE_TIMEOUT
# The most machines one GNU parallel reaches at once: it starts some 70 jobs a second.
ROUND_MOST = 64
# A copy: how long it may take, how many may be under way at once, and how many tries a machine
# gets, each some time after the last failed.
COPY_SECONDS = 60.0
COPIES_AT_ONCE = 16
COPY_TRIES = 3
COPY_RETRY_SECONDS = 10.0
# The status of a stream whose GNU parallel ended without telling its end.
GONE = -1000
# How long the removal of the working folders may take at the end of the run or at a stop.
REMOVE_SECONDS = 2.5
# The folder, in the home of each other machine, that holds the working folders of the drivers
# that run there, each with its copy of the program.
COPIES = ".quorvane-parallel"
# POSIX cksum's CRC is zlib's CRC-32 taken most significant bit first, with nothing put in
# before the first byte: zlib's over the bytes each reversed, from a start of 0xFFFFFFFF (which
# zlib takes as a register of 0), reversed at the end.
REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


class Machine:
    """One login to run on: its entry as GNU parallel reads it, split into the user's host groups,
    its number of jobs (None until known) and the login itself; its own host group GROUP and its
    number INDEX in the run; and what is known of it now. A machine that is not WATCHED (a node
    of a Slurm job, which Slurm watches) answers from the start, with no copy to send."""

    def __init__(self, groups, count, login, watched=None):
        self.groups = groups  # the user's, as "@g1+g2/", or ""
        self.count = count
        self.login = login
        self.group = None  # given by read_machines, unique in the run
        self.index = 0
        self.watched = login != HERE if watched is None else watched
        # None: no answer and no failed probe
        self.answering = None if self.watched else True
        self.attempt = None  # the stream that watches it now
        self.next_probe = 0.0
        self.last_probe = -1.0
        self.solo = False  # watched in a GNU parallel of its own
        self.heard = None  # when it last answered, by the monotonic clock
        self.failed_since = None  # the first of the probes failed since it last answered
        self.said_silent = False
        self.lost = False
        self.aside = None  # why it was set aside
        self.copy = None if self.watched or login == HERE else "checked"  # or "copying", "failed"
        self.copy_job = None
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


class Background:
    """A GNU parallel of the driver's own, started in a session of its own under the watcher
    that ends it when the driver ends, holding the open files LOCKS; its output is read without
    waiting."""

    def __init__(self, command, env, locks):
        self.out = bytearray()
        self.err = bytearray()
        self.open = 2
        self.exited_at = None
        alive_end, self.alive = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["/bin/sh", "-c", WATCHER, "watcher", str(alive_end), *command],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=env, pass_fds=(*locks, alive_end), start_new_session=True)
        except OSError:
            os.close(self.alive)
            raise
        finally:
            os.close(alive_end)
        for pipe in (self.process.stdout, self.process.stderr):
            os.set_blocking(pipe.fileno(), False)

    def pump(self):
        """Reads what GNU parallel has written; returns the lines of its standard output and of
        its standard error that are whole now (the rest too once it has ended)."""
        taken = []
        for pipe, data in ((self.process.stdout, self.out), (self.process.stderr, self.err)):
            while not pipe.closed:
                try:
                    chunk = os.read(pipe.fileno(), 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    pipe.close()
                    self.open -= 1
                    if data and not data.endswith(b"\n"):
                        data += b"\n"
                    break
                data += chunk
            end = data.rfind(b"\n") + 1
            taken.append(bytes(data[:end]).splitlines())
            del data[:end]
        return taken

    def over(self, now):
        """Whether GNU parallel has ended and all it wrote has been read (or a moment has passed
        since it ended, should a job it left hold its output)."""
        if self.process.poll() is None:
            return False
        if self.exited_at is None:
            self.exited_at = now
        return self.open == 0 or now - self.exited_at > 2

    def close(self):
        """Lets go of GNU parallel once it has ended and its output has been read."""
        for pipe in (self.process.stdout, self.process.stderr):
            pipe.close()
        if self.alive is not None:
            os.close(self.alive)
            self.alive = None


def end_all(backgrounds):
    """Kills every process of the sessions of BACKGROUNDS (GNU parallel, its jobs, what they
    started here) and lets go of them."""
    sessions = {b.process.pid for b in backgrounds}
    if not sessions:
        return
    groups = {group for _, group, sid in processes() if sid in sessions} | sessions
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    for background in backgrounds:
        background.process.wait()
        background.close()


def end_jobs(jobs):
    """Kills the jobs JOBS, (Background, sequence number) pairs: every process group in the
    GNU parallel's session whose leader GNU parallel gave that PARALLEL_SEQ, GNU parallel's own
    aside. Where /proc cannot tell, the jobs are left to GNU parallel's --timeout."""
    wanted = {(b.process.pid, seq) for b, seq in jobs}
    sessions = {sid for sid, _ in wanted}
    for pid, group, sid in processes():
        if sid not in sessions or group != pid or group == sid:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as file:
                environ = file.read().split(b"\0")
        except OSError:
            continue
        seqs = [e[13:] for e in environ if e.startswith(b"PARALLEL_SEQ=")]
        if seqs and seqs[0].isdigit() and (sid, int(seqs[0])) in wanted:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass


class Attempt:
    """One stream of one MACHINE: job SEQ of the Round ROUND, started at STARTED (monotonic
    seconds); when its last line came, what it last wrote to standard error, and how it ended."""

    def __init__(self, machine, round_, seq, started):
        self.machine = machine
        self.round = round_
        self.seq = seq
        self.started = started
        self.heard = None
        self.words = ""
        self.ended = None  # (exit status, signal, tick when seen)

    def deadline(self):
        """When the next line is due at the latest."""
        if self.heard is None:
            return self.started + PROBE_TIMEOUT
        return self.heard + HEARTBEAT_SECONDS + PROBE_TIMEOUT


class Job(Background):
    """A GNU parallel that runs COMMAND once on each of MACHINES, each steered to it by its own
    host group and its output tagged with its number, with the OPTIONS given, each job ended
    after TIMEOUT seconds; the environment ENV, holding LOCKS. Its job log goes to a file of
    its own in the environment's TMPDIR, where no job can write a line that passes for
    another's end."""

    def __init__(self, parallel, machines, command, timeout, options, env, locks, now):
        self.machines = {str(m.index): m for m in machines}
        self.order = list(machines)  # by sequence number - 1
        self.started = now
        self.messages = []  # GNU parallel's own lines, the last few
        self.lines = []
        self.words = ""
        self.ended = None
        handle, self.joblog = tempfile.mkstemp(prefix="joblog-", dir=env.get("TMPDIR"))
        os.close(handle)
        self.logged = bytearray()  # what was read of the job log, but for its last whole line
        self.log_at = 0
        try:
            super().__init__(
                [parallel, "--plain", "--will-cite", "--line-buffer", "--tagstring", "{}",
                 "--joblog", self.joblog, "--timeout", f"{timeout:g}", "--hostgroups",
                 "-S", ",".join(m.own_entry() for m in machines), *options, command, ":::",
                 *(f"{m.index}@{m.group}" for m in machines)], env, locks)
        except OSError:
            os.unlink(self.joblog)
            raise

    def log_lines(self):
        """The lines of the job log that are whole now and were not read before."""
        try:
            with open(self.joblog, "rb") as log:
                log.seek(self.log_at)
                data = log.read()
        except OSError:
            return []
        self.log_at += len(data)
        self.logged += data
        end = self.logged.rfind(b"\n") + 1
        lines = bytes(self.logged[:end]).splitlines(keepends=True)
        del self.logged[:end]
        return lines

    def events(self):
        """What came now: ("line", machine, text), ("words", machine, text) for a line of
        standard error, ("ended", machine, exit status, signal) and ("message", text) for a line
        of GNU parallel's own."""
        out, err = self.pump()
        events = []
        for line in out:
            tag, _, text = line.partition(b"\t")
            machine = self.machines.get(tag.decode(errors="replace"))
            if machine is not None:
                events.append(("line", machine, text.decode(errors="replace")))
        for line in err:
            tag, tab, text = line.partition(b"\t")
            machine = self.machines.get(tag.decode(errors="replace")) if tab else None
            text = text if machine is not None else line
            text = text.decode(errors="replace").strip()
            if text:
                events.append(("words", machine, text) if machine is not None else
                              ("message", text))
        for line in self.log_lines():
            entry = joblog_entry(line)
            if entry is not None and 1 <= entry[0] <= len(self.order):
                machine = self.order[entry[0] - 1]
                if not machine.local:
                    machine.known_as = entry[1]
                events.append(("ended", machine, entry[2], entry[3]))
        return events

    def close(self):
        """Lets go of GNU parallel once it has ended and its output has been read, and removes
        its job log."""
        super().close()
        try:
            os.unlink(self.joblog)
        except OSError:
            pass

    def collect(self):
        """Keeps what came now of a job on one machine: its output lines, its last words (its
        own, or else GNU parallel's) and how it ended."""
        for event in self.events():
            if event[0] == "line":
                self.lines.append(event[2])
            elif event[0] == "ended":
                self.ended = event[2:]
            elif event[0] == "words":
                self.words = event[2]
            else:
                self.note(event[1])

    def note(self, text):
        """Keeps TEXT, a line of GNU parallel's own."""
        self.messages = self.messages[-19:] + [text]

    def parallel_words(self):
        """What GNU parallel said of why it ended: its error, else its first line."""
        for text in self.messages:
            found = re.search(r"(?:Error: |bugid: )(.*)", text)
            if found:
                return f"GNU parallel: {found.group(1)}"
        return self.messages[0] if self.messages else "GNU parallel ended"


class Machines:
    """The machines of a run, the answers they give, their copies, and GNU parallel's file of
    them."""

    def __init__(self, machines, local_cores, parallel, env, path, log, copy=None, workdir=None,
                 locks=()):
        """MACHINES as read_machines gives them, with LOCAL_CORES for this machine where it names
        no number; the driver's own jobs run GNU parallel, the program PARALLEL, with the
        environment ENV, holding the open files LOCKS; the file of machines is PATH; each change
        of a machine is told to LOG(text). Other machines get the program's COPY (a path whose
        part after "/./" is the copy's name there) in the working folder WORKDIR."""
        self.machines = machines
        self.parallel = parallel
        for machine in machines:
            if machine.local and machine.count is None:
                machine.count = local_cores
        if any(m.group is None for m in machines):
            name_groups(machines)
        self.groups = {m.group: m for m in machines}
        self.env = env
        self.path = path
        self.log = log
        self.copy = copy
        self.workdir = workdir
        self.locks = tuple(locks)
        self.here = None  # the copy's cksum here, once a machine needs it
        self.rounds = []
        self.removals = []
        self.to_end = []  # the jobs of streams given up, ended at the end of the tick
        self.ticks = 0
        self.newly_lost = []
        self.closed = False
        self.file_mtime = 0.0
        self.changed = 0.0  # when the file last changed, by the monotonic clock
        self.lines = None
        self.dirty = True
        now = time.monotonic()
        self.unusable_since = None  # since when no machine has been usable, monotonic and wall
        self.none_since = None  # the same once no machine is on its way either, else None
        self.none_since_wall = None
        self.write_file(now)

    # What the driver asks.

    def answering(self):
        """Whether any machine may get slices now."""
        return any(m.usable for m in self.machines)

    def usable(self):
        """The machines that may get slices now."""
        return [m for m in self.machines if m.usable]

    def by_group(self, name):
        """The machine whose own host group is NAME, or None."""
        return self.groups.get(name)

    def by_hostgroups(self, value):
        """The machine of a job whose PARALLEL_HOSTGROUPS is VALUE (its machine's groups joined
        with "+", in any order), or None."""
        for name in (value or "").split("+"):
            if name in self.groups:
                return self.groups[name]
        return None

    def all_set_aside(self):
        """Whether every machine has been set aside: no slice can run any more."""
        return all(m.aside is not None for m in self.machines)

    def capacity(self):
        """The most jobs that GNU parallel can be running at once over every machine it has
        been given, the ones taken out since included."""
        return max(1, sum(m.most_slots for m in self.machines))

    def take_lost(self):
        """The machines found lost since the last call, each once each time it is lost: machines
        that could have tries running, that have failed two probes at least LOST_SECONDS apart
        since they last answered."""
        lost, self.newly_lost = self.newly_lost, []
        return lost

    def set_aside(self, machine, why):
        """Gives MACHINE no more slices in this run, telling WHY; once is enough."""
        if machine.aside is not None:
            return
        machine.aside = why
        self.dirty = True
        self.log(f"{machine.name} is set aside: {why}")
        self.write_file(time.monotonic())

    def ask_now(self, now):
        """Asks at once every other machine that is waiting to be asked again (a try has just
        failed to reach its machine), unless it was asked in the last second."""
        for machine in self.machines:
            if machine.watched and machine.attempt is None:
                machine.next_probe = min(machine.next_probe, max(now, machine.last_probe + 1))

    def pause(self, seconds):
        """Leaves SECONDS during which the driver was stopped out of every time it keeps: of the
        outage, the probes, the copies and the failed probes."""
        for name in ("none_since", "unusable_since"):
            value = getattr(self, name)
            if isinstance(value, tuple):
                setattr(self, name, (value[0] + seconds, value[1]))
            elif value is not None:
                setattr(self, name, value + seconds)
        for machine in self.machines:
            machine.next_probe += seconds
            machine.last_probe += seconds
            machine.copy_retry += seconds
            if machine.failed_since is not None:
                machine.failed_since += seconds
            if machine.heard is not None:
                machine.heard += seconds
            if machine.attempt is not None:
                machine.attempt.started += seconds
                if machine.attempt.heard is not None:
                    machine.attempt.heard += seconds
            if machine.copy_job is not None:
                machine.copy_job.started += seconds

    # The watching.

    def tick(self, now):
        """Takes in what the streams and copies said, judges the machines, starts the streams
        and copies that are due, and rewrites the file where the usable machines changed; never
        waits. NOW is monotonic seconds."""
        if self.closed:
            return
        self.ticks += 1
        for round_ in list(self.rounds):
            for event in round_.events():
                self.take_event(round_, event, now)
            if round_.over(now):
                round_.close()
                self.rounds.remove(round_)
                for machine in round_.order:
                    attempt = machine.attempt
                    if attempt is not None and attempt.round is round_ and attempt.ended is None:
                        attempt.ended = (GONE, 0, self.ticks - 1)
        due = []
        for machine in self.machines:
            if not machine.watched or machine.aside is not None:
                continue
            attempt = machine.attempt
            if attempt is not None:
                self.judge(machine, attempt, now)
            if machine.attempt is None and now >= machine.next_probe:
                due.append(machine)
        if self.to_end:
            end_jobs(self.to_end)
            self.to_end = []
        shared = [m for m in due if not m.solo]
        for k in range(0, len(shared), ROUND_MOST):
            self.start_round(shared[k:k + ROUND_MOST], now)
        for machine in due:
            if machine.solo:
                self.start_round([machine], now)
        self.copies(now)
        for removal in list(self.removals):
            removal.events()
            if removal.over(now) or now - removal.started > COPY_SECONDS:
                end_all([removal])
                self.removals.remove(removal)
        self.write_file(now)

    def take_event(self, round_, event, now):
        """Takes in EVENT of the Round ROUND_ at NOW."""
        if event[0] == "message":
            round_.note(event[1])
            return
        machine = event[1]
        attempt = machine.attempt
        if attempt is None or attempt.round is not round_ or machine.aside is not None:
            return  # a stream given up, or a machine no longer watched
        if event[0] == "line":
            if attempt.heard is None and machine.count is None:
                cores = re.fullmatch(r"\s*([0-9]+)\s*", event[2])
                machine.count = max(1, min(int(cores.group(1)) if cores else 1, MOST_JOBS))
            attempt.heard = now
            self.heard(machine, now)
        elif event[0] == "words":
            attempt.words = event[2]
        elif attempt.ended is None:
            attempt.ended = (event[2], event[3], self.ticks)

    def judge(self, machine, attempt, now):
        """Judges MACHINE's stream ATTEMPT at NOW: one that ended (seen a tick ago, so that its
        last words are in) after all its lines makes way for the next; one that ended before,
        or whose line is late, is a failed probe."""
        if attempt.ended is not None:
            if attempt.ended[2] >= self.ticks:
                return
            status, signal_number, _ = attempt.ended
            machine.attempt = None
            if status == 0 and not signal_number:
                machine.next_probe = now
                return
            if status == GONE and len(attempt.round.order) > 1:
                # One login that GNU parallel cannot take ends it for all: each is asked
                # again in a GNU parallel of its own, until it answers.
                machine.solo = True
                machine.next_probe = now
                return
            if status == GONE:
                why = attempt.words or attempt.round.parallel_words()
            else:
                why = attempt.words or (f"killed by signal {signal_number}" if signal_number
                                        else f"the probe ended with status {status}")
        elif now > attempt.deadline():
            machine.attempt = None
            self.to_end.append((attempt.round, attempt.seq))
            why = attempt.words or \
                (f"no answer within {PROBE_TIMEOUT:g} s" if attempt.heard is None
                 else f"no answer for {now - attempt.heard:.0f} s")
        else:
            return
        self.failed(machine, why, now)
        machine.next_probe = now + (LOST_PROBE_SECONDS if machine.lost else PROBE_SECONDS)

    def heard(self, machine, now):
        """Takes in that MACHINE answered at NOW."""
        machine.heard = now
        if machine.answering:
            return
        if machine.said_silent:
            self.log(f"{machine.name} answers again")
        machine.answering = True
        machine.said_silent = machine.lost = machine.solo = False
        machine.failed_since = None
        self.dirty = True

    def failed(self, machine, why, now):
        """Takes in that MACHINE failed a probe at NOW, WHY in words: it is taken out of the file
        and said not to answer, and lost once it has failed two probes LOST_SECONDS apart."""
        if machine.failed_since is None:
            machine.failed_since = now
        if machine.answering is not False:
            machine.answering = False
            machine.said_silent = True
            self.dirty = True
            self.log(f"{machine.name} does not answer: {why}")
        if not machine.lost and now - machine.failed_since >= LOST_SECONDS:
            machine.lost = True
            if machine.ever_usable:
                self.newly_lost.append(machine)
                since = machine.heard if machine.heard is not None else machine.failed_since
                self.log(f"{machine.name} is lost: no answer for {now - since:.0f} s")

    def start_round(self, machines, now):
        """Starts the streams of MACHINES, in one GNU parallel."""
        try:
            round_ = Job(self.parallel, machines, STREAM_COMMAND, STREAM_TIMEOUT, [], self.env,
                         self.locks, now)
        except OSError as error:
            for machine in machines:
                machine.next_probe = now + PROBE_SECONDS
                self.failed(machine, f"GNU parallel could not be started: {error.strerror}", now)
            return
        self.rounds.append(round_)
        for seq, machine in enumerate(machines, 1):
            machine.attempt = Attempt(machine, round_, seq, now)
            machine.last_probe = now

    # The copies.

    def copies(self, now):
        """Takes in the copies that ended and starts those that are due, on machines that answer
        and have no checked copy yet, a few at a time."""
        running = 0
        for machine in self.machines:
            job = machine.copy_job
            if job is None:
                continue
            job.collect()
            if job.over(now):
                job.collect()
                job.close()
                machine.copy_job = None
                self.copied(machine, job, now)
            elif now - job.started > COPY_SECONDS + 5:
                end_all([job])
                machine.copy_job = None
                self.copy_failed(machine, f"no answer within {COPY_SECONDS:g} s", now)
            else:
                running += 1
        for machine in self.machines:
            if running >= COPIES_AT_ONCE:
                break
            if machine.local or machine.aside is not None or not machine.answering or \
                    machine.copy not in (None, "failed") or now < machine.copy_retry:
                continue
            if self.copy is None:
                machine.copy = "checked"  # nothing to send
                machine.ever_usable = self.dirty = True
                continue
            self.start_copy(machine, now)
            running += machine.copy_job is not None

    def start_copy(self, machine, now):
        """Sends the program's copy to MACHINE, checks it there, and lists the working folders
        of this host's drivers there, in the background."""
        if self.here is None:
            try:
                self.here = posix_cksum(self.copy.replace("/./", "/", 1))
            except OSError as error:
                self.here = error
        if isinstance(self.here, OSError):
            self.set_aside(machine, f"the program cannot be read here: {self.here.strerror}")
            return
        name = self.copy.split("/./", 1)[1]
        node = shlex.quote(f"{node_name()}-")
        command = (f": {{}}; cksum ./{shlex.quote(name)} && cd .. && for f in {node}*; "
                   'do [ -d "$f" ] && echo "$f"; done; exit 0')
        try:
            machine.copy_job = Job(self.parallel, [machine], command, COPY_SECONDS,
                                   ["--basefile", self.copy, "--workdir", self.workdir],
                                   self.env, self.locks, now)
        except OSError as error:
            self.copy_failed(machine, f"GNU parallel could not be started: {error.strerror}", now)
            return
        machine.copy = "copying"

    def copied(self, machine, job, now):
        """Takes in the end of JOB, MACHINE's copy: checks its cksum against the program's here,
        and removes the working folders there of this host's drivers that are gone."""
        found = re.fullmatch(r"([0-9]+) ([0-9]+) .*", job.lines[0]) if job.lines else None
        if found is None or job.ended != (0, 0):
            why = job.words or (f"the copy ended with status {job.ended[0]}" if job.ended
                                else job.parallel_words())
            self.copy_failed(machine, why, now)
            return
        there = int(found.group(1)), int(found.group(2))
        if there != self.here:
            machine.copy = "failed"
            self.set_aside(machine, f"its copy of the program does not check: cksum {there[0]} "
                                    f"{there[1]} there, {self.here[0]} {self.here[1]} here")
            return
        machine.copy = "checked"
        machine.ever_usable = self.dirty = True
        stale = stale_folders(job.lines[1:], node_name(), os.getpid())
        if stale:
            command = (f": {{}}; cd {COPIES} && rm -rf -- "
                       f"{' '.join(shlex.quote(s) for s in stale)}; exit 0")
            try:
                self.removals.append(Job(self.parallel, [machine], command, COPY_SECONDS, [],
                                         self.env, self.locks, now))
            except OSError:
                pass

    def copy_failed(self, machine, why, now):
        """Takes in that the copy to MACHINE failed, WHY in words: it is tried again later while
        it answers, and the machine set aside once it has failed COPY_TRIES times."""
        machine.copy = "failed"
        machine.copy_tries += 1
        machine.copy_retry = now + COPY_RETRY_SECONDS
        if machine.copy_tries >= COPY_TRIES:
            self.set_aside(machine, f"the program could not be copied there, {COPY_TRIES} "
                                    f"times: {why}")

    # The file of machines.

    def write_file(self, now):
        """Writes GNU parallel's file of machines where the usable machines have changed: every
        one of them with its number of jobs; while there is none, the file keeps what it held,
        or at first every machine (GNU parallel takes an empty file for this machine, and while
        no machine is usable no slice is handed out). The file is written aside and renamed,
        never emptied in place, and each version gets a time stamp two seconds past the last
        one's: GNU parallel reads it again only when its time stamp has moved more than a second
        past the one it last saw (changed_sshloginfile in /usr/bin/parallel)."""
        if not self.dirty:
            return
        self.dirty = False
        up = [m for m in self.machines if m.usable]
        if up:
            self.unusable_since = self.none_since = self.none_since_wall = None
        else:
            if self.unusable_since is None:
                self.unusable_since = (now, time.time())
            if not any(self.on_its_way(m) for m in self.machines):
                self.none_since, self.none_since_wall = self.unusable_since
        if not up and self.lines is not None:
            return
        chosen = [(m, m.count) for m in up] or [(m, m.count or 1) for m in self.machines]
        lines = "".join(f"{m.entry(count)}\n" for m, count in chosen)
        if up:
            # Also where the file already holds them, as it does at first: the driver feeds GNU
            # parallel for every slot it can run, or GNU parallel waits on its input for ever.
            for machine, count in chosen:
                machine.most_slots = max(machine.most_slots, count)
        if lines == self.lines:
            return
        self.lines = lines
        self.rewrite(now)

    @staticmethod
    def on_its_way(machine):
        """Whether MACHINE, not usable, may soon be: it has not been asked yet, or it answers and
        its copy is under way."""
        if machine.aside is not None or not machine.watched:
            return False
        return machine.answering is None or (machine.answering and machine.copy != "checked")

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

    # The end.

    def close(self, seconds=REMOVE_SECONDS):
        """Ends the watching and the copies under way, and removes the working folder on every
        machine that answers and was sent a copy, waiting SECONDS at most; once is enough."""
        if self.closed:
            return
        self.closed = True
        copying = [m.copy_job for m in self.machines if m.copy_job is not None]
        end_all(self.rounds + self.removals + copying)
        self.rounds, self.removals = [], []
        for machine in self.machines:
            machine.attempt = machine.copy_job = None
        sent = [m for m in self.machines if m.watched and m.answering and m.copy is not None]
        if not sent or self.workdir is None:
            return
        started = time.monotonic()
        command = (f": {{}}; rm -rf -- {shlex.quote(self.workdir)}; "
                   f"rmdir {COPIES} 2>/dev/null; exit 0")
        removals = []
        for k in range(0, len(sent), ROUND_MOST):
            try:
                removals.append(Job(self.parallel, sent[k:k + ROUND_MOST], command, seconds, [],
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
