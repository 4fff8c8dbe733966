"""GNU parallels of the driver's own beside those of the slices: one job on each of some machines
(a probe, a copy, a removal), each steered to its machine by the machine's own host group
(--hostgroups), its lines tagged with the machine's number (--line-buffer --tagstring) and read
as they come, without waiting. The job log goes to a file of its own, where no job can write a
line that passes for another's end.
"""

import os
import re
import signal
import subprocess
import tempfile
import time

from .gnu_parallel import joblog_entry
from .processes import kill_sessions, session_jobs, signal_groups
from .watcher import Watched

# The most machines one GNU parallel of these reaches at once: it starts some 70 jobs a second.
MOST_MACHINES = 64


class Job:
    """A GNU parallel that runs COMMAND once on each of MACHINES (logins.Machine), with the
    OPTIONS given, each job ended after TIMEOUT seconds; GNU parallel is the program PARALLEL,
    run with the environment ENV, holding the open files LOCKS; started at NOW. Its job log goes
    to a file in the environment's TMPDIR."""

    def __init__(self, parallel, machines, command, timeout, options, env, locks, now):
        self.machines = {str(m.index): m for m in machines}
        self.order = list(machines)  # by sequence number - 1
        self.started = now
        self.messages = []  # GNU parallel's own lines, the last few
        self.lines = []
        self.words = ""
        self.ended = None
        self.out, self.err, self.logged = bytearray(), bytearray(), bytearray()
        self.open = 2
        self.exited_at = None
        self.log_at = 0
        handle, self.joblog = tempfile.mkstemp(prefix="joblog-", dir=env.get("TMPDIR"))
        os.close(handle)
        try:
            self.watched = Watched(
                [parallel, "--plain", "--will-cite", "--line-buffer", "--tagstring", "{}",
                 "--joblog", self.joblog, "--timeout", f"{timeout:g}", "--hostgroups",
                 "-S", ",".join(m.own_entry() for m in machines), *options, command, ":::",
                 *(f"{m.index}@{m.group}" for m in machines)], subprocess.DEVNULL, env,
                locks=locks)
        except OSError:
            os.unlink(self.joblog)
            raise
        self.process = self.watched.process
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
        of GNU parallel's own. The job log names each machine's login as GNU parallel writes
        it, which the machine keeps (known_as)."""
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

    def over(self, now):
        """Whether GNU parallel has ended and all it wrote has been read (or a moment has passed
        since it ended, should a job it left hold its output)."""
        if self.process.poll() is None:
            return False
        if self.exited_at is None:
            self.exited_at = now
        return self.open == 0 or now - self.exited_at > 2

    def close(self):
        """Lets go of GNU parallel once it has ended and its output has been read, and removes
        its job log; once is enough."""
        for pipe in (self.process.stdout, self.process.stderr):
            pipe.close()
        self.watched.let_go()
        try:
            os.unlink(self.joblog)
        except OSError:
            pass


def end_all(jobs, seconds=0.0):
    """Ends JOBS and lets go of them: gives each GNU parallel SECONDS to end its jobs by its own
    --termseq (where a job is a Slurm step, SIGKILL to its srun would leave the step running),
    then kills every process left in their sessions (GNU parallel, its jobs, what they started
    here)."""
    if seconds > 0:
        for job in jobs:
            job.watched.let_go()
        deadline = time.monotonic() + seconds
        for job in jobs:
            try:
                job.process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
    kill_sessions({job.process.pid for job in jobs})
    for job in jobs:
        job.process.wait()
        job.close()


def end_jobs(jobs):
    """Kills the jobs JOBS, (Job, sequence number) pairs, by their process groups. Where /proc
    cannot tell, the jobs are left to GNU parallel's --timeout."""
    wanted = {(job.process.pid, seq) for job, seq in jobs}
    running = session_jobs({session for session, _ in wanted})
    signal_groups([running[key].group for key in wanted if key in running], signal.SIGKILL)
