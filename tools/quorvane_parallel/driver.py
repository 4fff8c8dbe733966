"""The driver: what an invocation needs before it runs, the run (loop.py over rules.py), the
one way a run stops before its end, and the signals that stop it."""

import os
import shutil
import signal
import subprocess
import sys
import time

from . import command_line, gnu_parallel, logins, opinions, parallels, progress, rules
from . import run_folder, slices, slurm, standard_streams
from .command_line import CORES
from .amicable import converted
from .constants import NAME, OUT_OF_STEPS_STATUS
from .copies import Copies, working_folder
from .failures import Failure, UsageError
from .links import Watch
from .loop import Loop
from .machine_file import MachineFile
from .messages import duration, slice_name
from .output import Output, utf8_terminal
from .processes import ignored_at_start, signal_groups
from .run_record import new_record
from .scratch import Scratch, remove_stale
from .standard_streams import streams

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How long Ctrl+Z keeps stopping the jobs that GNU parallel starts after the first are stopped.
SUSPEND_SECONDS = 0.5
# How long a stop, or the end of a run, waits for standard error to take the last lines: a
# reader that does not take them never holds the driver.
MESSAGE_SECONDS = 1.0
# How long the start waits for standard output to take the first line, so that a write that
# fails at once fails before any search.
FIRST_WRITE_SECONDS = 1.0
RACE_SECONDS_VARIABLE = "QUORVANE_PARALLEL_RACE_SECONDS"


def local_cores():
    """The cores this driver may run on, as nproc counts them."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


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


class Plan:
    """What an invocation is to do, as its command line and the run folder say, found out
    before anything is written: the run folder (None: a temporary one) and the STATE read from
    it, the interval, the program, GNU parallel, the jobs and machines, and the record of a new
    run with its slices cut."""

    def __init__(self, args, launcher):
        """Reads the run folder that ARGS name and finds what the run needs; raises UsageError or
        Failure where it cannot run."""
        self.run_dir = run_folder.as_path(args.run_dir) if args.run_dir else None
        self.state = run_folder.read(self.run_dir) if self.run_dir is not None else None
        check_interval(self.run_dir, self.state, args.first, args.end)
        if self.state is None and args.first is None:
            raise UsageError(f"{self.run_dir} holds no run to go on with: give FIRST and END")
        kept = self.state.record if self.state is not None else None
        self.first = args.first if args.first is not None else kept["first"]
        self.end = args.end if args.end is not None else kept["end"]
        self.program = find_program(launcher)
        self.race_seconds = command_line.seconds_setting(os.environ, RACE_SECONDS_VARIABLE,
                                                         rules.RACE_SECONDS)
        if self.first >= self.end:
            return  # the program says it, see reject
        self.parallel = gnu_parallel.find()
        self.jobs, sshlogin, sshloginfile = settings(args, self.state)
        self.cores = local_cores()
        # Inside a Slurm job, its nodes, each slice a step; the steps the job may start, each
        # node's check of the program one of them; the window before its early signal.
        self.slurm = args.slurm
        self.steps = self.job = self.window = None
        if self.slurm:
            sshlogin, sshloginfile = [], []
            self.job = slurm.Job(os.environ)
            self.machines = self.job.machines
            for machine in self.machines:
                machine.copy = None  # its program is checked before its first slice
            self.steps = max(1, self.job.steps - len(self.machines))
            if self.job.left is not None and args.early_signal is not None:
                self.window = max(1.0, self.job.left - args.early_signal)
        else:
            self.machines = logins.read_machines(sshlogin, sshloginfile, self.jobs) \
                if sshlogin or sshloginfile else None
        # Where other machines run their slices: the copy of the program (a path whose part
        # after "/./" is the copy's name there), in a working folder of this driver's own.
        self.copy = self.workdir = None
        if self.machines is not None and any(m.watched for m in self.machines):
            real = os.path.realpath(self.program)
            self.copy = os.path.join(os.path.dirname(real), ".", os.path.basename(real))
            self.workdir = working_folder()
        self.check_share, check = check_settings(args, kept, self.machines)
        self.record = new_record(self.first, self.end, None, self.jobs, sshlogin,
                                            sshloginfile, check)
        # How this invocation writes its output, for the command that goes on with the run.
        self.record["output"] = {"plain": args.plain, "file": not os.isatty(1)}
        if self.state is None:
            slots = self.slots()
            longest = slices.slice_seconds_setting(os.environ)
            least = min(slurm.LEAST_SLICE_SECONDS, longest) if self.slurm else None
            # Each slice takes a step at least, and a few take more (failures, races, checks).
            most = self.steps // 2 if self.slurm else None
            # Slices long enough that the slots ask for no more starts than GNU parallel keeps
            # up with; a slice length set for a test is taken as it is.
            floor = 0.0
            if slices.SLICE_SECONDS_VARIABLE not in os.environ:
                floor = slices.start_floor(self.first, self.end, slots, self.widest(),
                                           args.start_rate or command_line.START_RATE)
            self.record["slices"] = slices.cut(self.first, self.end, slots, longest, least, most,
                                               floor, self.window)

    def slots(self):
        """How many slices run at once: on every machine its number of jobs, or for one that
        names none, as many as this machine has cores."""
        if self.machines:
            return sum(m.count or self.cores for m in self.machines)
        return self.jobs or self.cores

    def widest(self):
        """The most slices one other machine runs at once, where GNU parallel paces the logins
        to it (more than gnu_parallel.PACED_FROM jobs), else 0."""
        counts = [m.count or self.cores for m in self.machines or [] if not m.local]
        return max([n for n in counts if n > gnu_parallel.PACED_FROM], default=0)

    def reject(self):
        """Runs the program over an interval it rejects, for its own message; returns its exit
        status."""
        return subprocess.run([self.program], input=f"{self.first} {self.end}\n".encode(),
                              stdout=subprocess.DEVNULL).returncode


def check_settings(args, kept, found):
    """The share of slices this invocation checks twice, and the (share, seed) for the record,
    from ARGS's --check, the record KEPT (None for a new run) and the machines FOUND (None: this
    machine alone, as are logins of it all ":"); raises UsageError for a share given to a run on
    one machine."""
    count = len({m.login for m in found}) if found is not None else 1
    if args.check and count < 2:
        raise UsageError("--check needs two machines or more: a second opinion from the same "
                         "machine is none")
    kept_check = kept.get("check") if kept is not None else None
    seed = kept_check["seed"] if kept_check else opinions.new_seed()
    if args.check is not None:
        share = args.check
    elif kept_check:
        share = kept_check["share"]
    else:
        share = command_line.DEFAULT_CHECK if count >= 2 else 0.0
    return (share if count >= 2 else 0.0), (share, seed)


def main(argv, version, launcher):
    """Runs the driver over ARGV, knowing its VERSION and the LAUNCHER it was started by;
    returns its exit status, or ends by the signal that stopped it."""
    # A signal ignored when the driver starts (as nohup ignores SIGHUP, or a shell SIGINT for a
    # command in the background) stays ignored. Until the run starts there is nothing to stop:
    # any other ends the driver as it would.
    stop_signals = [n for n in STOP_SIGNALS if not ignored_at_start(n)]
    for number in stop_signals:
        signal.signal(number, signal.SIG_DFL)
    if 1 in standard_streams.prepare():
        raise Failure("standard output is closed: give it a file or a pipe (> FILE)")
    args = command_line.parse(argv, version)
    if args.status is not None:
        progress.print_status(run_folder.as_path(args.status), args.json)
        return 0
    if args.pairs is not None:
        found = progress.pairs_found(run_folder.as_path(args.pairs))
        sys.stdout.buffer.write(converted(found, args.plain, utf8_terminal()))
        sys.stdout.flush()
        return 0
    plan = Plan(args, launcher)
    if plan.first >= plan.end:
        return plan.reject()
    stopped = []
    for number in stop_signals:
        signal.signal(number, lambda number, _frame: stopped.append(number))
    remove_stale()
    scratch = Scratch()
    try:
        status = invoke(plan, args, scratch, stopped, not ignored_at_start(signal.SIGTSTP))
    finally:
        scratch.remove()
    if not output_taken(stopped):
        end_by(stopped[0])
    return status


def invoke(plan, args, scratch, stopped, suspends):
    """Carries out PLAN in the temporary folder SCRATCH: takes the run folder, makes or adopts
    the run, runs it (STOPPED telling of a signal; SUSPENDS: Ctrl+Z stops the searches with the
    driver) and queues its result; returns the exit status, or ends by the signal that stopped
    it."""
    folder = loop = state = None
    try:
        folder = run_folder.Folder(plan.run_dir or scratch.path / "run")
        state = run_folder.read(folder.path)  # another driver may have made it meanwhile
        check_interval(folder.path, state, plan.first, plan.end)
        if state is None:
            folder.create(plan.record)
            state = run_folder.State(plan.record, {}, 0)
        for warning in state.warnings:
            say(warning)
        output = Output(args.plain, utf8_terminal(), progress.StatusLine())
        if state.finished:
            # A finished run's folder is only read, so that its result can be written from a
            # folder that cannot be written.
            start_output(output)
            write_result(output, b"".join(state.done[k] for k in sorted(state.done)),
                         state.spent_ms)
            return 0
        for message in adopt(folder, state, plan.record):
            say(message)
        if plan.window is not None:
            said = window_said(plan.window, state)
            if said is not None:
                say(said)
        loop = make_loop(plan, args, scratch, folder, state, output)
        if suspends:
            def handler(_number, _frame):
                suspend(loop, handler)
            signal.signal(signal.SIGTSTP, handler)
        start_output(output)
        if not loop.run(lambda: bool(stopped)):
            if stopped:
                stop_run(loop, plan.run_dir, state)
                scratch.remove()
                end_by(stopped[0])
            return stop_run(loop, plan.run_dir, state, Failure(
                f"{steps_said(loop)}, as many as Slurm's MaxStepCount leaves room for: the next "
                "job goes on", OUT_OF_STEPS_STATUS))
        write_result(output, b"", loop.effects.saved_ms)
        messages = loop.parallels.messages().rstrip("\n")
        if messages:
            say_line(messages)
        checks = loop.rules.checks_said()
        if checks is not None:
            say(checks)
        if plan.slurm:
            say(steps_said(loop))
        if not output_taken(stopped):
            stop_run(loop, plan.run_dir, state)
            scratch.remove()
            end_by(stopped[0])
        if output.failed() is not None:
            raise Failure("write error: standard output failed")
        if loop.rules.wrong_written:
            again = f"{NAME} --run-dir {plan.run_dir} writes the corrected whole" \
                if plan.run_dir is not None else f"run {NAME} again for the whole result"
            say(f"the pair lines written above include wrong results from "
                f"{', '.join(sorted(loop.rules.wrong_written))}, done again since: {again}")
            return 1
        return 0
    except Failure as failure:
        if loop is None:
            say(str(failure))
            return failure.status
        return stop_run(loop, plan.run_dir if plan.run_dir is not None else False, state, failure)
    finally:
        if suspends:
            signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        if loop is not None:
            loop.stop()
        if folder is not None:
            folder.close()


def suspend(loop, handler):
    """Stops the searches of LOOP on this machine and then the driver itself, as Ctrl+Z asks;
    once the driver is continued (fg), continues them and leaves the time it was stopped out
    of the pace of the estimate and out of the outage. HANDLER is SIGTSTP's, set again after."""
    loop.effects.output.status_line.clear()
    streams().drain(MESSAGE_SECONDS / 4)
    # GNU parallel starts a job in the slot of one that ended just before the stop: each
    # new job is stopped too, for as long as one may still start.
    groups = set()
    began = time.monotonic()
    until = began + SUSPEND_SECONDS
    while True:
        new = loop.parallels.job_groups() - groups
        signal_groups(new, signal.SIGSTOP)
        groups |= new
        if time.monotonic() >= until:
            break
        time.sleep(0.05)
    signal.signal(signal.SIGTSTP, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTSTP)  # returns once continued
    signal.signal(signal.SIGTSTP, handler)
    signal_groups(groups, signal.SIGCONT)
    paused = time.monotonic() - began
    loop.effects.clock.pause(paused)
    if loop.watch is not None:
        loop.watch.pause(paused)
    loop.effects.last_save = 0.0  # saved and drawn at once, with the pace as it was


def window_said(window, state):
    """What a job of WINDOW seconds before its early signal says at its start where the run of
    STATE has a slice left longer than that (as a run cut by a job of more time has), else
    None."""
    longest = slices.longest_left(state.record["slices"], state.done)
    if longest is None or longest[1] <= window:
        return None
    number, seconds = longest
    return (f"this job has {duration(window)} before its early signal, less than "
            f"{slice_name(state.record, number)} takes, about {duration(seconds)} of one CPU: "
            "it may end before that slice does; jobs given more time finish it")


def steps_said(loop):
    """The steps of the Slurm job that LOOP has started, in words: its tries and the checks of
    the program on its nodes."""
    checks = loop.watch.copies.checks if loop.watch is not None else 0
    return (f"this job has started {loop.rules.fed_count + checks} steps: "
            f"{loop.rules.fed_count} tries and {checks} checks of the program")


def stop_run(loop, run_dir, state, failure=None):
    """The one way a run stops before its end, stopped by a signal (FAILURE None), out of
    steps or failed (FAILURE the message and the status): every try stopped, the time saved,
    the status line cleared, the FAILURE's message said, and the line that says where the run
    stands, with the run folder RUN_DIR (None: a run without one, whose line says that nothing
    was kept; False: a failed run without one, which says nothing more); returns the status."""
    loop.stop()
    try:
        loop.effects.save()
    except Failure:
        pass
    if failure is not None:
        say(str(failure))
    if run_dir is not False:
        say_line(progress.stop_line(run_dir, state.record, state.done))
    return failure.status if failure is not None else None


def make_loop(plan, args, scratch, folder, state, output):
    """The Loop of PLAN's run over the run FOLDER and its STATE, in the temporary folder
    SCRATCH, writing to OUTPUT: the rules, the GNU parallels, the machines and the clock."""
    count = state.count
    jobs = min(plan.jobs or plan.cores, count)
    env = environment(plan, scratch)
    watch = machines = None
    if plan.machines is not None:
        machines = rules.Machines(plan.machines, plan.cores,
                                  copies=plan.copy is not None or plan.slurm)
        copies = Copies(machines, plan.parallel, env, plan.copy, plan.workdir, (scratch.lock,),
                        check=plan.program if plan.slurm else None,
                        ending=(slurm.STEP_TERMSEQ, slurm.STEP_END_SECONDS) if plan.slurm
                        else None)
        watch = Watch(machines, plan.parallel, env, MachineFile(scratch.path / "sshlogins"),
                      None, copies, (scratch.lock,))
    rules_ = rules.Rules(state.record, state.done, state.who, machines, jobs, plan.check_share,
                         plan.race_seconds, plan.steps, plan.program)
    # The estimate: a wave is as many slices as run at once, of the slices left.
    left_count = count - len(state.done)
    enough = max(1, min(left_count, plan.slots() or jobs))
    wave = enough * (1 - rules_.share) / left_count if left_count else 0.0
    clock = progress.Clock(state.spent_ms, rules_.share, state.pace, wave, enough)
    return Loop(rules_, folder, state, make_parallels(plan, scratch, folder, jobs), watch,
                output, clock, args.max_outage, steps=plan.steps is not None)


def adopt(folder, state, record):
    """Makes FOLDER, whose run STATE is not finished, ready for this invocation, keeping the
    jobs and machines of RECORD, this invocation's, in its record; returns the messages that
    tell what was mended in it."""
    kept = {key: state.record.get(key)
            for key in ("jobs", "sshlogin", "sshloginfile", "check", "output")}
    state.record.update({key: record[key] for key in kept})
    messages = folder.adopt(state) or []
    if kept != {key: record[key] for key in kept}:
        folder.save_record(state.record)
    return messages


def environment(plan, scratch):
    """The environment of PLAN's GNU parallels, in the temporary folder SCRATCH: inside a Slurm
    job, each "ssh" a step of it, named for the run."""
    env = gnu_parallel.environment(os.environ, scratch.path / "parallel-home", plan.program,
                                   scratch.path)
    if plan.slurm:
        env.update(PARALLEL_SSH=slurm.STEP_COMMAND, QUORVANE_STEP_OPTIONS=plan.job.step_options,
                   QUORVANE_RUN=plan.run_dir.name if plan.run_dir is not None else NAME)
    return env


def make_parallels(plan, scratch, folder, jobs):
    """The GNU parallels that run PLAN's slices, JOBS at once on this machine alone, from the
    temporary folder SCRATCH, holding its lock and that of the run FOLDER; inside a Slurm job,
    a stop gives each step a few seconds to be cancelled."""
    env = environment(plan, scratch)
    if plan.workdir is not None:
        env["QUORVANE_COPY"] = os.path.basename(plan.copy)
    machines_file = scratch.path / "sshlogins" if plan.machines is not None else None
    command = gnu_parallel.paced(plan.parallel, scratch.path)
    if plan.slurm:
        command += ["--termseq", slurm.STEP_TERMSEQ]
    return parallels.Parallels(command, jobs, machines_file, plan.workdir, env, scratch.path,
                               (folder.lock, scratch.lock))


def start_output(output):
    """Queues what comes before the pair lines, and waits a moment for it to be written, so that
    a standard output that fails at once (a full disk) fails before any search."""
    writing(output.start)
    streams().out.writer.drain(FIRST_WRITE_SECONDS)
    if output.failed() is not None:
        raise Failure("write error: standard output failed")


def output_taken(stopped):
    """Waits until standard output has taken all that was queued, as long as its reader takes,
    or until a stop signal comes (STOPPED); returns False for the signal."""
    while not streams().out.writer.drain(0.2):
        if stopped:
            return False
    return True


def write_result(output, lines, spent_ms):
    """Writes the rest of the result: the pair LINES not written yet (b"" after a run, which
    wrote them as they came), and the time report for SPENT_MS."""
    writing(lambda: (output.pairs(lines), output.time_report(spent_ms)))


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


def end_by(number):
    """Ends the driver by signal NUMBER, once standard error has taken its last lines or a
    moment has passed."""
    streams().drain(MESSAGE_SECONDS)
    signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
    os.kill(os.getpid(), number)
    os._exit(128 + number)  # where the signal's default action does not end the process


def say(message):
    """Writes MESSAGE to standard error as the driver's own line."""
    say_line(f"{NAME}: {message}")


def say_line(line):
    """Queues LINE for standard error, whatever becomes of it."""
    streams().err.write(f"{line}\n")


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
    finally:
        streams().drain(MESSAGE_SECONDS)
