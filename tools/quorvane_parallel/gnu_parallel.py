"""GNU parallel, kept to itself: its command and environment, one GNU parallel over slices fed
through its input, and the reading of its output.

The slices are fed through GNU parallel's input, not given as a file, and each try is a job of
its own, without --retries: GNU parallel does not give a job that failed on a machine to that
machine again while another has not failed it (get_job_with_sshlogin and should_be_retried in
/usr/bin/parallel), and reports only a job's last try, so a machine that came back after its
free slots had failed the queued slices one after another would get none of them. The driver
counts the tries itself and feeds a failed slice in again as a new job.

GNU parallel looks for its next input line whenever its queue is empty, and while the input is
open and holds none it blocks there, reaping no job and reading no new file of machines
(drain_job_queue and start_more_jobs call JobQueue->empty() at least once a second). So the
driver keeps LOOKAHEAD lines queued beyond every job slot, and closes the input once every
slice is handed out; a slice that fails after that runs in a new GNU parallel.

Each try's standard output and standard error go to files of their own (--results, in the
invocation's temporary folder), which the driver reads and removes once the try has ended; GNU
parallel's own standard output carries its job log alone (--joblog -), a line written once the
try's files are whole (Job::print, which closes the files before print_joblog, in
/usr/bin/parallel). So which try ended, where it ran and how it ended come from GNU parallel on
this machine, where no try can write them, and what a try wrote can only speak for that try.
"""

import os
import queue
import re
import shutil
from pathlib import Path
import signal
import subprocess
import threading
import time

from .failures import Failure

# GNU parallel's name for this machine.
HERE = ":"
# Slices fed to GNU parallel beyond its job slots: one keeps it from waiting for its input, a
# second covers two jobs that end at once before the driver feeds it again.
LOOKAHEAD = 2
# The exit status of a try whose output was cut off although its program exited 0.
CUT_STATUS = 75
# The exit status of a try that found no copy of the program on its machine, and what it says;
# on a node of a Slurm job, which runs the program by its path here, what it says where the
# program is not at that path.
NO_COPY_STATUS = 126
NO_COPY_MARKER = "quorvane-parallel: no copy of the program on "
NO_PROGRAM_MARKER = "quorvane-parallel: no program at "
DEFAULT_SSH = "ssh -o ServerAliveInterval=2 -o ServerAliveCountMax=3 -o ConnectTimeout=5"
# GNU parallel's settings of the user's that would change what it runs or how it writes: --plain
# keeps it from reading $PARALLEL and its configuration files, and these go as well.
USER_SETTINGS = ("PARALLEL", "PARALLEL_CSH", "PARALLEL_ENV")

# The watcher, a shell that is the parent of one GNU parallel, outside the driver's process group,
# and ends it when the driver ends, however the driver ends: sh -c WATCHER watcher ALIVE COMMAND...
# runs COMMAND (GNU parallel) with the shell's standard streams and the locks open, while in the
# background it reads the pipe ALIVE (a file descriptor, opened by its path so that any number
# will do), whose other end only the driver holds. Once that pipe closes (the driver stops GNU
# parallel, or has been killed), it sends its process group SIGINT. The watcher catches it, so
# that GNU parallel starts with SIGINT's default action (a signal that a shell ignores its
# children would ignore too): SIGINT ends GNU parallel before its first job, and once its handler
# is set, GNU parallel ends every job it runs and exits (it ignores SIGTERM before its first
# job). Then the watcher kills what is left of its process group: the placeholders that GNU
# parallel forks to count the processes it may start (reserve_process in /usr/bin/parallel) and
# leaves behind when it is killed, which would hold the locks and the driver's pipes. GNU
# parallel's jobs run in process groups of their own and keep the locks until they end. GNU
# parallel ends them by its own --termseq, left at its default: TERM, and KILL after at most
# 350 ms more (wait_and_exit, killall and kill_sleep_seq in /usr/bin/parallel).
WATCHER = "\n".join([
    "a=$1",
    "shift",
    "trap : INT",
    "{ read -r _ </dev/fd/\"$a\"; kill -INT 0; } 2>/dev/null &",
    "\"$@\"",
    "kill -KILL 0",
])

# Every try of a slice runs this one-line command in /bin/sh, on this machine or another. GNU
# parallel puts in the slice's line (its number and bounds, one argument, so that host groups
# after an "@" may end it: with --colsep GNU parallel would take them from the whole line, columns
# and all, and steer by the first column's, which has none) and runs it in the working folder
# that holds the program's copy; on this machine, and on a node of a Slurm job (which has no
# copy), it runs the program where it is.
# On standard output it writes a start line, then the program's output between an output line
# and an end line with the program's status, each line naming the slice; nothing else, so that
# a line of any other kind there was written by something else. The try's own error messages,
# and the program's, go to standard error. A try whose program exited 0 but whose output does
# not end in the time report ends with CUT_STATUS; where the copy or the program is missing,
# with NO_COPY_STATUS.
SLICE_COMMAND = "; ".join([
    "q={}",
    "set -- $q",
    "printf ':quorvane-parallel start %s\\n' \"$1\"",
    "if [ \"$PARALLEL_SSHLOGIN\" = : ]; then p=$QUORVANE_PROGRAM; "
    "elif [ -n \"$QUORVANE_COPY\" ]; then p=./$QUORVANE_COPY; "
    f"[ -x \"$p\" ] || {{ echo \"{NO_COPY_MARKER}$PARALLEL_SSHLOGIN\" >&2; "
    f"exit {NO_COPY_STATUS}; }}; "
    f"else p=$QUORVANE_PROGRAM; [ -x \"$p\" ] || {{ echo \"{NO_PROGRAM_MARKER}$p on "
    f"$PARALLEL_SSHLOGIN\" >&2; exit {NO_COPY_STATUS}; }}; fi",
    "out=$(printf '%s %s\\n' \"$2\" \"$3\" | \"$p\"; s=$?; echo .; exit $s)",
    "s=$?",
    "out=${out%.}",
    "nl=$(printf '\\nx')",
    "c=$s",
    "case $out in *\"${nl%x}Time: \"*\"      ^H ^M ^S ^Milliseconds${nl%x}\") ;; "
    f"*) [ $s = 0 ] && c={CUT_STATUS};; esac",
    "printf ':quorvane-parallel output %s\\n%s\\n:quorvane-parallel end %s %d\\n' \"$1\" \"$out\" "
    "\"$1\" $s",
    "exit $c",
])
# A line of GNU parallel's job log: Seq, Host, Starttime, JobRuntime, Send, Receive, Exitval,
# Signal, Command.
JOBLOG_LINE = re.compile(
    rb"([0-9]+)\t([^\t\n]*)\t[0-9.]+\t *[0-9.]+\t[0-9]+\t-?[0-9]+\t(-?[0-9]+)\t([0-9]+)\t")


def joblog_entry(line):
    """The (sequence number, login, exit status, signal) of LINE, a line of GNU parallel's job
    log, or None for its header or any other line."""
    found = JOBLOG_LINE.match(line)
    if found is None:
        return None
    return (int(found.group(1)), found.group(2).decode(errors="replace"), int(found.group(3)),
            int(found.group(4)))


def find():
    """The GNU parallel on the path; raises Failure where there is none, or where the parallel
    found is another program of the same name (another Debian package installs one)."""
    found = shutil.which("parallel")
    if not found:
        raise Failure("GNU parallel is missing (Debian package: parallel)")
    env = {k: v for k, v in os.environ.items() if k not in USER_SETTINGS}
    try:
        first_line = subprocess.run([found, "--plain", "--version"], stdin=subprocess.DEVNULL,
                                    capture_output=True, env=env, timeout=60).stdout
        first_line = first_line.split(b"\n")[0]
    except (OSError, subprocess.SubprocessError):
        first_line = b""
    if not first_line.startswith(b"GNU parallel"):
        raise Failure(f"{found} is not GNU parallel (Debian package: parallel)")
    return found


def environment(environ, home, program, temporary=None):
    """The environment GNU parallel runs in: the user's ENVIRON without GNU parallel's settings
    of theirs, with the home folder HOME of its own, /bin/sh for the jobs whatever the user's
    shell (GNU parallel otherwise takes the shell it was started from, such as tcsh or fish),
    the program to run here, and the user's ssh command or one that notices a lost machine.
    With TEMPORARY (the driver's temporary folder), GNU parallel keeps its files there, so
    that the files of one killed in the middle of making them go with that folder."""
    env = {k: v for k, v in environ.items() if k not in USER_SETTINGS}
    env.update(PARALLEL_SHELL="/bin/sh", PARALLEL_HOME=str(home), LC_ALL="C",
               QUORVANE_PROGRAM=program)
    if temporary is not None:
        env["TMPDIR"] = str(temporary)
    env.setdefault("PARALLEL_SSH", DEFAULT_SSH)
    return env


def options(parallel, jobs, machines_file, workdir, results):
    """GNU parallel's command line, without the command: on this machine, JOBS at once, or on the
    machines of MACHINES_FILE, each in host groups of its own, which a slice's line may name
    (--hostgroups) to steer it; where some are other machines, their jobs run in WORKDIR, where
    the program's copy was put when each machine first answered. Each try's output goes into
    the folder RESULTS, as the files SEQ (standard output), SEQ.err and SEQ.seq."""
    command = [parallel, "--plain", "--will-cite", "--joblog", "-", "--results",
               f"{results}/{{#}}"]
    if machines_file is None:
        command += ["--jobs", str(jobs)]
    else:
        command += ["--sshloginfile", str(machines_file), "--hostgroups"]
    if workdir is not None:
        command += ["--env", "QUORVANE_COPY", "--workdir", workdir]
    return command + [SLICE_COMMAND]


class ParallelRun:
    """One GNU parallel, fed slices through its input; its ended tries come as events."""

    def __init__(self, command, env, cwd, errors, events, locks, results):
        """Starts COMMAND in the folder CWD with the environment ENV, what it writes to standard
        error added to the Messages ERRORS, under a watcher in a session of its own (so that the
        driver alone decides how it stops, and it stops when the driver ends), holding the open
        files LOCKS; each try's output goes into the folder RESULTS (see options), made here
        and removed once GNU parallel has ended.
        Each try that ends is put on EVENTS as ("ended", self, sequence number, login, status,
        signal, output, errors), the output and errors being what the try wrote to its standard
        output and standard error, and ("over", self) comes last."""
        self.fed = []  # the slice number of each job, by GNU parallel's sequence number - 1
        self.outstanding = set()  # the sequence numbers fed and not ended
        self.pending_input = bytearray()
        self.closing = False
        self.seen_a_job = False
        self.started_at = time.monotonic()
        self.events = events
        self.results = Path(results)
        self.results.mkdir()
        self.jobs_seen = {}  # the Job of each process that leads a job, by pid
        alive, self.alive = os.pipe()
        try:
            self.process = subprocess.Popen(["/bin/sh", "-c", WATCHER, "watcher", str(alive),
                                             *command],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, cwd=cwd, env=env,
                                            pass_fds=(*locks, alive), start_new_session=True)
        finally:
            os.close(alive)
        os.set_blocking(self.process.stdin.fileno(), False)
        threading.Thread(target=self.read_output, daemon=True).start()
        threading.Thread(target=errors.read_from, args=(self.process.stderr,), daemon=True).start()

    def feed(self, slices):
        """Hands GNU parallel the slices SLICES, as (number, first, end, groups) tuples, GROUPS
        the host groups a slice may run in, joined with "+", or None for any."""
        for number, first, end, groups in slices:
            self.fed.append(number)
            self.outstanding.add(len(self.fed))
            steer = b"@" + groups.encode() if groups else b""
            self.pending_input += b"%d %d %d%s\n" % (number, first, end, steer)
        self.pump()

    def jobs(self, now):
        """The jobs GNU parallel runs now, by sequence number, each a Job: the process group
        that carries it here (for a try on another machine, its ssh), its machine's host groups
        and when it was first seen (NOW for a new one). Each job leads a process group of its
        own, a child of GNU parallel's, whose environment GNU parallel gave PARALLEL_SEQ and
        PARALLEL_HOSTGROUPS; tries that have ended or that the driver was not fed are left
        out. Empty where the system does not tell (no /proc)."""
        found = {}
        for pid in job_leaders(self.process.pid):
            job = self.jobs_seen.get(pid)
            if job is None:
                job = read_job(pid, now)
                if job is None:
                    continue
            found[pid] = job
        self.jobs_seen = found
        return {job.seq: job for job in found.values() if job.seq in self.outstanding}

    def close_input(self):
        """Closes GNU parallel's input once what was fed has been written: it starts what it
        holds and then ends."""
        self.closing = True
        self.pump()

    def pump(self):
        """Writes what GNU parallel's input can take now of what was fed, without waiting."""
        pipe = self.process.stdin
        if pipe.closed:
            return
        try:
            while self.pending_input:
                del self.pending_input[:os.write(pipe.fileno(), self.pending_input)]
        except BlockingIOError:
            return
        except OSError:
            self.pending_input.clear()  # GNU parallel has gone; "over" tells the rest
        if self.closing:
            pipe.close()

    def job_groups(self):
        """The process groups of the jobs GNU parallel runs now: its session's, but for the one
        of the watcher and GNU parallel itself."""
        session = self.process.pid
        return {group for _, group, sid in processes() if sid == session and group != session}

    def ended(self, seq):
        """The slice number of the job SEQ, which has ended, or None for one not fed."""
        self.seen_a_job = True
        if seq not in self.outstanding:
            return None
        self.outstanding.discard(seq)
        return self.fed[seq - 1]

    def stop(self):
        """Stops GNU parallel and every try it runs, here and on other machines, by letting its
        watcher know; waits for them to end."""
        if self.alive is not None:
            os.close(self.alive)
            self.alive = None
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        wait_or_kill(self.process, 15)

    def read_output(self):
        """Reads GNU parallel's job log, a line for each try that ends, and passes each on as an
        event with what the try wrote, taken from its files."""
        for line in self.process.stdout:
            entry = joblog_entry(line)
            if entry is None:
                continue  # the log's header
            seq, login, status, signal_number = entry
            output, errors = take_results(self.results, seq)
            self.events.put(("ended", self, seq, login, status, signal_number, output, errors))
        self.process.stdout.close()
        self.process.wait()
        shutil.rmtree(self.results, ignore_errors=True)
        self.events.put(("over", self))


def take_results(folder, seq):
    """What try SEQ wrote to its standard output and its standard error, as GNU parallel's
    --results left them in FOLDER (b"" for a file that is not there), the files removed."""
    found = []
    for name in (str(seq), f"{seq}.err", f"{seq}.seq"):
        path = folder / name
        try:
            found.append(path.read_bytes())
            path.unlink()
        except OSError:
            found.append(b"")
    return found[0], found[1]


class Parallels:
    """The GNU parallels of one invocation: the one whose input is open, fed the slices to hand
    out, and those still ending, whose tries' ends come as events on one queue."""

    def __init__(self, parallel, jobs, machines_file, workdir, env, cwd, locks):
        """PARALLEL, JOBS, MACHINES_FILE and WORKDIR as options takes them (WORKDIR None without
        other machines), each GNU parallel started with the environment ENV in the folder CWD,
        holding the open files LOCKS."""
        self.parallel = parallel
        self.jobs = jobs
        self.machines_file = machines_file
        self.workdir = workdir
        self.env = env
        self.cwd = cwd
        self.locks = locks
        self.errors = Messages()
        self.events = queue.Queue()
        self.running = []  # every GNU parallel that has not ended, the current one among them
        self.current = None  # the one whose input is open
        self.started = 0
        self.results = Path(cwd) / "tries"  # a folder of each GNU parallel's tries' output

    def wanted(self, capacity):
        """How many slices GNU parallel takes now: up to LOOKAHEAD beyond CAPACITY, the most jobs
        it can be running."""
        outstanding = len(self.current.outstanding) if self.current is not None else 0
        return max(0, capacity + LOOKAHEAD - outstanding)

    def feed(self, slices, apart=False):
        """Hands SLICES, (number, first, end, groups) tuples as ParallelRun.feed takes them, to
        the current GNU parallel, starting one where there is none, or with APART to a new GNU
        parallel of their own whose input is closed at once; returns that GNU parallel and the
        sequence number of the first. A GNU parallel whose queue holds only lines that its free
        slots may not run reads on for one they may, blocking on an open input and reaping no
        job; one whose input is closed never blocks."""
        if apart:
            run = self.start()
            run.feed(slices)
            run.close_input()
            return run, 1
        if self.current is None:
            self.current = self.start()
        first_seq = len(self.current.fed) + 1
        self.current.feed(slices)
        return self.current, first_seq

    def close_input(self):
        """Closes the current GNU parallel's input, every slice having been handed out: it starts
        what it holds and then ends; a slice handed out later goes to a new one."""
        if self.current is not None:
            self.current.close_input()
            self.current = None

    def start(self):
        """Starts a GNU parallel for the slices to come."""
        self.started += 1
        self.results.mkdir(exist_ok=True)
        results = self.results / str(self.started)
        command = options(self.parallel, self.jobs, self.machines_file, self.workdir, results)
        run = ParallelRun(command, self.env, self.cwd, self.errors, self.events, self.locks,
                          results)
        self.running.append(run)
        return run

    def pump(self):
        """Writes what the GNU parallels' inputs can take now of what was fed to them."""
        for run in self.running:
            run.pump()

    def over(self, run):
        """Takes in the end of the GNU parallel RUN; returns the numbers of the slices it was
        given and never told the end of."""
        self.running.remove(run)
        run.stop()
        if run is self.current:
            self.current = None
        return sorted(run.fed[seq - 1] for seq in run.outstanding)

    def messages(self):
        """What GNU parallel itself wrote to standard error."""
        return self.errors.text()

    def job_groups(self):
        """The process groups of the jobs that every GNU parallel runs now."""
        return set().union(*(run.job_groups() for run in self.running))

    def running_jobs(self, now):
        """The jobs that every GNU parallel runs now, as (run, Job) pairs (see ParallelRun.jobs)."""
        return [(run, job) for run in self.running for job in run.jobs(now).values()]

    def stop(self):
        """Stops every GNU parallel and every try it runs."""
        for run in self.running:
            run.stop()


class Messages:
    """What the GNU parallels wrote to standard error, kept in memory (a temporary folder on a
    full disk could not keep the message that says so), up to its last MOST bytes."""

    MOST = 64 * 1024

    def __init__(self):
        self.lock = threading.Lock()
        self.data = bytearray()

    def read_from(self, pipe):
        """Adds what PIPE carries until it closes."""
        for line in pipe:
            with self.lock:
                self.data += line
                del self.data[:-self.MOST]
        pipe.close()

    def text(self):
        """What was written, as text."""
        with self.lock:
            return self.data.decode(errors="replace")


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


def wait_or_kill(process, seconds):
    """Waits SECONDS for PROCESS, which leads a session of its own, to end, then kills its
    process group and waits for it."""
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()


def signal_groups(groups, number):
    """Sends signal NUMBER to each process group of GROUPS that still exists."""
    for group in groups:
        try:
            os.killpg(group, number)
        except OSError:
            pass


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


def children(pid):
    """The children of process PID, as Linux tells them, or None where it does not."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except (OSError, ValueError):
        return None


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


def process_group(pid):
    """The process group of PID, or None where it has gone."""
    try:
        return os.getpgid(pid)
    except OSError:
        return None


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


def end_job(job, step=False):
    """Ends the job JOB alone, at once, by its process group, stopped or not (for a try on
    another machine, its ssh, whereupon GNU parallel's wrapper there ends the search); GNU
    parallel then tells how it ended. A STEP of a Slurm job is ended by SIGTERM (and SIGCONT,
    were it stopped) to its srun, which cancels the step: SIGKILL to srun and the helper it
    forks would leave the step running until the job ends."""
    if step:
        signal_groups([job.group], signal.SIGTERM)
        signal_groups([job.group], signal.SIGCONT)
    else:
        signal_groups([job.group], signal.SIGKILL)
