"""The run's rules: every decision of a run, as state machines that take in what happened and say
what to do.

Nothing here starts a process, reads a clock or knows GNU parallel's lines or /proc: each event
brings its time, and the carrier (loop.py for the slices, links.py for the machines) turns what
it sees into events and carries out the actions that come out, in order, from the outbox that
take() empties. A run that cannot go on raises Failure, after the actions that come before it.

Rules      the slices: which to hand out and where, what each try's end means, races, second
           opinions, machines found wrong, what is kept and written, and the step budget
Machines   the machines: which answer, which are lost, which may get slices, what a copy that
           does not check means, and since when none has answered
"""

import heapq
import re

from . import amicable, frames, opinions, slices
from .constants import HERE, MOST_JOBS, SSH_FAILED, STRAY
from .failures import Failure
from .messages import duration, last_lines, listed, slice_name

# Tries of one slice before it can stop the run.
TRIES = 3
# Hand-outs of one slice in a row that never reach a machine before they count as a failed try:
# a machine that answers when asked but turns every job away (say it cannot make its working
# folder) would otherwise take the slices back and forth for good.
UNREACHED_TRIES = 5
# A try is raced once it has run this long, or RACE_FACTOR times its slice's expected time at
# its machine's pace, whichever is longer (QUORVANE_PARALLEL_RACE_SECONDS sets the first, for
# tests).
RACE_SECONDS = 60.0
RACE_FACTOR = 4.0
# A slice handed out that has not started for this long, while slots are free, is handed out
# again without steering: the machines it was steered to may have gone.
UNSTARTED_SECONDS = 60.0
# Failures in a row of a machine's program (not of its link), each of a slice that failed
# nowhere else, that set the machine aside.
MACHINE_FAILURES = 3
# How long a machine is given to answer, and how long after a failed probe it is asked again,
# and once it is lost.
PROBE_TIMEOUT = 8.0
PROBE_SECONDS = 5.0
LOST_PROBE_SECONDS = 15.0
# A machine that has failed two probes this far apart is lost.
LOST_SECONDS = 10.0
# A stream's lines: the first at once, then one every HEARTBEAT_SECONDS.
HEARTBEAT_SECONDS = 5
# A copy: how many may be under way at once, how many tries a machine gets, each some time
# after the last failed.
COPIES_AT_ONCE = 16
COPY_TRIES = 3
COPY_RETRY_SECONDS = 10.0
# The status a watcher reports of a stream whose GNU parallel ended without telling its end.
GONE = -1000


# What comes out.

class Feed:
    """Hand slice TRY.number to GNU parallel as the try TRY, in the host groups GROUPS (joined
    with "+"; None: on any machine), APART: steered, in a GNU parallel of its own."""

    def __init__(self, try_, groups, apart):
        self.try_, self.groups, self.apart = try_, groups, apart


class EndTry:
    """End the try TRY_, which runs now, alone."""

    def __init__(self, try_):
        self.try_ = try_


class RunHere:
    """Run slice NUMBER on this machine, outside GNU parallel, to decide between results."""

    def __init__(self, number):
        self.number = number


class Keep:
    """Journal the pair lines PAIRS of slice NUMBER, the result of BY that AGREED agreed with
    (logins; AGREED None: none), then tell kept()."""

    def __init__(self, number, pairs_, by, agreed):
        self.number, self.pairs, self.by, self.agreed = number, pairs_, by, agreed


class Write:
    """Write the pair lines PAIRS, those of the slices that follow the ones written."""

    def __init__(self, pairs_):
        self.pairs = pairs_


class Log:
    """Write TEXT as a line of the run's log, with the time."""

    def __init__(self, text):
        self.text = text


class SaveRecord:
    """Save the run's record, which has changed (a machine found wrong, results that differed)."""


class Outbox:
    """What is to be done, in order, until take() empties it."""

    def __init__(self):
        self.actions = []

    def take(self):
        """The actions to carry out, in order; the outbox is empty after."""
        actions, self.actions = self.actions, []
        return actions

    def log(self, text):
        self.actions.append(Log(text))


# The slices and their tries.

class SliceQueue:
    """The slices still to hand out, lowest number first, the tries each has had, and those
    held back a moment after they failed to reach a machine."""

    def __init__(self, numbers):
        self.heap = sorted(numbers)
        self.held = []  # (when it may be handed out again, number)
        self.tries = {}
        self.unreached = {}  # hand-outs in a row that never reached a machine, by number

    def __len__(self):
        """How many slices may be handed out now (see release)."""
        return len(self.heap)

    def release(self, now):
        """Puts back the slices held back until NOW or before."""
        while self.held and self.held[0][0] <= now:
            heapq.heappush(self.heap, heapq.heappop(self.held)[1])

    def take(self):
        """The next slice to hand out, taken off the queue."""
        return heapq.heappop(self.heap)

    def give_back(self, number, now):
        """Holds slice NUMBER back a moment from NOW, its try not counted: it never reached its
        machine. A lost machine that refuses at once would take it back again and again before
        it is found lost; the wait doubles each time, from half a second to eight. Returns
        False, leaving it out, when that has happened UNREACHED_TRIES times in a row: it then
        counts as a failed try."""
        count = self.unreached.get(number, 0) + 1
        if count >= UNREACHED_TRIES:
            self.unreached[number] = 0
            return False
        self.unreached[number] = count
        heapq.heappush(self.held, (now + min(8.0, 0.5 * 2 ** (count - 1)), number))
        return True

    def count_failure(self, number):
        """Counts a failed try of slice NUMBER, which stays out of the queue; returns how many
        have failed."""
        self.unreached[number] = 0
        self.tries[number] = self.tries.get(number, 0) + 1
        return self.tries[number]

    def put_back(self, number):
        """Puts slice NUMBER back to be handed out again."""
        heapq.heappush(self.heap, number)


class Try:
    """One try of a slice handed out: the slice, when and whether it was steered; once it runs,
    when it was first seen and on which machine (its key: its host group, or HERE); whether it
    was raced and whether it was given up (its machine lost: not counted)."""

    def __init__(self, number, fed_at, steered):
        self.number = number
        self.fed_at = fed_at
        self.steered = steered
        self.started = None
        self.machine = None
        self.raced = False
        self.given_up = False


class Tries:
    """The tries that have been handed out and have not ended, and each machine's pace so far.
    Tries in flight are found by their slice; a try that runs far longer than it should is
    stuck (see limit)."""

    def __init__(self, record, shares, race_seconds=RACE_SECONDS):
        """RECORD is the run's, SHARES each slice's share of its work; a try is raced after
        RACE_SECONDS at the least."""
        self.shares = shares
        self.race_seconds = race_seconds
        total = slices.work(record["end"]) - slices.work(record["first"] - 1)
        self.model_seconds = slices.PACE * total  # the whole run's work, in one core's seconds
        self.active = []  # the tries in flight, in the order they were handed out
        self.paces = {}  # machine key -> [seconds, share] of its whole tries

    def fed(self, number, now, steered):
        """The Try of slice NUMBER handed out at NOW (STEERED to some machines), in flight."""
        tried = Try(number, now, steered)
        self.active.append(tried)
        return tried

    @staticmethod
    def seen(tried, machine, now):
        """Notes that TRIED runs since NOW on the machine whose key is MACHINE."""
        if tried.started is None:
            tried.started, tried.machine = now, machine

    def ended(self, tried):
        """Takes TRIED, which has ended, off the tries in flight."""
        if tried in self.active:
            self.active.remove(tried)

    def running(self):
        """The tries that run now."""
        return [t for t in self.active if t.started is not None]

    def of_slice(self, number):
        """The tries of slice NUMBER in flight, started or not."""
        return [t for t in self.active if t.number == number]

    def whole(self, tried, now):
        """Counts the whole try TRIED, ended at NOW, toward its machine's pace."""
        if tried.started is not None:
            pace = self.paces.setdefault(tried.machine, [0.0, 0.0])
            pace[0] += now - tried.started
            pace[1] += self.shares[tried.number - 1]

    def expected(self, number, machine):
        """The seconds that slice NUMBER should take on MACHINE: at that machine's pace so far,
        else at the pace of all machines so far, else as the cost model has it."""
        share = self.shares[number - 1]
        for seconds, done in ([self.paces[machine]] if machine in self.paces else []) + \
                [[sum(p[0] for p in self.paces.values()), sum(p[1] for p in self.paces.values())]]:
            if done > 0:
                return share * seconds / done
        return share * self.model_seconds

    def under_way(self, now, done):
        """The share of the work that the running tries of slices not in DONE have covered at
        NOW, each counted as the part of its expected time it has run, at most its slice's share,
        and a slice tried twice once: so that an estimate made as a slice ends counts the work
        of the other slots too, not only of the slices ended."""
        covered = {}
        for tried in self.running():
            if tried.number not in done:
                part = min(1.0, (now - tried.started) /
                           max(self.expected(tried.number, tried.machine), 1e-9))
                covered[tried.number] = max(covered.get(tried.number, 0.0),
                                            part * self.shares[tried.number - 1])
        return sum(covered.values())

    def limit(self, tried):
        """How long TRIED may run before it is raced."""
        return max(self.race_seconds, RACE_FACTOR * self.expected(tried.number, tried.machine))

    def stuck(self, now):
        """The running tries that have outrun their limit, of slices with no other try in
        flight, not raced yet."""
        return [t for t in self.running()
                if not t.raced and now - t.started > self.limit(t) and
                len(self.of_slice(t.number)) == 1]

    def unstarted(self, now):
        """The steered tries handed out UNSTARTED_SECONDS ago or more that have not started, of
        slices with no other try in flight."""
        return [t for t in self.active
                if t.started is None and t.steered and not t.raced and
                now - t.fed_at >= UNSTARTED_SECONDS and len(self.of_slice(t.number)) == 1]

    def longest(self, now):
        """The try that has run longest, with its seconds, or None."""
        running = self.running()
        if not running:
            return None
        tried = min(running, key=lambda t: t.started)
        return tried, now - tried.started


class Failures:
    """The failed tries of a run, against their slices and their machines: a slice ends the run
    only once it has failed on enough different machines, and a machine whose program failed
    MACHINE_FAILURES tries in a row, each of a slice that failed nowhere else, is set aside."""

    def __init__(self):
        self.machines_of = {}  # slice number -> the keys of the machines it failed on
        self.in_a_row = {}  # machine key -> the slices whose try failed there since its last whole

    def failed(self, number, machine, of_program):
        """Counts a failed try of slice NUMBER on MACHINE (OF_PROGRAM: its program failed, not its
        link); returns whether the machine has now failed often enough to be set aside."""
        self.machines_of.setdefault(number, set()).add(machine)
        if not of_program:
            return False
        row = self.in_a_row.setdefault(machine, [])
        row.append(number)
        own = [n for n in row if self.machines_of[n] == {machine}]
        return len(own) >= MACHINE_FAILURES

    def whole(self, machine):
        """A whole try on MACHINE: its failures in a row start again."""
        self.in_a_row.pop(machine, None)

    def failed_on(self, number):
        """The keys of the machines that slice NUMBER has failed on."""
        return self.machines_of.get(number, set())


class Rules(Outbox):
    """The decisions of one invocation's run of the slices not done yet.

    Events: begin, hand_out, seen, scan, ended, here_ended, kept, parallel_over, check_outage,
    stop. State that the carrier reads: done, who, share, finished, out_of_steps, fed_count,
    wrong_written, capacity(), waiting_now(), longest(), checks_said()."""

    def __init__(self, record, done, who, machines=None, jobs=1, check_share=0.0,
                 race_seconds=RACE_SECONDS, steps=None, program=None):
        """RECORD, and the pair lines DONE and the logins WHO of each finished slice, as the run
        folder holds them; MACHINES (a Machines; None: this machine alone, JOBS at once);
        CHECK_SHARE of the slices checked twice by the seed in the record; a try raced after
        RACE_SECONDS at the least; the most tries this invocation may start (STEPS, inside a
        Slurm job; None: no limit); PROGRAM, as messages name the one run here."""
        super().__init__()
        self.record = record
        self.done = done
        self.who = who
        self.count = len(record["slices"])
        self.machines = machines
        self.jobs = jobs
        self.program = program
        self.shares = slices.shares(record["first"], record["end"], record["slices"])
        self.share = sum(self.shares[k - 1] for k in done)
        self.queue = SliceQueue(k for k in range(1, self.count + 1) if k not in done)
        self.tries = Tries(record, self.shares, race_seconds)
        self.failures = Failures()
        check = record.get("check")
        self.checked = opinions.checked_slices(check["seed"], check_share, self.count) \
            if check and check_share > 0 else set()
        self.opinions = opinions.Opinions()
        self.here = set()  # the slices run here to decide them
        self.next_to_write = 1  # the slice whose pair lines are written next
        self.written = {}  # the pair lines written of each slice done again, and whose
        self.wrong_written = set()  # the machines whose wrong results were written
        self.steps = steps
        self.fed_count = 0  # the tries handed out
        self.out_of_steps = False  # no try may start any more: the run stops once none runs
        self.stopped = False  # a stop was asked: nothing more is handed out or taken in

    @property
    def finished(self):
        """Whether every slice is done."""
        return len(self.done) == self.count

    def capacity(self):
        """The most tries that can run at once."""
        return self.machines.capacity() if self.machines is not None else self.jobs

    # Events.

    def begin(self):
        """The run starts: machines found wrong earlier are set aside, and the pair lines of
        the slices done that follow each other from the first are written."""
        if self.machines is not None:
            for machine in self.machines.machines:
                why = self.record.get("wrong", {}).get(machine.login)
                if why is not None and not machine.local:
                    self.machines.set_aside(machine, f"found wrong earlier in this run: {why}")
            self.actions += self.machines.take()
        self.write_what_follows()

    def hand_out(self, now, room):
        """Hands out up to ROOM slices at NOW while some machine may run them, each steered away
        from the machines it failed on; the last that the step budget allows marks the run out
        of steps."""
        self.queue.release(now)
        if self.out_of_steps or self.stopped or not self.queue or \
                (self.machines is not None and not self.machines.answering()):
            return
        for _ in range(min(len(self.queue), room)):
            number = self.queue.take()
            self.feed(number, self.steer(number, self.failures.failed_on(number)), now)

    def waiting_now(self):
        """Whether any slice may be handed out now."""
        return bool(self.queue) and not self.out_of_steps

    def seen(self, tried, machine, now):
        """Takes in that TRIED runs, on the machine whose key is MACHINE, seen at NOW: a try of a
        slice done is ended."""
        self.tries.seen(tried, machine, now)
        if tried.number in self.done:
            self.actions.append(EndTry(tried))

    def scan(self, now, running):
        """Takes in that RUNNING tries run at NOW: races the tries that have run far longer
        than they should, hands out again those steered to machines that have not taken them
        while slots are free, and gives up the tries of machines found lost."""
        for tried in self.tries.stuck(now):
            self.race(tried, now)
        if running < self.capacity():
            for tried in self.tries.unstarted(now):
                tried.raced = True
                self.feed(tried.number, None, now, raced=True)
        if self.machines is not None:
            for machine in self.machines.take_lost():
                for tried in self.tries.running():
                    if tried.machine == machine.group and not tried.given_up:
                        tried.given_up = True
                        self.actions.append(EndTry(tried))

    def ended(self, tried, machine, host, output, errors, status, signal_number, now,
              program=None):
        """Takes in the end of TRIED (None: a try not handed out) on the machine whose key is
        MACHINE (STRAY: none of the run's), which GNU parallel names HOST (HERE for this one),
        which wrote OUTPUT and ERRORS, with GNU parallel's STATUS and SIGNAL_NUMBER, at NOW;
        PROGRAM as messages name the one that ran. Keeps a whole one, hands out again one that
        never reached its machine or whose machine was lost, counts a failed one against its
        slice and its machine, and finds a machine wrong whose try reported what does not
        hold."""
        if tried is None or self.stopped:
            return
        self.tries.ended(tried)
        number = tried.number
        if number in self.done:
            return
        if tried.machine is not None:
            machine = tried.machine
        if machine == STRAY or self.found_wrong_before(machine):
            # Run where no machine of the run is, or on a machine found wrong that GNU parallel
            # still runs on until it reads the file of machines again: no result, no failure.
            self.put_back_alone(number)
            return
        outcome = frames.judge(output, errors, status, signal_number, host,
                               program or self.program, number)
        if outcome.kind == "done":
            wrong = amicable.wrong_pair(outcome.pairs, *self.record["slices"][number - 1])
            if wrong is not None:
                outcome = frames.Outcome("wrong", cause=wrong)
        if outcome.kind == "wrong":
            self.wrong_result(number, machine, outcome.cause)
            outcome = frames.Outcome("failed", cause=f"a wrong result: {outcome.cause}")
        others = bool(self.tries.of_slice(number))
        if outcome.kind != "done" and tried.given_up:
            # Its machine was lost: the try is given up, not counted, and runs elsewhere.
            self.put_back_alone(number)
            return
        of_program = True
        if outcome.kind == "unreached":
            if self.machines is not None:
                self.machines.ask_now(now)
            if others:
                return
            if self.queue.give_back(number, now):
                return
            # A machine that answers when asked but turns every job away: its own fault.
            outcome = frames.Outcome(
                "failed", cause=f"it never reached its machine, {UNREACHED_TRIES} times in a row",
                errors=last_lines(errors.decode(errors="replace"), 5))
        else:
            of_program = not (host != HERE and status == SSH_FAILED)
        if outcome.kind == "failed":
            self.failed(number, machine, outcome, others, of_program)
            return
        self.tries.whole(tried, now)
        self.failures.whole(machine)
        if number in self.checked:
            key = self.opinion_key(machine)
            given = self.opinions.given(number) | {key}
            self.follow(number, self.opinions.add(number, key, outcome.pairs,
                                                  bool(self.allowed(given))), now)
        else:
            self.keep(number, outcome.pairs, self.login(machine))

    def here_ended(self, number, found, why, now):
        """Takes in the end at NOW of the try of slice NUMBER run here to decide it: the pair
        lines FOUND, or None where it failed (WHY, in words)."""
        self.here.discard(number)
        if number in self.done:
            return
        name = slice_name(self.record, number)
        if found is None:
            raise Failure(f"{name}: its try on this machine, to decide between the results of "
                          f"other machines, failed: {why}")
        wrong = amicable.wrong_pair(found, *self.record["slices"][number - 1])
        if wrong is not None:
            raise Failure(f"{name}: a wrong result on this machine: {wrong}")
        self.follow(number, self.opinions.add(number, HERE, found, False), now)

    def kept(self, number, found, by, agreed):
        """Takes in that the pair lines FOUND of slice NUMBER, the result of BY that AGREED agreed
        with, are in the journal: the slice is done, its other tries are ended, and what now
        follows the lines written is written. A slice done again whose lines were written
        before and differ marks their machine's wrong results as written."""
        self.done[number] = found
        self.who[number] = (by, agreed)
        if number in self.written:
            written, login = self.written.pop(number)
            if written != found:
                self.wrong_written.add(login)
        for other in self.tries.of_slice(number):
            if other.started is not None:
                self.actions.append(EndTry(other))
        self.share += self.shares[number - 1]
        self.write_what_follows()

    def parallel_over(self, unended, cause):
        """Takes in the end of a GNU parallel that never told the end of the tries UNENDED
        (CAUSE: why, as the carrier found it): a slice of them that is neither done nor handed
        out again stops the run."""
        for tried in unended:
            self.tries.ended(tried)
        missing = sorted(t.number for t in unended if t.number not in self.done)
        if missing:
            raise Failure(f"{slice_name(self.record, missing[0])}: {cause}".rstrip())

    def stop(self):
        """A stop was asked (a signal, a failure, the end of the step budget): nothing more is
        handed out, and what tries tell after counts for nothing, neither result nor failure;
        the slices done are what the run keeps. The tries that run are ended by GNU parallel
        as it stops."""
        self.stopped = True

    def check_outage(self, now, max_outage, wall_clock):
        """Fails where every machine has been set aside, or once no machine has answered for
        MAX_OUTAGE seconds at NOW; WALL_CLOCK(seconds since 1970) says when it began, as the
        message says it."""
        if self.machines is None:
            return
        if self.machines.all_set_aside():
            raise Failure("every machine has been set aside: no slice can run any more (see the "
                          "lines above)")
        since = self.machines.none_since
        if since is not None and now - since >= max_outage:
            raise Failure(f"no machine has answered since "
                          f"{wall_clock(self.machines.none_since_wall)}, for {now - since:.0f} s: "
                          "no connection")

    # The decisions behind them.

    def feed(self, number, groups, now, raced=False):
        """Hands slice NUMBER out at NOW to the host groups GROUPS (None: any machine); RACED marks
        a second try of a slice. Within the step budget only: the last try it allows leaves the
        run out of steps."""
        if self.out_of_steps:
            return  # this invocation starts no more tries: the next goes on with the slice
        listed_groups = groups
        if listed_groups is None and self.machines is not None:
            listed_groups = self.machines.every_group()
        tried = self.tries.fed(number, now, groups is not None)
        tried.raced = raced
        self.actions.append(Feed(tried, listed_groups, groups is not None))
        self.fed_count += 1
        if self.steps is not None and self.fed_count >= self.steps:
            self.out_of_steps = True

    def steer(self, number, avoid):
        """The host groups, joined with "+", of the machines that slice NUMBER should run on to
        keep away from the machines whose keys are AVOID, or None where it may run on any (no
        machine to avoid, or none other). A machine set aside runs jobs until GNU parallel reads
        its file again, so a slice that failed there is steered even when every usable machine
        may run it."""
        if self.machines is None or not avoid:
            return None
        usable = self.machines.usable()
        allowed = [m.group for m in usable if m.group not in avoid]
        if not allowed or (len(allowed) == len(usable) and
                           not any(m.group in avoid for m in self.machines.machines)):
            return None
        return "+".join(allowed)

    def race(self, tried, now):
        """Gives the slice of TRIED, which has run far longer than it should, a second try on
        another machine where the run has one; the first whole result counts."""
        tried.raced = True
        groups = self.steer(tried.number, {tried.machine})
        self.feed(tried.number, groups, now, raced=True)
        self.log(f"{slice_name(self.record, tried.number)} on {self.where(tried.machine)} has "
                 f"run for {duration(now - tried.started)}: raced by a second try" +
                 (" on another machine" if groups else ""))

    def put_back_alone(self, number):
        """Puts slice NUMBER back to be handed out, unless another try of it is in flight."""
        if not self.tries.of_slice(number):
            self.queue.put_back(number)

    def failed(self, number, machine, outcome, others, of_program):
        """Counts the failed try of slice NUMBER on MACHINE against the slice and, where it failed
        OF_PROGRAM (not of its link), the machine: sets the machine aside once it has failed
        often enough, and stops the run once the slice has failed TRIES tries on as many
        different machines as the run has, up to TRIES; else hands it out again, away from the
        machines it failed on, unless OTHERS (another try of it is in flight)."""
        where = self.where(machine)
        count = self.queue.count_failure(number)
        name = slice_name(self.record, number)
        if self.machines is not None:
            self.log(f"{name}: its try on {where} failed: {outcome.cause}")
        if self.failures.failed(number, machine, of_program) and self.machines is not None and \
                machine != HERE and self.machines.by_group(machine) is not None:
            words = last_lines(outcome.errors, 1) if outcome.errors else ""
            if words.startswith((frames.NO_COPY_MARKER, frames.NO_PROGRAM_MARKER)):
                words = ""  # the slice command's own words, which the cause tells already
            self.machines.set_aside(self.machines.by_group(machine),
                                    f"its program failed {MACHINE_FAILURES} tries in a row, the "
                                    f"last: {outcome.cause}" +
                                    (f": {words}" if words and words not in outcome.cause else ""))
            self.actions += self.machines.take()
        if others:
            return
        usable = len(self.machines.usable()) if self.machines is not None else 1
        # Failures on machines set aside since tell nothing of the slice itself.
        machines_failed = len([k for k in self.failures.failed_on(number)
                               if not self.set_aside_key(k)])
        if count >= TRIES and (machines_failed >= min(TRIES, max(1, usable)) or
                               count >= 3 * TRIES):
            message = f"{name}: failed {count} tries, the last on {where}: {outcome.cause}"
            raise Failure(message + (f"\n{outcome.errors}" if outcome.errors else ""))
        self.queue.put_back(number)

    def keep(self, number, found, by, agreed=None):
        """Has the pair lines FOUND of slice NUMBER journaled, the result of BY that AGREED
        agreed with (see kept)."""
        self.actions.append(Keep(number, found, by, agreed))

    def write_what_follows(self):
        """Writes the pair lines of the slices done that follow those written."""
        found = []
        while self.next_to_write in self.done:
            found.append(self.done[self.next_to_write])
            self.next_to_write += 1
        if found:
            self.actions.append(Write(b"".join(found)))

    def follow(self, number, verdict, now):
        """Does what the VERDICT at NOW on the results of the checked slice NUMBER so far asks:
        keeps the result that stands and finds wrong the machines that gave another, or has the
        slice tried again on a machine that has given none (on this one, where there is no
        other); fails where no result stands."""
        name = slice_name(self.record, number)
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
                if other.started is not None:
                    self.actions.append(EndTry(other))
            else:
                waiting = True
        if waiting or number in self.here:
            return
        if verdict.here_next or not self.allowed(avoid):
            self.here.add(number)
            self.actions.append(RunHere(number))
        else:
            self.feed(number, "+".join(self.allowed(avoid)), now)

    def disagreed(self, number, verdict):
        """Takes in that the machines VERDICT.LOSERS gave slice NUMBER another result than the
        one that stands: each is found wrong. This machine found wrong stops the run."""
        name = slice_name(self.record, number)
        winners, losers = self.names(verdict.winners), self.names(verdict.losers)
        self.log(f"{name}: the result of {winners} stands, that of {losers} differs")
        self.record.setdefault("disagreed", []).append(number)
        self.actions.append(SaveRecord())
        if HERE in verdict.losers:
            raise Failure(f"{name}: the result of this machine differs from that of {winners}")
        for key in verdict.losers:
            self.found_wrong(key, f"its result for {name} differs from that of {winners}")

    def wrong_result(self, number, machine, wrong):
        """Takes in that a try of slice NUMBER on MACHINE reported WRONG (in words), which does
        not hold: the machine is found wrong. A wrong result from this machine itself stops the
        run: there is none to trust more."""
        name = slice_name(self.record, number)
        if self.opinion_key(machine) == HERE:
            raise Failure(f"{name}: a wrong result on this machine: {wrong}")
        self.found_wrong(machine, f"it reported a wrong result for {name}: {wrong}")

    def found_wrong(self, key, why):
        """Sets aside for the run, and in the record for every resume, the machine whose key is
        KEY, telling WHY; ends its tries, and runs again every slice it did that no second try
        agreed with."""
        machine = self.machines.by_group(key)
        self.machines.set_aside(machine, why)
        self.actions += self.machines.take()
        self.record.setdefault("wrong", {})[machine.login] = why
        self.actions.append(SaveRecord())
        for tried in self.tries.running():
            if tried.machine == key:
                self.actions.append(EndTry(tried))  # what it gives counts for nothing now
        again = sorted(n for n, (by, agreed) in self.who.items()
                       if by == machine.login and agreed is None and n in self.done)
        for number in again:
            if number < self.next_to_write:
                self.written.setdefault(number, (self.done[number], machine.login))
            del self.done[number], self.who[number]
            self.share -= self.shares[number - 1]
            self.queue.put_back(number)
        if again:
            self.log(f"{machine.name}: {len(again)} of its slices had no second opinion and run "
                     f"again: {listed(again)}")

    def found_wrong_before(self, key):
        """Whether the machine whose key is KEY has been found wrong in this run."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return machine is not None and not machine.local and \
            machine.login in self.record.get("wrong", {})

    def set_aside_key(self, key):
        """Whether the machine whose key is KEY is one of the run's, set aside."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return machine is not None and machine.aside is not None

    # How machines are named.

    def opinion_key(self, key):
        """The key of the machine KEY as second opinions know it: HERE for this machine, whether
        it is one of the run's machines or not."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return HERE if machine is None or machine.local else key

    def login(self, key):
        """The login, as the user gave it, of the machine whose key is KEY (":" for this one)."""
        machine = self.machines.by_group(key) if self.machines is not None else None
        return machine.login if machine is not None else HERE

    def where(self, key):
        """How messages name the machine whose key is KEY."""
        if key == HERE or self.machines is None:
            return "this machine"
        machine = self.machines.by_group(key)
        return machine.name if machine is not None else key

    def names(self, keys):
        """The machines whose keys are KEYS as a message names them: "a, b and this machine"."""
        words = [self.where(k) for k in keys]
        return words[0] if len(words) == 1 else f"{', '.join(words[:-1])} and {words[-1]}"

    def allowed(self, avoid):
        """The host groups of the usable machines whose second-opinion keys are not in AVOID."""
        if self.machines is None:
            return []
        return [m.group for m in self.machines.usable() if self.opinion_key(m.group) not in avoid]

    # What the run says at its end.

    def checks_said(self):
        """How many slices were checked twice and whether all agreed, in words; None where the
        run checks none."""
        twice, differed = opinions.check_counts(self.who, self.record)
        if not self.checked and not twice and not differed:
            return None
        said = f"{twice} of {self.count} slices checked twice"
        return said + (f": on {differed} the results differed, and the majority's stand"
                       if differed else ": all agreed")

    def progress(self, now):
        """The share of the work done at NOW, the running tries' part of theirs counted in (see
        Tries.under_way)."""
        return min(1.0, self.share + self.tries.under_way(now, self.done))

    def longest(self, now):
        """The try that has run longest at NOW, as (slice number, machine, seconds), or None."""
        found = self.tries.longest(now)
        if found is None:
            return None
        tried, seconds = found
        return tried.number, self.where(tried.machine), seconds


# The machines.

class Attempt:
    """A probe of a machine: a stream that writes a line at once and one every
    HEARTBEAT_SECONDS, as its watcher tells of it: when it started, when its last line came,
    what it last wrote to standard error, and how it ended (exit status, signal, the tick it
    was seen at; GONE: its GNU parallel ended without telling, WORDS then GNU parallel's),
    SHARED with other machines' in one GNU parallel or not."""

    def __init__(self, started, shared=False):
        self.started = started
        self.shared = shared
        self.heard = None
        self.words = ""
        self.ended = None

    def deadline(self):
        """When the next line is due at the latest."""
        if self.heard is None:
            return self.started + PROBE_TIMEOUT
        return self.heard + HEARTBEAT_SECONDS + PROBE_TIMEOUT


class Machines(Outbox):
    """What is known of the machines of a run, and what it means: which answer, which are lost
    (so that their tries run elsewhere), which may get slices, their copies, and since when no
    machine has answered. Its watcher (links.Watch) tells it what the probes and copies found,
    and asks it which are due."""

    def __init__(self, machines, local_cores=1, copies=True):
        """MACHINES (logins.Machine objects, which keep their state here), LOCAL_CORES for this
        machine where it names no number; COPIES: other machines get a copy of the program
        (else there is nothing to send)."""
        super().__init__()
        self.machines = machines
        for machine in machines:
            if machine.local and machine.count is None:
                machine.count = local_cores
        self.groups = {m.group: m for m in machines}
        self.copies = copies
        self.ticks = 0
        self.newly_lost = []
        self.dirty = True  # the usable machines may have changed since the file was written
        self.filed = False  # the file of machines has been written once
        self.to_end = []  # the probes the last tick gave up, as (machine, Attempt)
        self.unusable_since = None  # since when no machine has been usable, monotonic and wall
        self.none_since = None  # the same once no machine is on its way either, else None
        self.none_since_wall = None

    # What the run asks.

    def answering(self):
        """Whether any machine may get slices now."""
        return any(m.usable for m in self.machines)

    def usable(self):
        """The machines that may get slices now."""
        return [m for m in self.machines if m.usable]

    def by_group(self, name):
        """The machine whose own host group is NAME, or None."""
        return self.groups.get(name)

    def every_group(self):
        """The host groups of every machine, those set aside and those not in the file yet
        among them, joined with "+": what a slice for any machine names (see loop.Carrier.feed)."""
        return "+".join(m.group for m in self.machines if m.group is not None)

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
            if machine.copy_started is not None:
                machine.copy_started += seconds
            for name in ("failed_since", "heard"):
                if getattr(machine, name) is not None:
                    setattr(machine, name, getattr(machine, name) + seconds)
            if machine.attempt is not None:
                machine.attempt.started += seconds
                if machine.attempt.heard is not None:
                    machine.attempt.heard += seconds

    # What the watcher tells, and asks.

    def new_tick(self):
        """A tick of the watcher begins: what its probes tell now is judged at the next."""
        self.ticks += 1
        self.to_end = []

    def probes_due(self, now):
        """Judges each machine's probe at NOW, once the watcher has told what its probes said
        this tick, and returns the machines due to be asked, as (those that share a GNU
        parallel, those asked alone); the probes given up, to be ended, are then in
        ended_probes()."""
        due = []
        for machine in self.machines:
            if not machine.watched or machine.aside is not None:
                continue
            if machine.attempt is not None:
                self.judge(machine, machine.attempt, now)
            if machine.attempt is None and now >= machine.next_probe:
                due.append(machine)
        return [m for m in due if not m.solo], [m for m in due if m.solo]

    def ended_probes(self):
        """The machines whose probe the last tick gave up, with the probe: to be ended."""
        return self.to_end

    def probe_started(self, machine, now, shared):
        """Takes in that a probe of MACHINE started at NOW (SHARED with other machines' in one
        GNU parallel); returns its Attempt."""
        machine.attempt = Attempt(now, shared)
        machine.last_probe = now
        return machine.attempt

    def probe_line(self, machine, attempt, text, now):
        """Takes in a line TEXT of MACHINE's probe ATTEMPT at NOW: the machine answers, and its
        first line gives its cores where its login names no number of jobs."""
        if attempt is not machine.attempt or machine.aside is not None:
            return  # a probe given up, or a machine no longer watched
        if attempt.heard is None and machine.count is None:
            cores = re.fullmatch(r"\s*([0-9]+)\s*", text)
            machine.count = max(1, min(int(cores.group(1)) if cores else 1, MOST_JOBS))
        attempt.heard = now
        self.heard(machine, now)

    def probe_words(self, machine, attempt, text):
        """Takes in TEXT, a line of standard error of MACHINE's probe ATTEMPT."""
        if attempt is machine.attempt:
            attempt.words = text

    def probe_ended(self, machine, attempt, status, signal_number):
        """Takes in the end of MACHINE's probe ATTEMPT with STATUS and SIGNAL_NUMBER; judged at
        the next tick, when its last words are in."""
        if attempt is machine.attempt and attempt.ended is None:
            attempt.ended = (status, signal_number, self.ticks)

    def probe_gone(self, machine, attempt, words):
        """Takes in that the GNU parallel of MACHINE's probe ATTEMPT ended without telling its
        end, GNU parallel's WORDS saying why; judged at once."""
        if attempt is machine.attempt and attempt.ended is None:
            attempt.ended = (GONE, 0, self.ticks - 1)
            attempt.words = attempt.words or words

    def probe_could_not_start(self, machines, why, now):
        """Takes in that a probe of MACHINES could not be started (WHY, in words)."""
        for machine in machines:
            machine.next_probe = now + PROBE_SECONDS
            self.failed(machine, why, now)

    def judge(self, machine, attempt, now):
        """Judges MACHINE's probe ATTEMPT at NOW: one that ended (seen a tick ago, so that its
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
            if status == GONE and attempt.shared:
                # One login that GNU parallel cannot take ends it for all: each is asked
                # again in a GNU parallel of its own, until it answers.
                machine.solo = True
                machine.next_probe = now
                return
            if status == GONE:
                why = attempt.words or "GNU parallel ended"
            else:
                why = attempt.words or (f"killed by signal {signal_number}" if signal_number
                                        else f"the probe ended with status {status}")
        elif now > attempt.deadline():
            machine.attempt = None
            self.to_end.append((machine, attempt))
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

    def copies_due(self, now, running):
        """The machines whose copy is to be sent now, RUNNING copies being under way: those that
        answer and have no checked copy yet, none sooner than COPY_RETRY_SECONDS after a copy
        failed, COPIES_AT_ONCE at once. Where there is nothing to send, a machine that answers
        is ready at once."""
        due = []
        for machine in self.machines:
            if running + len(due) >= COPIES_AT_ONCE:
                break
            if machine.local or machine.aside is not None or not machine.answering or \
                    machine.copy not in (None, "failed") or now < machine.copy_retry:
                continue
            if not self.copies:
                machine.copy = "checked"
                machine.ever_usable = self.dirty = True
                continue
            due.append(machine)
        return due

    def copy_started(self, machine, now):
        """Takes in that MACHINE's copy is under way since NOW."""
        machine.copy, machine.copy_started = "copying", now

    def copy_checked(self, machine, there, here, what="its copy of the program"):
        """Takes in the cksum THERE of MACHINE's copy (WHAT it is, in words), as (CRC, size),
        against HERE, the program's: a copy that differs sets the machine aside; one that agrees
        makes it ready."""
        machine.copy_started = None
        if there != here:
            machine.copy = "failed"
            self.set_aside(machine, f"{what} does not check: cksum {there[0]} {there[1]} there, "
                                    f"{here[0]} {here[1]} here")
            return
        machine.copy = "checked"
        machine.ever_usable = self.dirty = True

    def copy_failed(self, machine, why, now):
        """Takes in that the copy to MACHINE failed, WHY in words: it is tried again later while
        it answers, and the machine set aside once it has failed COPY_TRIES times."""
        machine.copy, machine.copy_started = "failed", None
        machine.copy_tries += 1
        machine.copy_retry = now + COPY_RETRY_SECONDS
        if machine.copy_tries >= COPY_TRIES:
            self.set_aside(machine, f"the program could not be copied there, {COPY_TRIES} "
                                    f"times: {why}")

    def file_machines(self, now, wall):
        """Where the usable machines have changed since the last call: the machines that GNU
        parallel's file is to hold, with the jobs of each, as (machine, jobs) pairs; else None.
        While none is usable the file keeps what it held (the pairs are None then too), or at
        first holds every machine (GNU parallel takes an empty file for this machine, and while
        no machine is usable no slice is handed out). Also notes since when (NOW, and WALL on
        the wall clock) no machine has been usable, and no machine has answered once none is on
        its way either (the outage)."""
        if not self.dirty:
            return None
        first = not self.filed
        self.dirty, self.filed = False, True
        up = [m for m in self.machines if m.usable]
        if up:
            self.unusable_since = self.none_since = self.none_since_wall = None
        else:
            if self.unusable_since is None:
                self.unusable_since = (now, wall)
            if not any(self.on_its_way(m) for m in self.machines):
                self.none_since, self.none_since_wall = self.unusable_since
        if not up and not first:
            return None
        chosen = [(m, m.count) for m in up] or [(m, m.count or 1) for m in self.machines]
        if up:
            # Also where the file already holds them, as it does at first: the driver feeds GNU
            # parallel for every slot it can run, or GNU parallel waits on its input for ever.
            for machine, count in chosen:
                machine.most_slots = max(machine.most_slots, count)
        return chosen

    @staticmethod
    def on_its_way(machine):
        """Whether MACHINE, not usable, may soon be: it has not been asked yet, or it answers and
        its copy is under way (or, on a node of a Slurm job, the check of its program)."""
        if machine.aside is not None:
            return False
        if not machine.watched:
            return not machine.local and machine.copy != "checked"
        return machine.answering is None or (machine.answering and machine.copy != "checked")
