"""The loop of a run: what GNU parallel, the machines, the tries run here and the clock tell,
turned into events for the run's rules (rules.Rules), and the actions that come out carried out
on GNU parallel, the run folder, the output and the log. It decides nothing itself.
"""

import queue
import time

from . import parallels, progress, rules
from .constants import HERE, NAME, STRAY
from .failures import Failure
from .here import HereTry
from .logins import machine_key
from .scratch import parallel_temporary_folder, temporary_folder_full
from .standard_streams import streams

# How often the time spent is saved and the status line redrawn between slices.
SAVE_SECONDS = 5.0
STATUS_SECONDS = 5.0
# How long GNU parallel may take to remove the program's copies once every slice is done.
CLEAN_UP_SECONDS = 60.0
# How often the tries that run now are read from their processes.
SCAN_SECONDS = 2.0


class Loop:
    """One invocation's run of the slices not done yet: the RULES that decide, the FOLDER that
    keeps what is done (with the STATE read from it), the PARALLELS that run the tries, the
    WATCH of the machines (None for this machine alone), the OUTPUT and the CLOCK of the
    estimate; MAX_OUTAGE seconds without an answer before the run gives up, STEPS: its tries
    are steps of a Slurm job. Its actions are carried out by its Effects."""

    def __init__(self, rules_, folder, state, parallels_, watch, output, clock, max_outage,
                 steps=False):
        self.rules, self.parallels, self.watch = rules_, parallels_, watch
        self.max_outage = max_outage
        self.jobs = {}  # the Job that runs each try, once seen
        self.host_keys = {}  # the key of each machine by GNU parallel's login for it
        self.last_scan = 0.0
        self.effects = Effects(rules_, folder, state, parallels_, watch, output, clock,
                               self.jobs, steps, self.carry)
        if watch is not None:
            watch.log = self.effects.log

    def run(self, stop_requested):
        """Runs the slices not done yet until every one is done and every GNU parallel has ended;
        returns False where STOP_REQUESTED() tells of a signal first, or the run is out of
        steps and none runs."""
        effects = self.effects
        effects.save()
        self.carry(self.rules.begin)
        effects.draw()
        while not self.rules.finished or self.parallels.running:
            now = time.monotonic()
            if effects.finished_at is not None:
                # Every slice is done: GNU parallel removes the program's copies. A stop, a
                # lost machine or a clean-up that takes long ends that, not the run.
                if stop_requested() or now - effects.finished_at > CLEAN_UP_SECONDS:
                    self.parallels.stop()
                    break
            elif stop_requested() or (self.rules.out_of_steps and not self.parallels.running):
                return False
            elif self.watch is not None:
                self.watch.tick(now)
                self.rules.check_outage(now, self.max_outage, progress.wall_clock)
            if effects.output.failed() is not None:
                raise Failure("write error: standard output failed")
            self.hand_out()
            self.parallels.pump()
            self.take_events()
            now = time.monotonic()
            if now - self.last_scan >= SCAN_SECONDS and effects.finished_at is None:
                self.scan(now)
            if now - effects.last_save >= SAVE_SECONDS or \
                    effects.none_since() != effects.saved_none_since:
                effects.save()
                effects.draw()  # with the time just saved, as --status reads it
            elif now - effects.last_draw >= STATUS_SECONDS:
                effects.draw()
        effects.save()
        return True

    def carry(self, event, *args):
        """Has the rules take in EVENT(*ARGS) and carries out what they ask, in order, by the
        Effects, and the file of machines where they changed it; what they asked before they
        found that the run cannot go on is carried out too."""
        try:
            event(*args)
        finally:
            for action in self.rules.take():
                getattr(self.effects, type(action).__name__.lower())(action)
            if self.watch is not None:
                self.watch.write_file(time.monotonic())  # a machine set aside leaves the file

    def hand_out(self):
        """Hands out what the rules give to GNU parallel's room, and closes its input while
        nothing is to be handed out: a GNU parallel whose queue runs dry waits on its open input,
        reaping no job; what comes later goes to a new one."""
        self.carry(self.rules.hand_out, time.monotonic(),
                   self.parallels.wanted(self.rules.capacity()))
        if not self.rules.waiting_now():
            self.parallels.close_input()

    def take_events(self):
        """Takes in the events that come within a moment: tries that ended, here or through a
        GNU parallel, and GNU parallels that ended."""
        try:
            event = self.parallels.events.get(timeout=0.2)
            while True:
                if event[0] == "ended":
                    self.ended(*event[1:])
                elif event[0] == "here":
                    self.effects.here_tries.pop(event[1], None)
                    self.carry(self.rules.here_ended, *event[1:], time.monotonic())
                else:
                    self.over(event[1])
                event = self.parallels.events.get_nowait()
        except queue.Empty:
            pass

    def ended(self, run, seq, host, status, signal_number, output, errors):
        """Takes in the end of the try SEQ of the GNU parallel RUN on HOST, as GNU parallel's job
        log tells it, with what it wrote to OUTPUT and ERRORS."""
        if not run.seen_a_job and self.watch is not None and \
                self.watch.file.changed > run.started_at:
            # GNU parallel takes the time stamp of the file of machines as it first looks at
            # it, once it starts jobs: a change before then would go unseen.
            self.watch.file.rewrite(time.monotonic())
        tried = run.ended(seq)
        self.jobs.pop(tried, None)
        program = self.parallels.env["QUORVANE_PROGRAM"] if host == HERE \
            else f"quorvane on {host}"
        self.carry(self.rules.ended, tried, self.key_of_host(host), host, output, errors, status,
                   signal_number, time.monotonic(), program)
        self.hand_out()  # a slot is free: GNU parallel waits for its next line

    def over(self, run):
        """Takes in the end of the GNU parallel RUN."""
        unended = self.parallels.over(run)
        messages = self.parallels.messages()
        cause = "GNU parallel ended before it was done"
        if temporary_folder_full(messages):
            cause = (f"the temporary folder {parallel_temporary_folder()} is full, where GNU "
                     "parallel keeps the output of each slice: free some room, or name another "
                     "in TMPDIR")
        self.carry(self.rules.parallel_over, unended, f"{cause}\n{messages}")

    def scan(self, now):
        """Reads which tries run now and where, from their processes, for the rules."""
        self.last_scan = now
        running = self.parallels.running_jobs(now)
        for run, job in running:
            key = machine_key(self.rules.machines.by_group, job.hostgroups) \
                if self.rules.machines is not None else HERE
            if job.login is not None and key != STRAY:
                self.host_keys[job.login] = key
            tried = run.fed[job.seq - 1]
            self.jobs[tried] = job
            self.carry(self.rules.seen, tried, key, job.seen)
        self.carry(self.rules.scan, now, len(running))

    def key_of_host(self, host):
        """The key of the machine that GNU parallel's job log names HOST, for a try not seen
        running: as learned from the tries seen running, or from the machines' own jobs, else
        that of the machine whose login is HOST; STRAY for a login that is no machine of the
        run (see logins.machine_key)."""
        if host == HERE or self.rules.machines is None:
            return HERE
        if host in self.host_keys:
            return self.host_keys[host]
        for machine in self.rules.machines.machines:
            if host in (machine.login, machine.known_as):
                return machine.group
        return STRAY

    def stop(self):
        """Tells the rules of the stop, then stops every GNU parallel with its tries, every try
        run here and every probe, and clears the status line."""
        if not self.rules.stopped:
            self.carry(self.rules.stop)
        for here in self.effects.here_tries.values():
            here.stop()
        self.parallels.stop()
        if self.watch is not None:
            self.watch.close()
        self.effects.output.status_line.clear()


class Effects:
    """What the rules' actions do, each carried out by the method named as its class is
    (rules.Feed by feed, and so on): on the GNU parallels (PARALLELS, running the tries of
    JOBS), the run FOLDER, the OUTPUT, the CLOCK of the estimate and the log; CARRY(event,
    *args) has the rules take in an event and carries out its actions. Also saves the time and
    draws the status line."""

    def __init__(self, rules_, folder, state, parallels_, watch, output, clock, jobs, steps,
                 carry):
        self.rules, self.folder, self.state = rules_, folder, state
        self.parallels, self.watch, self.output, self.clock = parallels_, watch, output, clock
        self.jobs, self.steps, self.carry = jobs, steps, carry
        self.here_tries = {}  # the HereTry of each slice run here to decide it
        self.last_save = self.last_draw = time.monotonic()
        self.saved_none_since = None
        self.saved_ms = state.spent_ms
        self.finished_at = self.finished_ms = None  # when the last slice was done, and its time

    def feed(self, action):
        """Hands a try to GNU parallel."""
        first, end = self.rules.record["slices"][action.try_.number - 1]
        self.parallels.feed(action.try_, first, end, action.groups, action.apart)

    def endtry(self, action):
        """Ends a try that runs, by its job (for a Slurm job's step, by SIGTERM to its srun)."""
        job = self.jobs.get(action.try_)
        if job is not None:
            parallels.end_job(job, step=self.steps)

    def runhere(self, action):
        """Runs a slice on this machine."""
        first, end = self.rules.record["slices"][action.number - 1]
        self.here_tries[action.number] = HereTry(action.number, self.rules.program, first, end,
                                                 self.parallels.events)

    def keep(self, action):
        """Journals a result, then tells the rules; the last slice's ends the run's time."""
        self.folder.append(action.number, action.pairs, action.by, action.agreed)
        self.carry(self.rules.kept, action.number, action.pairs, action.by, action.agreed)
        self.clock.slice_done(self.rules.progress(time.monotonic()))
        if self.rules.finished:
            # The run's time ends with its last slice, not with the clean-up after it.
            self.finished_at, self.finished_ms = time.monotonic(), self.clock.spent_ms()
            self.save()
        self.draw()

    def write(self, action):
        """Writes pair lines; a failed write stops the run."""
        try:
            self.output.pairs(action.pairs)
        except OSError:
            raise Failure("write error: standard output failed") from None

    def log(self, action):
        """Writes a line of the run's log (a rules.Log, or its text), the status line kept
        below it."""
        self.output.status_line.clear()
        text = action.text if isinstance(action, rules.Log) else action
        streams().err.write(f"{time.strftime('%H:%M:%S')} {NAME}: {text}\n")
        self.draw()

    def saverecord(self, _action):
        """Saves the record."""
        self.folder.save_record(self.rules.record)

    def none_since(self):
        """Since when no machine has answered (seconds since 1970), or None."""
        return self.watch.machines.none_since_wall if self.watch is not None else None

    def save(self):
        """Saves the time spent so far, since when no machine has answered, the try that has
        run longest and the estimate."""
        self.saved_none_since = self.none_since()
        self.saved_ms = self.finished_ms if self.finished_ms is not None else self.clock.spent_ms()
        longest = self.rules.longest(time.monotonic())
        if longest is not None:
            longest = (longest[0], longest[1], time.time() - longest[2])
        self.folder.save_time(self.saved_ms, self.clock.invocation, self.saved_none_since,
                              longest, (self.clock.left(self.rules.share), time.time(),
                                        self.clock.pace), last=self.rules.finished)
        self.last_save = time.monotonic()

    def draw(self):
        """Redraws the status line."""
        self.output.status_line.draw(len(self.rules.done), self.rules.count,
                                     self.clock.left(self.rules.share), self.none_since(),
                                     self.rules.longest(time.monotonic()))
        self.last_draw = time.monotonic()
