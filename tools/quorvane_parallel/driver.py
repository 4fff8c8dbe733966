"""The driver: what an invocation needs before it runs, the one loop that ties the parts
together while it runs, and the signals that stop it."""

import os
import queue
import shutil
import signal
import subprocess
import time

from . import command_line, gnu_parallel, judging, machines, progress, run_folder, slices
from . import checking, opinions, slurm, standard_streams, tries
from .here import HereTry
from .command_line import CORES, NAME
from .failures import Failure, UsageError
from .output import Output, utf8_terminal
from .scratch import Scratch, parallel_temporary_folder, remove_stale
from .scratch import temporary_folder_full
from .standard_streams import streams

# How often the time spent is saved and the status line redrawn between slices.
SAVE_SECONDS = 5.0
STATUS_SECONDS = 5.0
# How long GNU parallel may take to remove the program's copies once every slice is done.
CLEAN_UP_SECONDS = 60.0
# How often the tries that run now are read from their processes.
SCAN_SECONDS = 2.0
# How long Ctrl+Z keeps stopping the jobs that GNU parallel starts after the first are stopped.
SUSPEND_SECONDS = 0.5
# The key of a try that ran on a login that GNU parallel made of a host group (see machine_key).
STRAY = "?"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How long a stop, or the end of a run, waits for standard error to take the last lines: a
# reader that does not take them never holds the driver.
MESSAGE_SECONDS = 1.0
# How long the start waits for standard output to take the first line, so that a write that
# fails at once fails before any search.
FIRST_WRITE_SECONDS = 1.0


def local_cores():
    """The cores this driver may run on, as nproc counts them."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def ignored_at_start(number):
    """Whether signal NUMBER was ignored when the driver started: as Python tells it, or where
    it does not (PyPy says every signal has its default action), as Linux tells it. PyPy sets
    its own SIGINT handler before any of this runs, so under PyPy an ignored SIGINT is not
    known (SIGHUP and SIGTERM are)."""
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
    """One invocation's run of the slices not done yet, over its run folder: the slices still to
    hand out, the GNU parallels that run them, the machines, and what is kept and written."""

    def __init__(self, folder, state, parallels, machine_set, jobs, output, max_outage,
                 race_seconds=tries.RACE_SECONDS, check_share=0.0, program=None, steps=None,
                 slots=None):
        """FOLDER held, STATE read from it, PARALLELS to run the slices, MACHINE_SET (None for
        this machine alone, JOBS at once), OUTPUT for the pair lines, MAX_OUTAGE seconds
        without an answer before the run gives up, RACE_SECONDS at the least before a try
        is raced, CHECK_SHARE of the slices run twice (with the seed in the record), the
        PROGRAM that runs a slice here where the results of others do not agree, the most
        tries this invocation may start (STEPS, inside a Slurm job; None: no limit) and the
        SLOTS of all its machines (None: JOBS)."""
        self.folder = folder
        self.record = state.record
        self.done = state.done  # the pair lines of each finished slice, by number
        self.who = state.who  # the logins of the machines that did each, and agreed
        self.program = program
        self.count = state.count
        self.parallels = parallels
        self.machines = machine_set
        self.jobs = jobs
        self.output = output
        self.max_outage = max_outage
        self.shares = slices.shares(self.record["first"], self.record["end"],
                                    self.record["slices"])
        self.share = sum(self.shares[k - 1] for k in self.done)
        # The estimate: a wave is as many slices as run at once, of the slices left.
        left_count = self.count - len(self.done)
        enough = max(1, min(left_count, slots or jobs))
        wave = enough * (1 - self.share) / left_count if left_count else 0.0
        self.clock = progress.Clock(state.spent_ms, self.share, state.pace, wave, enough)
        self.queue = judging.SliceQueue(k for k in range(1, self.count + 1) if k not in self.done)
        self.tries = tries.Tries(self.record, self.shares, race_seconds)
        if self.machines is not None:
            self.machines.log = self.log  # each change of a machine, a line of the run's log
        self.failures = tries.Failures()
        check = self.record.get("check")
        self.checked = checking.checked_slices(check["seed"], check_share, self.count) \
            if check and check_share > 0 else set()
        self.opinions = opinions.Opinions()
        if self.machines is not None:
            for machine in self.machines.machines:
                why = self.record.get("wrong", {}).get(machine.login)
                if why is not None and not machine.local:
                    self.machines.set_aside(machine, f"found wrong earlier in this run: {why}")
        self.here_tries = {}  # the HereTry of each slice run here to decide it
        self.written = {}  # the pair lines written of each slice done again, by number
        self.wrong_written = set()  # the machines whose wrong results were written
        self.host_keys = {}  # the key of each machine by GNU parallel's name for it
        self.steps = steps
        self.fed_count = 0  # the tries handed to GNU parallel
        self.out_of_steps = False  # no try may start any more: the run stops once none runs
        self.last_scan = 0.0
        self.last_save = self.last_draw = time.monotonic()
        self.saved_none_since = None
        self.saved_ms = state.spent_ms
        self.finished_at = None  # when the last slice was done, by the monotonic clock
        self.finished_ms = None  # the time the run had spent then

    def run(self, stop_requested):
        """Runs the slices not done yet, writing their pair lines as they come, until every slice
        is done and every GNU parallel has ended; returns False where STOP_REQUESTED() tells of
        a signal first."""
        self.save()
        writing(lambda: self.output.flush(self.done))
        self.draw()
        while len(self.done) < self.count or self.parallels.running:
            if self.finished_at is not None:
                # Every slice is done: GNU parallel removes the program's copies. A stop, a
                # lost machine or a clean-up that takes long ends that, not the run.
                if stop_requested() or time.monotonic() - self.finished_at > CLEAN_UP_SECONDS:
                    self.parallels.stop()
                    break
            elif stop_requested() or (self.out_of_steps and not self.parallels.running):
                return False
            elif self.machines is not None:
                self.machines.tick(time.monotonic())
                if self.machines.all_set_aside():
                    raise Failure("every machine has been set aside: no slice can run any more "
                                  "(see the lines above)")
                self.give_up_after(time.monotonic())
            if self.output.failed() is not None:
                raise Failure("write error: standard output failed")
            self.hand_out()
            self.parallels.pump()
            self.take_events()
            now = time.monotonic()
            if now - self.last_scan >= SCAN_SECONDS and self.finished_at is None:
                self.watch_tries(now)
            if now - self.last_save >= SAVE_SECONDS or self.none_since() != self.saved_none_since:
                self.save()
                self.draw()  # with the time just saved, as --status reads it
            elif now - self.last_draw >= STATUS_SECONDS:
                self.draw()
        self.save()
        return True

    def hand_out(self):
        """Feeds the slices still to hand out to GNU parallel while some machine answers, and
        closes its input once every slice is handed out."""
        self.queue.release(time.monotonic())
        if self.out_of_steps:
            return
        if self.queue and (self.machines is None or self.machines.answering()):
            capacity = self.machines.capacity() if self.machines is not None else self.jobs
            numbers = [self.queue.take()
                       for _ in range(min(len(self.queue), self.parallels.wanted(capacity)))]
            for number in numbers:
                self.feed(number, self.steer(number, self.failures.failed_on(number)))
        if not self.queue:
            # Nothing to hand out now (every slice handed out, or those left held back a
            # moment): a GNU parallel whose queue runs dry waits on its open input, reaping no
            # job, so its input is closed; what is handed out later goes to a new one.
            self.parallels.close_input()

    def feed(self, number, groups, raced=False):
        """Hands slice NUMBER to GNU parallel, to run in the host groups GROUPS (None: on any
        machine); RACED marks a second try of a slice that is raced.

        With --hostgroups, GNU parallel gives a line that names no groups the groups it knows as
        it reads it, so that a machine that joins the file of machines later would find none it
        may run, and GNU parallel, looking for one, would read on and block on its input,
        reaping no job (get_job_with_sshlogin and Arg::new in /usr/bin/parallel). So a line for
        any machine names every machine's group, those not in the file yet and those set aside
        among them (a line that names at least one group GNU parallel knows takes no other for
        a login). A slice steered to some machines goes to a GNU parallel of its own, whose
        input is closed at once, so that no GNU parallel waits on its input for a line its free
        slots may run."""
        listed = groups
        if listed is None and self.machines is not None:
            # Those set aside too: GNU parallel runs on them until it reads the file again.
            listed = "+".join(m.group for m in self.machines.machines if m.group is not None)
        if self.out_of_steps:
            return  # this invocation starts no more tries: the next goes on with the slice
        run, seq = self.parallels.feed([(number, *self.record["slices"][number - 1], listed)],
                                       apart=groups is not None)
        self.tries.fed(number, run, seq, time.monotonic(), groups is not None)
        if raced:
            self.tries.active[(run, seq)].raced = True
        self.fed_count += 1
        if self.steps is not None and self.fed_count >= self.steps:
            # The tries fed run to their end; then the run stops, for the next job to go on.
            self.out_of_steps = True
            self.parallels.close_input()

    def steer(self, number, avoid):
        """The host groups, joined with "+", of the machines that slice NUMBER should run on to
        keep away from the machines whose keys are AVOID, or None where it may run on any (no
        machine to avoid, or none other). Only usable machines are named: the file of
        machines, which the new GNU parallel of a steered slice reads as it starts, holds
        them."""
        if self.machines is None or not avoid:
            return None
        usable = self.machines.usable()
        allowed = [m.group for m in usable if m.group not in avoid]
        # A machine set aside stays GNU parallel's until it reads the file again, so a slice
        # that failed there is steered even when every usable machine may run it.
        if not allowed or (len(allowed) == len(usable) and
                           not any(m.group in avoid for m in self.machines.machines)):
            return None
        return "+".join(allowed)

    def machine_key(self, groups):
        """The key of the machine whose host groups are GROUPS (as PARALLEL_HOSTGROUPS gives
        them): its own group, or ":" for this machine alone or one not known; STRAY where GROUPS
        name a machine's group but not its login. GNU parallel puts each login among its own
        host groups ("q2+h2+1/h2"); a line steered to groups that are all gone from the file of
        machines when GNU parallel reads it makes GNU parallel add each group as a login of its
        own and run the line there (Arg::new in /usr/bin/parallel): "ssh q2", whose result is
        no machine's of the run."""
        if self.machines is None or not groups:
            return gnu_parallel.HERE
        names = groups.split("+")
        for name in names:
            machine = self.machines.by_group(name)
            if machine is not None:
                known = machine.login in names or \
                    any(n.endswith("/" + machine.login) for n in names)
                return machine.group if known else STRAY
        return gnu_parallel.HERE

    def key_of_host(self, host):
        """The key of the machine that GNU parallel's job log names HOST, for a try not seen
        running: as learned from the tries seen running, or from the machines' own jobs, else
        that of the machine whose login is HOST; STRAY for a login that is no machine of the
        run (see machine_key)."""
        if host == gnu_parallel.HERE or self.machines is None:
            return gnu_parallel.HERE
        if host in self.host_keys:
            return self.host_keys[host]
        for machine in self.machines.machines:
            if host in (machine.login, machine.known_as) and machine.group is not None:
                return machine.group
        return STRAY

    def where(self, key):
        """How messages name the machine whose key is KEY."""
        if key == gnu_parallel.HERE or self.machines is None:
            return "this machine"
        machine = self.machines.by_group(key)
        return machine.name if machine is not None else key

    def watch_tries(self, now):
        """Reads which tries run now and where: ends those of slices already done, races those
        that have run far longer than they should, hands out again those steered to machines
        that have not taken them, and gives up those of machines found lost."""
        self.last_scan = now
        running = self.parallels.running_jobs(now)
        for run, job in running:
            key = self.machine_key(job.hostgroups)
            if job.login is not None and key != STRAY:
                self.host_keys[job.login] = key
            tried = self.tries.seen(run, job, key)
            if tried is not None and tried.number in self.done:
                self.end_job(job)
        for tried in self.tries.stuck(now):
            self.race(tried, now)
        capacity = self.machines.capacity() if self.machines is not None else self.jobs
        if len(running) < capacity:
            for tried in self.tries.unstarted(now):
                tried.raced = True
                self.feed(tried.number, None, raced=True)
        if self.machines is not None and hasattr(self.machines, "take_lost"):
            for machine in self.machines.take_lost():
                for tried in self.tries.running():
                    if tried.machine == machine.group and not tried.given_up:
                        tried.given_up = True
                        self.end_job(tried.job)

    def end_job(self, job):
        """Ends the try that GNU parallel's JOB runs, alone; inside a Slurm job, as a step."""
        gnu_parallel.end_job(job, step=self.steps is not None)

    def race(self, tried, now):
        """Gives the slice of TRIED, which has run far longer than it should, a second try on
        another machine where the run has one; the first whole result counts."""
        tried.raced = True
        groups = self.steer(tried.number, {tried.machine})
        self.feed(tried.number, groups, raced=True)
        self.log(f"{run_folder.slice_name(self.record, tried.number)} on "
                 f"{self.where(tried.machine)} has run for {duration(now - tried.started)}: "
                 "raced by a second try" + (" on another machine" if groups else ""))

    def longest(self):
        """The try that has run longest now, as (slice number, machine, seconds), or None."""
        found = self.tries.longest(time.monotonic())
        if found is None:
            return None
        tried, seconds = found
        return tried.number, self.where(tried.machine), seconds

    def log(self, text):
        """Writes TEXT to standard error as a line of the run's log, with the time, the status
        line kept below it."""
        self.output.status_line.clear()
        say_line(f"{time.strftime('%H:%M:%S')} {NAME}: {text}")
        self.draw()

    def take_events(self):
        """Takes in the events that come within a moment: tries that ended, GNU parallels that
        ended."""
        try:
            event = self.parallels.events.get(timeout=0.2)
            while True:
                if event[0] == "ended":
                    self.ended(*event[1:])
                elif event[0] == "here":
                    self.here_ended(*event[1:])
                else:
                    self.over(event[1])
                event = self.parallels.events.get_nowait()
        except queue.Empty:
            pass

    def ended(self, run, seq, host, status, signal_number, output, errors):
        """Takes in the end of the try SEQ of the GNU parallel RUN on HOST, which wrote OUTPUT and
        ERRORS: keeps a whole one (and ends the other tries of its slice), hands out again one
        that never reached its machine or whose machine was lost, counts a failed one against
        its slice and its machine, setting the machine aside or stopping the run where they have
        failed too often, and sets aside at once a machine whose try wrote what the program
        never writes."""
        if not run.seen_a_job and self.machines is not None and \
                self.machines.changed > run.started_at:
            # GNU parallel takes the time stamp of the file of machines as it first looks at
            # it, once it starts jobs: a change before then would go unseen.
            self.machines.rewrite(time.monotonic())
        tried = self.tries.ended(run, seq)
        number = run.ended(seq)
        if number is None or number in self.done:
            self.hand_out()
            return
        now = time.monotonic()
        # Where the try ran, as this machine saw it: its job's environment, or the job log.
        key = tried.machine if tried is not None and tried.machine is not None \
            else self.key_of_host(host)
        if key == STRAY:
            # Run where no machine of the run is: not a try; the slice runs again.
            if not self.tries.of_slice(number):
                self.queue.put_back(number)
            self.hand_out()
            return
        program = self.parallels.env["QUORVANE_PROGRAM"] if host == gnu_parallel.HERE \
            else f"quorvane on {host}"
        outcome = judging.judge(output, errors, status, signal_number, host, program, number)
        if self.found_wrong_before(key):
            # GNU parallel runs on a machine set aside until it reads the file of machines
            # again: what a machine found wrong did since is no result, and no failure.
            if not self.tries.of_slice(number):
                self.queue.put_back(number)
            self.hand_out()
            return
        if outcome.kind == "done":
            wrong = checking.wrong_pair(outcome.pairs, *self.record["slices"][number - 1])
            if wrong is not None:
                outcome = judging.Outcome("wrong", cause=wrong)
        if outcome.kind == "wrong":
            self.wrong_result(number, key, outcome.cause)
            outcome = judging.Outcome("failed", cause=f"a wrong result: {outcome.cause}")
        others = self.tries.of_slice(number)
        if outcome.kind != "done" and tried is not None and tried.given_up:
            # Its machine was lost: the try is given up, not counted, and runs elsewhere.
            if not others:
                self.queue.put_back(number)
            self.hand_out()
            return
        if outcome.kind == "unreached":
            self.machines.ask_now(now)
            if others:
                self.hand_out()
                return
            if not self.queue.give_back(number, now):
                # A machine that answers when asked but turns every job away: its own fault.
                outcome = judging.Outcome(
                    "failed", cause=f"it never reached its machine, {judging.UNREACHED_TRIES} "
                    "times in a row", errors=last_lines(self.parallels.messages(), 5))
                of_program = True
        else:
            of_program = not (host != gnu_parallel.HERE and status == judging.SSH_FAILED)
        if outcome.kind == "failed":
            self.failed(number, key, outcome, bool(others), of_program)
        self.hand_out()  # a slot is free: GNU parallel waits for its next line
        if outcome.kind == "done":
            self.tries.whole(tried, now)
            self.failures.whole(key)
            if number in self.checked:
                given = self.opinions.given(number) | {self.opinion_key(key)}
                self.follow(number, self.opinions.add(number, self.opinion_key(key),
                                                      outcome.pairs, bool(self.allowed(given))))
            else:
                self.keep(number, outcome.pairs, self.login(key))

    def found_wrong_before(self, key):
        """Whether the machine whose key is KEY has been found wrong in this run."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return machine is not None and not machine.local and \
            machine.login in self.record.get("wrong", {})

    def opinion_key(self, key):
        """The key of the machine KEY as second opinions know it: HERE for this machine, whether
        it is one of the run's machines or not."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return gnu_parallel.HERE if machine is None or machine.local else key

    def login(self, key):
        """The login, as the user gave it, of the machine whose key is KEY (":" for this one)."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return machine.login if machine is not None else gnu_parallel.HERE

    def allowed(self, avoid):
        """The host groups of the usable machines whose second-opinion keys are not in AVOID."""
        if self.machines is None:
            return []
        return [m.group for m in self.machines.usable() if self.opinion_key(m.group) not in avoid]

    def follow(self, number, verdict):
        """Does what the VERDICT on the results of the checked slice NUMBER so far asks: keeps
        the result that stands and sets aside the machines that gave another, or has the slice
        tried again on a machine that has given none (on this one, where there is no other);
        fails where no result stands."""
        name = run_folder.slice_name(self.record, number)
        if verdict.none:
            raise Failure(f"{name}: no two of the results of {self.names(verdict.losers)} agree, "
                          "this machine's among them")
        if verdict.decided:
            if verdict.losers:
                self.disagreed(number, verdict)
            by = self.login(verdict.winners[0])
            agreed = self.login(verdict.winners[1]) if len(verdict.winners) > 1 else None
            self.keep(number, verdict.pairs, by, agreed)
            return
        given = self.opinions.given(number)
        if len(given) >= 2:
            self.log(f"{name}: the results of {self.names(sorted(given))} differ: a try on "
                     + ("this machine" if verdict.here_next else "another machine") + " decides")
        # A try in flight on another machine gives the next result; not one on a machine that
        # gave one, nor a try that was raced or its race copy, which may be stuck: those are
        # given up (not counted), and a stuck one's machine is avoided too.
        avoid, waiting = set(verdict.avoid), False
        for other in self.tries.of_slice(number):
            key = self.opinion_key(other.machine) if other.machine is not None else None
            if key in verdict.avoid or other.raced:
                if key is not None:
                    avoid.add(key)
                other.given_up = True
                if other.job is not None:
                    self.end_job(other.job)
            else:
                waiting = True
        if waiting or number in self.here_tries:
            return
        if verdict.here_next or not self.allowed(avoid):
            first, end = self.record["slices"][number - 1]
            self.here_tries[number] = HereTry(number, self.program, first, end,
                                              self.parallels.events)
        else:
            self.feed(number, "+".join(self.allowed(avoid)))

    def names(self, keys):
        """The machines whose keys are KEYS as a message names them: "a, b and this machine"."""
        words = [self.where(k) for k in keys]
        return words[0] if len(words) == 1 else f"{', '.join(words[:-1])} and {words[-1]}"

    def disagreed(self, number, verdict):
        """Takes in that the machines VERDICT.LOSERS gave slice NUMBER another result than the
        one that stands: each is found wrong. This machine found wrong stops the run."""
        name = run_folder.slice_name(self.record, number)
        winners, losers = self.names(verdict.winners), self.names(verdict.losers)
        self.log(f"{name}: the result of {winners} stands, that of {losers} differs")
        self.record.setdefault("disagreed", []).append(number)
        self.folder.save_record(self.record)
        for key in verdict.losers:
            if key == gnu_parallel.HERE:
                raise Failure(f"{name}: the result of this machine differs from that of "
                              f"{winners}")
        for key in verdict.losers:
            self.found_wrong(key, f"its result for {name} differs from that of {winners}")

    def wrong_result(self, number, key, wrong):
        """Takes in that a try of slice NUMBER on the machine whose key is KEY reported the pair
        WRONG (in words), which does not hold: the machine is found wrong. A wrong result from
        this machine itself stops the run: there is none to trust more."""
        name = run_folder.slice_name(self.record, number)
        if self.opinion_key(key) == gnu_parallel.HERE:
            raise Failure(f"{name}: a wrong result on this machine: {wrong}")
        self.found_wrong(key, f"it reported a wrong result for {name}: {wrong}")

    def found_wrong(self, key, why):
        """Sets aside for the run, and in the record for every resume, the machine whose key is
        KEY, telling WHY, and runs again every slice it did that no second try agreed with."""
        machine = self.machines.by_group(key)
        self.machines.set_aside(machine, why)
        self.record.setdefault("wrong", {})[machine.login] = why
        self.folder.save_record(self.record)
        for tried in self.tries.running():
            if tried.machine == key:
                self.end_job(tried.job)  # what it gives counts for nothing now
        again = sorted(n for n, (by, agreed) in self.who.items()
                       if by == machine.login and agreed is None and n in self.done)
        for number in again:
            if number < self.output.next:
                self.written.setdefault(number, (self.done[number], machine.login))
            del self.done[number], self.who[number]
            self.share -= self.shares[number - 1]
            self.queue.put_back(number)
        if again:
            self.log(f"{machine.name}: {len(again)} of its slices had no second opinion and "
                     f"run again: {run_folder.listed(again)}")

    def here_ended(self, number, pairs, why):
        """Takes in the end of the try of slice NUMBER run here to decide it: PAIRS, or None
        where it failed (WHY, in words)."""
        self.here_tries.pop(number, None)
        if number in self.done:
            return
        name = run_folder.slice_name(self.record, number)
        if pairs is None:
            raise Failure(f"{name}: its try on this machine, to decide between the results of "
                          f"other machines, failed: {why}")
        wrong = checking.wrong_pair(pairs, *self.record["slices"][number - 1])
        if wrong is not None:
            raise Failure(f"{name}: a wrong result on this machine: {wrong}")
        self.follow(number, self.opinions.add(number, gnu_parallel.HERE, pairs, False))

    def checks_said(self):
        """How many slices were checked twice and whether all agreed, in words; None where the
        run checks none."""
        twice, differed = progress.check_counts(self.who, self.record)
        if not self.checked and not twice and not differed:
            return None
        said = f"{twice} of {self.count} slices checked twice"
        return said + (f": on {differed} the results differed, and the majority's stand"
                       if differed else ": all agreed")

    def failed(self, number, key, outcome, others, of_program):
        """Counts the failed try of slice NUMBER on the machine whose key is KEY against the
        slice and, where it failed OF_PROGRAM (not of its link), the machine: sets the machine
        aside once it has failed often enough, and stops the run once the slice has failed
        TRIES tries on as many different machines as the run has, up to TRIES; else hands it
        out again, away from the machines it failed on, unless OTHERS (another try of it is in
        flight)."""
        where = self.where(key)
        count = self.queue.count_failure(number)
        name = run_folder.slice_name(self.record, number)
        if self.machines is not None:
            self.log(f"{name}: its try on {where} failed: {outcome.cause}")
        if self.failures.failed(number, key, of_program) and self.machines is not None and \
                key != gnu_parallel.HERE and self.machines.by_group(key) is not None:
            words = last_lines(outcome.errors, 1) if outcome.errors else ""
            if words.startswith((gnu_parallel.NO_COPY_MARKER, gnu_parallel.NO_PROGRAM_MARKER)):
                words = ""  # the slice command's own words, which the cause tells already
            self.machines.set_aside(self.machines.by_group(key),
                                    f"its program failed {tries.MACHINE_FAILURES} tries in a "
                                    f"row, the last: {outcome.cause}" +
                                    (f": {words}" if words and words not in outcome.cause else ""))
        if others:
            return
        usable = len(self.machines.usable()) if self.machines is not None else 1
        # Failures on machines set aside since tell nothing of the slice itself.
        machines_failed = len([k for k in self.failures.failed_on(number)
                               if not self.set_aside_key(k)])
        if count >= judging.TRIES and (machines_failed >= min(judging.TRIES, max(1, usable))
                                       or count >= 3 * judging.TRIES):
            message = f"{name}: failed {count} tries, the last on {where}: {outcome.cause}"
            raise Failure(message + (f"\n{outcome.errors}" if outcome.errors else ""))
        self.queue.put_back(number)

    def set_aside_key(self, key):
        """Whether the machine whose key is KEY is one of the run's, set aside."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return machine is not None and machine.aside is not None

    def keep(self, number, pairs, by, agreed=None):
        """Keeps the pair lines PAIRS of slice NUMBER, the result of the machine whose login is
        BY that the machine AGREED agreed with (None: none), in the journal, ends its other
        tries, and writes what now follows the lines written. A slice done again whose lines
        were written before and differ marks their machine's wrong results as written."""
        self.folder.append(number, pairs, by, agreed)
        self.done[number] = pairs
        self.who[number] = (by, agreed)
        if number in self.written:
            written, login = self.written.pop(number)
            if written != pairs:
                self.wrong_written.add(login)
        for other in self.tries.of_slice(number):
            if other.job is not None:
                self.end_job(other.job)
        self.share += self.shares[number - 1]
        self.clock.slice_done(self.share)
        if len(self.done) == self.count:
            # The run's time ends with its last slice, not with the clean-up after it.
            self.finished_at = time.monotonic()
            self.finished_ms = self.clock.spent_ms()
            self.save()
        writing(lambda: self.output.flush(self.done))
        self.draw()

    def over(self, run):
        """Takes in the end of the GNU parallel RUN; fails where a slice it was given is neither
        done nor handed out again."""
        self.tries.forget(run)
        missing = [k for k in self.parallels.over(run) if k not in self.done]
        if missing:
            messages = self.parallels.messages()
            cause = "GNU parallel ended before it was done"
            if temporary_folder_full(messages):
                cause = (f"the temporary folder {parallel_temporary_folder()} is full, where GNU "
                         "parallel keeps the output of each slice: free some room, or name "
                         "another in TMPDIR")
            raise Failure(f"{run_folder.slice_name(self.record, missing[0])}: {cause}\n"
                          f"{messages}".rstrip())

    def give_up_after(self, now):
        """Fails once no machine has answered for the time allowed."""
        since = self.machines.none_since
        if since is not None and now - since >= self.max_outage:
            raise Failure(f"no machine has answered since "
                          f"{progress.wall_clock(self.machines.none_since_wall)}, for "
                          f"{now - since:.0f} s: no connection")

    def none_since(self):
        """Since when no machine has answered (seconds since 1970), or None."""
        return self.machines.none_since_wall if self.machines is not None else None

    def save(self):
        """Saves the time spent so far, and since when no machine has answered."""
        self.saved_none_since = self.none_since()
        self.saved_ms = self.finished_ms if self.finished_ms is not None else self.clock.spent_ms()
        longest = self.longest()
        if longest is not None:
            number, where, seconds = longest
            longest = (number, where, time.time() - seconds)
        self.folder.save_time(self.saved_ms, self.clock.invocation, self.saved_none_since,
                              longest, (self.clock.left(self.share), time.time(),
                                        self.clock.pace))
        self.last_save = time.monotonic()

    def draw(self):
        """Redraws the status line."""
        self.output.status_line.draw(len(self.done), self.count, self.clock.left(self.share),
                                     self.none_since(), self.longest())
        self.last_draw = time.monotonic()

    def suspend(self, handler):
        """Stops this machine's searches and then the driver itself, as Ctrl+Z asks; once the
        driver is continued (fg), continues them and leaves the time it was stopped out of the
        pace of the estimate and out of the outage. HANDLER is SIGTSTP's, set again after."""
        self.output.status_line.clear()
        streams().drain(MESSAGE_SECONDS / 4)
        # GNU parallel starts a job in the slot of one that ended just before the stop: each
        # new job is stopped too, for as long as one may still start.
        groups = set()
        began = time.monotonic()
        until = began + SUSPEND_SECONDS
        while True:
            new = self.parallels.job_groups() - groups
            gnu_parallel.signal_groups(new, signal.SIGSTOP)
            groups |= new
            if time.monotonic() >= until:
                break
            time.sleep(0.05)
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTSTP)  # returns once continued
        signal.signal(signal.SIGTSTP, handler)
        gnu_parallel.signal_groups(groups, signal.SIGCONT)
        paused = time.monotonic() - began
        self.clock.pause(paused)
        if self.machines is not None:
            self.machines.pause(paused)
        self.last_save = 0.0  # saved and drawn at once, with the pace as it was

    def stop(self):
        """Stops every GNU parallel, every try run here and every probe, and clears the status
        line."""
        for here in self.here_tries.values():
            here.stop()
        self.parallels.stop()
        if self.machines is not None:
            self.machines.close()
        self.output.status_line.clear()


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
        self.race_seconds = tries.race_seconds_setting(os.environ)
        if self.first >= self.end:
            return  # the program says it, see reject
        self.parallel = gnu_parallel.find()
        self.jobs, sshlogin, sshloginfile = settings(args, self.state)
        self.cores = local_cores()
        # Inside a Slurm job, its nodes, each slice a step; the steps the job may start.
        self.slurm = args.slurm
        self.steps = None
        if self.slurm:
            sshlogin, sshloginfile = [], []
            self.machines = slurm.job_machines(os.environ)
            self.steps = slurm.step_budget()
        else:
            self.machines = machines.read_machines(sshlogin, sshloginfile, self.jobs) \
                if sshlogin or sshloginfile else None
        # Where other machines run their slices: the copy of the program (a path whose part
        # after "/./" is the copy's name there), in a working folder of this driver's own.
        self.copy = self.workdir = None
        if self.machines is not None and any(m.watched for m in self.machines):
            real = os.path.realpath(self.program)
            self.copy = os.path.join(os.path.dirname(real), ".", os.path.basename(real))
            self.workdir = machines.working_folder()
        self.check_share, check = check_settings(args, kept, self.machines)
        self.record = run_folder.new_record(self.first, self.end, None, self.jobs, sshlogin,
                                            sshloginfile, check)
        # How this invocation writes its output, for the command that goes on with the run.
        self.record["output"] = {"plain": args.plain, "file": not os.isatty(1)}
        if self.state is None:
            slots = self.slots()
            longest = slices.slice_seconds_setting(os.environ)
            least = min(slurm.LEAST_SLICE_SECONDS, longest) if self.slurm else None
            # Each slice takes a step at least, and a few take more (failures, races, checks).
            most = self.steps // 2 if self.slurm else None
            self.record["slices"] = slices.cut(self.first, self.end, slots, longest, least, most)

    def slots(self):
        """How many slices run at once: on every machine its number of jobs, or for one that
        names none, as many as this machine has cores."""
        if self.machines:
            return sum(m.count or self.cores for m in self.machines)
        return self.jobs or self.cores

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
    seed = kept_check["seed"] if kept_check else checking.new_seed()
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
    folder = run = None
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
            write_result(output, state.done, state.spent_ms)
            return 0
        for message in adopt(folder, state, plan.record):
            say(message)
        run = Run(folder, state, parallels(plan, scratch, folder, state.count),
                  machine_set(plan, scratch), min(plan.jobs or plan.cores, state.count), output,
                  args.max_outage, plan.race_seconds, plan.check_share, plan.program,
                  plan.steps, plan.slots())
        if suspends:
            def handler(_number, _frame):
                run.suspend(handler)
            signal.signal(signal.SIGTSTP, handler)
        start_output(output)
        if not run.run(lambda: bool(stopped)):
            if not stopped:
                return out_of_steps(run, plan.run_dir, state)
            return stop(run, stopped[0], plan.run_dir, state, scratch)
        write_result(output, state.done, run.saved_ms)
        messages = run.parallels.messages().rstrip("\n")
        if messages:
            say_line(messages)
        checks = run.checks_said()
        if checks is not None:
            say(checks)
        if not output_taken(stopped):
            return stop(run, stopped[0], plan.run_dir, state, scratch)
        if output.failed() is not None:
            raise Failure("write error: standard output failed")
        if run.wrong_written:
            again = f"{NAME} --run-dir {plan.run_dir} writes the corrected whole" \
                if plan.run_dir is not None else f"run {NAME} again for the whole result"
            say(f"the pair lines written above include wrong results from "
                f"{', '.join(sorted(run.wrong_written))}, done again since: {again}")
            return 1
        return 0
    except Failure as failure:
        if run is not None:
            run.stop()
            try:
                run.save()
            except Failure:
                pass
        say(str(failure))
        if run is not None and plan.run_dir is not None:
            say_line(progress.stop_line(plan.run_dir, state.record, state.done))
        return failure.status
    finally:
        if suspends:
            signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        if run is not None:
            run.stop()
        if folder is not None:
            folder.close()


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


def parallels(plan, scratch, folder, count):
    """The GNU parallels that run PLAN's slices (COUNT of them) from the temporary folder
    SCRATCH, holding its lock and that of the run FOLDER."""
    env = gnu_parallel.environment(os.environ, scratch.path / "parallel-home", plan.program,
                                   scratch.path)
    if plan.slurm:
        env["PARALLEL_SSH"] = slurm.STEP_COMMAND
    if plan.workdir is not None:
        env["QUORVANE_COPY"] = os.path.basename(plan.copy)
    machines_file = scratch.path / "sshlogins" if plan.machines is not None else None
    return gnu_parallel.Parallels(plan.parallel, min(plan.jobs or plan.cores, count),
                                  machines_file, plan.workdir, env, scratch.path,
                                  (folder.lock, scratch.lock))


def machine_set(plan, scratch, log=None):
    """PLAN's machines, watched, with their file of machines in the temporary folder SCRATCH
    (whose lock the driver's own GNU parallels hold), each change of a machine told to LOG(text)
    (else written as a line of standard error with the time); None for a run on this machine
    alone."""
    if plan.machines is None:
        return None
    if log is None:
        def log(text):
            say_line(f"{time.strftime('%H:%M:%S')} {NAME}: {text}")
    env = gnu_parallel.environment(os.environ, scratch.path / "parallel-home", plan.program,
                                   scratch.path)
    return machines.Machines(plan.machines, plan.cores, plan.parallel, env,
                             scratch.path / "sshlogins", log, copy=plan.copy,
                             workdir=plan.workdir, locks=(scratch.lock,))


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


def stop(run, number, run_dir, state, scratch):
    """Ends a run stopped by signal NUMBER: every try stopped, the time saved, the status line
    cleared, a line saying where the run stands, the temporary folder SCRATCH removed, and the
    driver ended by that signal."""
    run.stop()
    try:
        run.save()
    except Failure:
        pass
    say_line(progress.stop_line(run_dir, state.record, state.done))
    scratch.remove()
    end_by(number)


def out_of_steps(run, run_dir, state):
    """Ends a run that has started as many tries as its Slurm job may (see slurm.step_budget),
    each of them ended: the time saved, and a line saying where the run stands; returns
    slurm.OUT_OF_STEPS_STATUS."""
    run.stop()
    run.save()
    say(f"this job has started {run.fed_count} steps, as many as Slurm's MaxStepCount leaves "
        "room for: the next job goes on")
    say_line(progress.stop_line(run_dir, state.record, state.done))
    return slurm.OUT_OF_STEPS_STATUS


def end_by(number):
    """Ends the driver by signal NUMBER, once standard error has taken its last lines or a
    moment has passed."""
    streams().drain(MESSAGE_SECONDS)
    signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
    os.kill(os.getpid(), number)
    os._exit(128 + number)  # where the signal's default action does not end the process


def duration(seconds):
    """SECONDS as a log line says them: 45s, 3m05s, 2h03m."""
    seconds = int(seconds)
    if seconds < 60:
        return f"{seconds}s"
    if seconds < 3600:
        return f"{seconds // 60}m{seconds % 60:02d}s"
    return f"{seconds // 3600}h{seconds // 60 % 60:02d}m"


def last_lines(text, count):
    """The last COUNT lines of TEXT, without its last line end."""
    return "\n".join(text.rstrip("\n").split("\n")[-count:])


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
