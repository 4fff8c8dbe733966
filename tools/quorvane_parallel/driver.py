"""The driver: what an invocation needs before it runs, the one loop that ties the parts
together while it runs, and the signals that stop it."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import time

from . import command_line, gnu_parallel, judging, machines, progress, run_folder, slices
from .command_line import CORES, NAME
from .failures import Failure, UsageError
from .output import Output, utf8_terminal
from .scratch import Scratch, remove_stale

# How often the time spent is saved and the status line redrawn between slices.
SAVE_SECONDS = 5.0
STATUS_SECONDS = 5.0
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Slices fed to GNU parallel beyond its job slots: one keeps it from waiting for its input (see
# gnu_parallel), a second covers two jobs that end at once before the driver feeds it again.
LOOKAHEAD = 2


def local_cores():
    """The cores this driver may run on, as nproc counts them."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def ignored_at_start(number):
    """Whether signal NUMBER was ignored when the driver started: as Python tells it, or where
    it does not (PyPy says every signal has its default action), as Linux tells it."""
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


def find_program(launcher):
    """The quorvane beside the driver's LAUNCHER, else the one on the path; raises Failure
    saying where it looked, and in a source tree how to build it, where there is none."""
    here = os.path.dirname(os.path.abspath(launcher))
    beside = os.path.join(here, "quorvane")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    found = shutil.which("quorvane")
    if found:
        return os.path.abspath(found)
    hint = ""
    if os.path.isfile(os.path.join(here, "..", "CMakeLists.txt")):
        hint = "; in a source tree, build it with make and run build/quorvane-parallel"
    raise Failure(f"no quorvane in {here} or on the path{hint}")


def settings(args, state):
    """The jobs (None: one for each core) and machines (-S lists, files) of this invocation:
    those given on its command line, each in place of the ones the run folder's STATE kept."""
    kept = state.record if state is not None else {"jobs": None, "sshlogin": [],
                                                   "sshloginfile": []}
    jobs = kept["jobs"] if args.jobs is None else None if args.jobs == CORES else args.jobs
    if args.sshlogin or args.sshloginfile:
        files = [name if name in (".", "..") else os.path.abspath(name)
                 for name in args.sshloginfile]
        return jobs, list(args.sshlogin), files
    return jobs, list(kept["sshlogin"]), list(kept["sshloginfile"])


class Run:
    """One invocation's run of the slices not done yet, over its run folder."""

    def __init__(self, folder, state, program, parallel, scratch, machine_set, jobs, output,
                 max_outage):
        self.folder = folder
        self.max_outage = max_outage
        self.record = state.record
        self.done = state.done  # the pair lines of each finished slice, by number
        self.count = state.count
        self.program = program
        self.scratch = scratch
        self.machines = machine_set
        self.jobs = jobs
        self.output = output
        self.status_line = output.status_line
        self.shares = slices.shares(self.record["first"], self.record["end"],
                                    self.record["slices"])
        self.share = sum(self.shares[k - 1] for k in self.done)
        self.started = time.monotonic()
        self.spent_before = state.spent_ms
        self.invocation = (self.spent_before, self.share)
        self.queue = judging.SliceQueue(k for k in range(1, self.count + 1) if k not in self.done)
        self.events = queue.Queue()
        self.parallels = []
        self.current = None  # the GNU parallel whose input is open
        self.runs_started = 0
        self.last_save = self.last_draw = self.started
        self.saved_none_since = None
        self.saved_ms = self.spent_before
        self.env = gnu_parallel.environment(os.environ, scratch.path / "parallel-home", program)
        self.errors = open(scratch.path / "errors", "ab")
        self.parallel = parallel

    def spent_ms(self):
        """The time spent on the run in all its invocations, in milliseconds."""
        return self.spent_before + int((time.monotonic() - self.started) * 1000)

    def save(self):
        """Saves the time spent so far, and since when no machine has answered."""
        self.saved_none_since = self.none_since()
        self.saved_ms = self.spent_ms()
        self.folder.save_time(self.saved_ms, self.invocation, self.saved_none_since)
        self.last_save = time.monotonic()

    def none_since(self):
        """Since when no machine has answered (seconds since 1970), or None."""
        return self.machines.none_since_wall if self.machines is not None else None

    def draw(self):
        """Redraws the status line."""
        left = progress.time_left(self.spent_ms(), self.share, self.invocation)
        self.status_line.draw(len(self.done), self.count, left, self.none_since())
        self.last_draw = time.monotonic()

    def run(self, stop_requested):
        """Runs the slices not done yet, writing their pair lines as they come, until every slice
        is done and every GNU parallel has ended; returns False where STOP_REQUESTED() tells of
        a signal first."""
        self.save()
        writing(lambda: self.output.flush(self.done))
        self.draw()
        while len(self.done) < self.count or self.parallels:
            if stop_requested():
                return False
            now = time.monotonic()
            if self.machines is not None:
                self.machines.tick(now)
                self.give_up_after(now)
            self.hand_out()
            for run in self.parallels:
                run.pump()
            self.take_events()
            now = time.monotonic()
            if now - self.last_save >= SAVE_SECONDS or self.none_since() != self.saved_none_since:
                self.save()
            if now - self.last_draw >= STATUS_SECONDS:
                self.draw()
        self.save()
        return True

    def hand_out(self):
        """Feeds the slices still to hand out to GNU parallel while some machine answers,
        LOOKAHEAD beyond every job slot, starting a GNU parallel where none takes input; closes
        its input once every slice is handed out."""
        if self.queue and (self.machines is None or self.machines.answering()):
            if self.current is None:
                self.current = self.start_parallel()
            capacity = self.machines.capacity() if self.machines is not None else self.jobs
            wanted = min(len(self.queue), capacity + LOOKAHEAD - len(self.current.outstanding))
            numbers = [self.queue.take() for _ in range(max(0, wanted))]
            self.current.feed((k, *self.record["slices"][k - 1]) for k in numbers)
        if self.current is not None and not self.queue:
            self.current.close_input()
            self.current = None

    def start_parallel(self):
        """Starts a GNU parallel for the slices to come."""
        self.runs_started += 1
        copy = workdir = None
        if self.machines is not None and self.machines.remote:
            real = os.path.realpath(self.program)
            self.env["QUORVANE_COPY"] = os.path.basename(real)
            host = os.uname().nodename or "host"
            copy = os.path.join(os.path.dirname(real), ".", os.path.basename(real))
            # A working folder for each GNU parallel, whose clean-up at its end removes only
            # its own copy of the program.
            workdir = f".{NAME}/{host}-{os.getpid()}-{self.runs_started}"
        machines_file = self.machines.path if self.machines is not None else None
        command = gnu_parallel.options(self.parallel, self.jobs, machines_file, copy, workdir)
        run = gnu_parallel.ParallelRun(command, self.env, self.scratch.path, self.errors,
                                       self.events, (self.folder.lock, self.scratch.lock))
        run.started_at = time.monotonic()
        self.parallels.append(run)
        return run

    def take_events(self):
        """Takes in the events that come within a moment: tries that ended, GNU parallels that
        ended."""
        try:
            event = self.events.get(timeout=0.2)
            while True:
                if event[0] == "ended":
                    self.ended(*event[1:])
                else:
                    self.over(event[1])
                event = self.events.get_nowait()
        except queue.Empty:
            pass

    def ended(self, run, seq, host, status, signal_number, frame):
        """Takes in the end of the try SEQ of RUN on HOST: keeps a whole one, hands out again one
        that never reached its machine, and counts a failed one, stopping the run at a slice
        whose every try failed."""
        if not run.seen_a_job and self.machines is not None and \
                self.machines.changed > run.started_at:
            # GNU parallel takes the time stamp of the file of machines as it first looks at
            # it, once it starts jobs: a change before then would go unseen.
            self.machines.rewrite(time.monotonic())
        number = run.ended(seq)
        self.hand_out()  # a slot is free: GNU parallel waits for its next line
        if number is None or number in self.done:
            return
        program = self.program if host == judging.HERE else f"quorvane on {host}"
        outcome = judging.judge(frame, status, signal_number, host, program)
        if outcome.kind == "done":
            self.keep(number, outcome.pairs)
        elif outcome.kind == "unreached":
            self.queue.give_back(number)
            self.machines.ask_now(time.monotonic())
        elif not self.queue.failed(number):
            where = "this machine" if host == judging.HERE else host
            message = (f"{run_folder.slice_name(self.record, number)}: failed {judging.TRIES} "
                       f"tries, the last on {where}: {outcome.cause}")
            raise Failure(message + (f"\n{outcome.errors}" if outcome.errors else ""))

    def keep(self, number, pairs):
        """Keeps the pair lines PAIRS of slice NUMBER in the journal, and writes what now follows
        the lines written."""
        self.folder.append(number, pairs)
        self.done[number] = pairs
        self.share += self.shares[number - 1]
        if len(self.done) == self.count:
            self.save()  # the time of a finished run, before its GNU parallels have ended
        writing(lambda: self.output.flush(self.done))
        self.draw()

    def over(self, run):
        """Takes in the end of the GNU parallel RUN; fails where a slice it was given is neither
        done nor handed out again."""
        self.parallels.remove(run)
        run.stop()
        if run is self.current:
            self.current = None
        missing = sorted(run.fed[seq - 1] for seq in run.outstanding
                         if run.fed[seq - 1] not in self.done)
        if missing:
            raise Failure(f"{run_folder.slice_name(self.record, missing[0])}: GNU parallel ended "
                          f"before it was done\n{self.parallel_errors()}".rstrip())

    def give_up_after(self, now):
        """Fails once no machine has answered for the time allowed."""
        since = self.machines.none_since
        if since is not None and now - since >= self.max_outage:
            raise Failure(f"no machine has answered since "
                          f"{progress.wall_clock(self.machines.none_since_wall)}, for "
                          f"{now - since:.0f} s: no connection")

    def parallel_errors(self):
        """What GNU parallel itself wrote to standard error."""
        try:
            return (self.scratch.path / "errors").read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        """Stops every GNU parallel and every probe, and clears the status line."""
        for run in self.parallels:
            run.stop()
        if self.machines is not None:
            self.machines.close()
        self.status_line.clear()


def main(argv, version, launcher):
    """Runs the driver over ARGV, knowing its VERSION and the LAUNCHER it was started by;
    returns its exit status, or ends by the signal that stopped it."""
    # A signal ignored when the driver starts (as nohup ignores SIGHUP, or a shell SIGINT for a
    # command in the background) stays ignored. Until the run starts there is nothing to stop:
    # any other ends the driver as it would.
    stop_signals = [n for n in STOP_SIGNALS if not ignored_at_start(n)]
    for number in stop_signals:
        signal.signal(number, signal.SIG_DFL)
    args = command_line.parse(argv, version)
    if args.status is not None:
        progress.print_status(run_folder.as_path(args.status))
        return 0

    run_dir = run_folder.as_path(args.run_dir) if args.run_dir else None
    state = run_folder.read(run_dir) if run_dir is not None else None
    check_interval(run_dir, state, args.first, args.end)
    if state is None and args.first is None:
        raise UsageError(f"{run_dir} holds no run to go on with: give FIRST and END")
    first = args.first if args.first is not None else state.record["first"]
    end = args.end if args.end is not None else state.record["end"]

    program = find_program(launcher)
    # An interval the program rejects gets the program's own message and status.
    if first >= end:
        return subprocess.run([program], input=f"{first} {end}\n".encode(),
                              stdout=subprocess.DEVNULL).returncode
    parallel = gnu_parallel.find()
    jobs, sshlogin, sshloginfile = settings(args, state)
    cores = local_cores()
    machine_list = machines.read_machines(sshlogin, sshloginfile, jobs) \
        if sshlogin or sshloginfile else None
    record = run_folder.new_record(first, end, None, jobs, sshlogin, sshloginfile)
    if state is None:
        slots = sum(m.count or cores for m in machine_list) if machine_list else jobs or cores
        record["slices"] = slices.cut(first, end, slots, slices.slice_seconds_setting(os.environ))

    stopped = []
    for number in stop_signals:
        signal.signal(number, lambda number, _frame: stopped.append(number))

    remove_stale()
    scratch = Scratch()
    folder = run = None
    try:
        folder = run_folder.Folder(run_dir or scratch.path / "run")
        state = run_folder.read(folder.path)  # another driver may have made it meanwhile
        check_interval(folder.path, state, first, end)
        if state is None:
            folder.create(record)
            state = run_folder.State(record, {}, 0)
        for warning in state.warnings:
            say(warning)
        output = Output(args.plain, utf8_terminal(), progress.StatusLine())
        if state.finished:
            # A finished run's folder is only read, so that its result can be written from a
            # folder that cannot be written.
            writing(output.start)
            write_result(output, state.done, state.spent_ms)
            return 0
        kept = {key: state.record[key] for key in ("jobs", "sshlogin", "sshloginfile")}
        state.record.update({key: record[key] for key in kept})
        folder.adopt(state)
        if kept != {key: record[key] for key in kept}:
            folder.save_record(state.record)
        machine_set = None
        if machine_list is not None:
            env = gnu_parallel.environment(os.environ, scratch.path / "parallel-home", program)
            machine_set = machines.Machines(machine_list, cores, env, scratch.path / "sshlogins")
        run = Run(folder, state, program, parallel, scratch, machine_set,
                  min(jobs or cores, state.count), output, args.max_outage)
        writing(output.start)
        if not run.run(lambda: bool(stopped)):
            return stop(run, stopped[0], run_dir, state)
        write_result(output, state.done, run.saved_ms)
        text = run.parallel_errors()
        if text:
            sys.stderr.write(text)
        return 0
    except Failure as failure:
        if run is not None:
            run.stop()
            try:
                run.save()
            except Failure:
                pass
        say(str(failure))
        if run is not None and run_dir is not None:
            say_line(progress.stop_line(run_dir, state.record, state.done))
        return failure.status
    finally:
        if run is not None:
            run.stop()
        if folder is not None:
            folder.close()
        scratch.remove()


def write_result(output, done, spent_ms):
    """Writes the rest of the result: the pair lines of the slices of DONE not yet written, and
    the time report for SPENT_MS."""
    writing(lambda: (output.flush(done), output.time_report(spent_ms)))


def writing(action):
    """Runs ACTION, which writes to standard output; a failed write becomes a Failure."""
    try:
        action()
    except OSError:
        raise Failure("write error: standard output failed") from None


def check_interval(path, state, first, end):
    """Raises UsageError where the run folder PATH holds a run (STATE) of another interval than
    [FIRST, END]; FIRST None matches any."""
    if state is not None and first is not None and \
            (state.record["first"], state.record["end"]) != (first, end):
        raise UsageError(f"{path} holds the run of [{state.record['first']}, "
                         f"{state.record['end']}], not of [{first}, {end}]; nothing was changed")


def stop(run, number, run_dir, state):
    """Ends a run stopped by signal NUMBER: every try stopped, the time saved, the status line
    cleared, a line saying where the run stands, and the driver ended by that signal."""
    run.stop()
    try:
        run.save()
    except Failure:
        pass
    say_line(progress.stop_line(run_dir, state.record, state.done))
    run.scratch.remove()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
    return 128 + number


def say(message):
    """Writes MESSAGE to standard error as the driver's own line."""
    say_line(f"{NAME}: {message}")


def say_line(line):
    """Writes LINE to standard error, whatever becomes of it."""
    try:
        sys.stderr.write(f"{line}\n")
        sys.stderr.flush()
    except OSError:
        pass


def start(argv, version, launcher):
    """Runs the driver over ARGV (see main); returns its exit status, a failure's message said
    on standard error."""
    try:
        return main(argv, version, launcher)
    except Failure as failure:
        say(str(failure))
        return failure.status
    except OSError as error:  # --help, --version or --status to a standard output that fails
        if error.filename is not None:
            raise
        say("write error: standard output failed")
        return 1
