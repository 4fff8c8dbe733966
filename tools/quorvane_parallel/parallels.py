"""The GNU parallels that run the slices: each fed slices through its input, the tries that end
read from its job log and from their own files, and the jobs that run now read from their
processes.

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
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

from .frames import SLICE_COMMAND
from .gnu_parallel import joblog_entry
from .processes import (job_leaders, kill_sessions, processes, read_job, signal_groups,
                        wait_or_kill)
from .watcher import Watched

# Slices fed to GNU parallel beyond its job slots: one keeps it from waiting for its input, a
# second covers two jobs that end at once before the driver feeds it again.
LOOKAHEAD = 2


def options(parallel, jobs, machines_file, workdir, results):
    """GNU parallel's command line, started by the command PARALLEL (a list), without the slice
    command: on this machine, JOBS at once, or on the
    machines of MACHINES_FILE, each in host groups of its own, which a slice's line may name
    (--hostgroups) to steer it; where some are other machines, their jobs run in WORKDIR, where
    the program's copy was put when each machine first answered. Each try's output goes into
    the folder RESULTS, as the files SEQ (standard output), SEQ.err and SEQ.seq."""
    command = [*parallel, "--plain", "--will-cite", "--joblog", "-", "--results",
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
        self.fed = []  # the try (a rules.Try) of each job, by GNU parallel's sequence number - 1
        self.outstanding = set()  # the sequence numbers fed and not ended
        self.pending_input = bytearray()
        self.closing = False
        self.seen_a_job = False
        self.started_at = time.monotonic()
        self.events = events
        self.results = Path(results)
        self.results.mkdir()
        self.jobs_seen = {}  # the Job of each process that leads a job, by pid
        self.watched = Watched(command, subprocess.PIPE, env, cwd, locks)
        self.process = self.watched.process
        os.set_blocking(self.process.stdin.fileno(), False)
        threading.Thread(target=self.read_output, daemon=True).start()
        threading.Thread(target=errors.read_from, args=(self.process.stderr,), daemon=True).start()

    def feed(self, tried, first, end, groups):
        """Hands GNU parallel the try TRIED of the slice [FIRST, END], to run in the host groups
        GROUPS, joined with "+", or None for any; returns its sequence number."""
        self.fed.append(tried)
        self.outstanding.add(len(self.fed))
        steer = b"@" + groups.encode() if groups else b""
        self.pending_input += b"%d %d %d%s\n" % (tried.number, first, end, steer)
        self.pump()
        return len(self.fed)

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
        """The try of the job SEQ, which has ended, or None for one not fed or told before."""
        self.seen_a_job = True
        if seq not in self.outstanding:
            return None
        self.outstanding.discard(seq)
        return self.fed[seq - 1]

    def stop(self):
        """Stops GNU parallel and every try it runs, here and on other machines, by letting its
        watcher know; waits for them to end. A try that outlives GNU parallel's own ending, as
        an srun whose node was lost waits for it for good, is killed then with whatever else is
        left of the watcher's session."""
        self.watched.let_go()
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        wait_or_kill(self.process, 15)
        kill_sessions([self.process.pid])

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
        """PARALLEL (the command that starts GNU parallel, a list), JOBS, MACHINES_FILE and
        WORKDIR as options takes them (WORKDIR None without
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

    def feed(self, tried, first, end, groups, apart=False):
        """Hands the try TRIED as ParallelRun.feed takes it to the current GNU parallel,
        starting one where there is none, or with APART to a new GNU parallel of its own whose
        input is closed at once. A GNU parallel whose queue holds only lines that its free slots
        may not run reads on for one they may, blocking on an open input and reaping no job;
        one whose input is closed never blocks."""
        if apart:
            run = self.start()
            run.feed(tried, first, end, groups)
            run.close_input()
            return
        if self.current is None:
            self.current = self.start()
        self.current.feed(tried, first, end, groups)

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
        """Takes in the end of the GNU parallel RUN; returns the tries it was given and never
        told the end of."""
        self.running.remove(run)
        run.stop()
        if run is self.current:
            self.current = None
        return [run.fed[seq - 1] for seq in sorted(run.outstanding)]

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
