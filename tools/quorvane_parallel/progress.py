"""How far a run has come: the status line on a terminal, --status, the line a stop leaves, and
the one estimate of the time left that the status line and --status both give."""

import json
import math
import os
import shlex
import shutil
import signal
import sys
import time

from . import opinions, run_folder
from .run_record import holder_running
from .constants import NAME
from .failures import UsageError
from .slices import shares
from .standard_streams import streams

# Bytes of status lines queued for a terminal that does not take them, beyond which no more is
# queued.
STATUS_BACKLOG = 4096
# The version of --status --json's form: its keys keep their meaning, and new ones may come.
STATUS_FORMAT = 1


def clock(seconds):
    """SECONDS as HH:MM:SS, rounded up."""
    seconds = max(0, math.ceil(seconds))
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def pace(seconds, gained, pace_before=None, weight=0.0):
    """The seconds a whole run's work takes at the pace of an invocation that has done GAINED of
    the work in SECONDS; with PACE_BEFORE, the pace the run had before, counted as if it had been
    seen over WEIGHT of the work, so that the pace moves from it to this invocation's own as the
    work done grows. None where neither tells."""
    if pace_before is not None and gained + weight > 0:
        return (seconds + pace_before * weight) / (gained + weight)
    if gained <= 1e-12 or seconds <= 0:
        return None
    return seconds / gained


def counted_down(seconds, elapsed):
    """The time left of an estimate of SECONDS made ELAPSED seconds ago (a clock that went back
    counts as none), never below zero."""
    return max(0.0, seconds - max(0.0, elapsed))


class Clock:
    """The time a run has spent in all its invocations (what its folder had saved when this
    invocation began, and this invocation's own time since), and the one estimate of the time
    left.

    The estimate is made anew as each slice ends, from this invocation's pace, and counts down
    between: so it does not climb while no slice ends and fall at each end. A new run gives none
    until it has finished a wave, as many slices as run at once, every job slot having ended one.
    A resume starts from the pace the run had when it stopped, counted as if seen over a wave's
    work, and moves from it to its own as its slices end."""

    def __init__(self, spent_before, share_before, pace_before=None, wave=0.0, enough=1):
        """SPENT_BEFORE milliseconds spent and SHARE_BEFORE of the work done when this
        invocation began; the PACE_BEFORE the run last had (seconds for the whole work, None for
        a new run), the share WAVE of the work that a wave of slices holds, and the ENOUGH
        slices this invocation finishes before its own pace is taken alone."""
        self.started = time.monotonic()
        self.spent_before = spent_before
        # The time spent and the share done from which the pace of this invocation is reckoned.
        self.invocation = (spent_before, share_before)
        self.pace_before = pace_before
        self.wave = wave
        self.enough = enough
        self.finished = 0
        self.pace = pace_before
        self.estimate = None  # (seconds left, by the monotonic clock when)
        if pace_before is not None:
            self.estimate = (pace_before * (1 - share_before), self.started)

    def pause(self, seconds):
        """Leaves SECONDS during which the run was stopped (Ctrl+Z) out of this invocation's pace:
        they count in the time spent, as the program's own clock counts them, but the estimate
        goes on from the pace before them."""
        self.invocation = (self.invocation[0] + int(seconds * 1000), self.invocation[1])
        if self.estimate is not None:
            self.estimate = (self.estimate[0], self.estimate[1] + seconds)

    def spent_ms(self):
        """The time spent in all, in milliseconds."""
        return self.spent_before + int((time.monotonic() - self.started) * 1000)

    def slice_done(self, share):
        """Takes in that a slice has ended, SHARE of the work now done: the estimate is made
        anew."""
        self.finished += 1
        seconds = (self.spent_ms() - self.invocation[0]) / 1000
        gained = share - self.invocation[1]
        if self.pace_before is None and self.finished < self.enough:
            return
        found = pace(seconds, gained, self.pace_before, self.wave)
        if found is not None:
            self.pace = found
            self.estimate = (found * (1 - share), time.monotonic())

    def left(self, share):
        """The time left in seconds once SHARE of the work is done, counted down since the last
        estimate; None before the first, or once all is done."""
        if self.estimate is None or share >= 1:
            return None
        seconds, when = self.estimate
        return counted_down(seconds, time.monotonic() - when)


def wall_clock(seconds):
    """The local time of SECONDS since 1970, as HH:MM:SS."""
    return time.strftime("%H:%M:%S", time.localtime(seconds))


def invoked_as():
    """The driver's name as a shell would run it again: its name where the path finds it, else
    the path it was run by."""
    if shutil.which(NAME) == os.path.abspath(sys.argv[0]):
        return NAME
    return shlex.quote(sys.argv[0])


def resume_command(path, record):
    """The command that goes on with the run in the folder PATH, as a shell takes it, and as
    the run last ran (RECORD's output): with --plain where it had it, and "> FILE" where its
    output went to a file or a pipe, since the output of a resume is the whole result again."""
    command = f"{invoked_as()} --run-dir {shlex.quote(str(path))}"
    output = record.get("output") or {}
    if output.get("plain"):
        command += " --plain"
    if output.get("file"):
        command += " > FILE"
    return command


def done_share(record, numbers):
    """The share of the work of RECORD's run that the slices NUMBERS hold: 1 for all of them,
    whatever the sum of their floating shares."""
    each = shares(record["first"], record["end"], record["slices"])
    if len(set(numbers)) == len(each):
        return 1.0
    return sum(each[k - 1] for k in numbers)


class StatusLine:
    """The status line on standard error, where that is a terminal: the slices done of all, the
    time left, and since when no machine has answered, redrawn in place. It is cut to the
    terminal's width less its last column, as a line that fills the width wraps on some
    terminals and a carriage return takes back only its last row; the width is read again once
    the window has changed size."""

    # The width of a terminal whose width cannot be read.
    FALLBACK_WIDTH = 80

    def __init__(self):
        self.shown = os.isatty(2)
        self.width = self.FALLBACK_WIDTH
        self.resized = True  # the width is to be read before the next line is drawn
        if self.shown:
            signal.signal(signal.SIGWINCH, self.window_changed)

    def window_changed(self, _number, _frame):
        """Notes that the window has changed size; the handler of SIGWINCH, so it writes
        nothing."""
        self.resized = True

    def terminal_width(self):
        """The width of the terminal on standard error, read again where the window has changed
        size since; FALLBACK_WIDTH where it cannot be read (a terminal may not know its size)."""
        if self.resized:
            self.resized = False  # before the read, so that a change during it is not lost
            try:
                self.width = os.get_terminal_size(2).columns or self.FALLBACK_WIDTH
            except OSError:
                self.width = self.FALLBACK_WIDTH
        return self.width

    def draw(self, done, count, left, none_since, longest=None):
        """Shows DONE of COUNT slices done, LEFT seconds left (None: not known yet), where
        NONE_SINCE is a time (seconds since 1970) since when no machine has answered, and the
        try that has run LONGEST (see longest_text), where there is one."""
        if not self.shown:
            return
        text = f"slices done: {done} of {count}"
        if left is not None:
            text += f", about {clock(left)} left"
        if none_since is not None:
            text += f", no machine has answered since {wall_clock(none_since)}"
        if longest is not None:
            text += f", longest: {longest_text(longest)}"
        self.to_terminal(f"\r\033[K{text[:max(0, self.terminal_width() - 1)]}")

    def clear(self):
        """Clears the status line."""
        if self.shown:
            self.to_terminal("\r\033[K")

    def to_terminal(self, text):
        """Queues TEXT for standard error, whatever becomes of it; while a terminal held with
        Ctrl+S has not taken the lines before, a new one is left out."""
        stream = streams().err
        if stream.pending() < STATUS_BACKLOG:
            stream.write(text)


def longest_text(longest):
    """The try that has run longest, LONGEST as (slice number, machine, seconds), in words:
    "slice 17 on qvt-h2 for 00:01:05"."""
    number, where, seconds = longest
    return f"slice {number} on {where} for {clock(seconds)}"


def status_of(path):
    """What --status tells of the run recorded in the folder PATH, as a dict: see
    print_status. Raises UsageError for a folder that does not exist or holds no run."""
    run_folder.check_folder(path, must_exist=True)
    state = run_folder.read(path)
    if state is None:
        raise UsageError(f"{path} holds no run of {NAME}")
    record = state.record
    held, by_driver, holder = holder_running(path)
    twice, differed = opinions.check_counts(state.who, record)
    check = record.get("check")
    left = longest = None
    if by_driver and not state.finished:
        if state.estimate is not None:
            seconds, when = state.estimate
            left = counted_down(seconds, time.time() - when)
        if state.longest is not None:
            number, where, since = state.longest
            longest = {"slice": number, "machine": where, "seconds": time.time() - since}
    if state.finished:
        verdict = "finished"
    elif by_driver:
        verdict = "running"
    elif held:
        verdict = "ending"
    else:
        verdict = "stopped"
    return {
        "format": STATUS_FORMAT, "first": record["first"], "end": record["end"],
        "slices": state.count, "done": len(state.done),
        "share": done_share(record, state.done),
        "pairs": sum(lines.count(b"\n") for lines in state.done.values()),
        "spent_ms": state.spent_ms, "state": verdict,
        "holder": holder._asdict() if holder is not None else None,
        "left_seconds": left, "longest": longest,
        "no_answer_since": state.no_answer_since if by_driver else None,
        "checked_twice": twice, "differed": differed,
        "checks": bool(twice or differed or (check and check["share"] > 0)),
        "resume": resume_command(path, record) if not state.finished else None}


def print_status(path, as_json=False):
    """Writes two lines on the run recorded in the folder PATH: the slices and share of the work
    done, the pairs found, the time spent and, while a driver runs it, the time left; then
    whether it is finished, running or stopped, and how to go on with it. AS_JSON writes the
    same as one line of JSON instead (status_of's dict), for scripts. Raises UsageError for a
    folder that does not exist or holds no run."""
    status = status_of(path)
    if as_json:
        sys.stdout.write(json.dumps(status) + "\n")
        return
    line = (f"[{status['first']}, {status['end']}]: {status['done']} of {status['slices']} "
            f"slices done, {100 * status['share']:.1f}% of the work, {status['pairs']} pairs "
            f"found, {clock(status['spent_ms'] / 1000)} spent")
    if status["checks"]:
        line += f", {status['checked_twice']} checked twice, " + (
            f"{status['differed']} of them after results that differed" if status["differed"]
            else "all agreed")
    if status["left_seconds"] is not None:
        line += f", about {clock(status['left_seconds'])} left"
    longest = status["longest"]
    if longest is not None:
        line += (f", longest: "
                 f"{longest_text((longest['slice'], longest['machine'], longest['seconds']))}")
    verdict = {"finished": "finished", "running": "a driver is running it now",
               "ending": "its driver has ended, and the searches it started are ending",
               "stopped": f"stopped: {status['resume']} goes on with it"}[status["state"]]
    if status["no_answer_since"] is not None:
        verdict += f"; no machine has answered since {wall_clock(status['no_answer_since'])}"
    sys.stdout.write(f"{line}\n{verdict}\n")


def pairs_found(path):
    """The pair lines of the slices done so far in the run recorded in the folder PATH, in the
    order of the interval, as the program wrote them; only reads, so that it works while a
    driver runs the run. Raises UsageError for a folder that does not exist or holds no run."""
    run_folder.check_folder(path, must_exist=True)
    state = run_folder.read(path)
    if state is None:
        raise UsageError(f"{path} holds no run of {NAME}")
    return b"".join(state.done[k] for k in sorted(state.done))


def stop_line(path, record, done):
    """The line a run stopped by a signal or a failure leaves on standard error: with a run
    folder PATH, how far RECORD's run has come (DONE: the numbers of the slices done) and the
    command that goes on with it; without, that nothing was kept."""
    if path is None:
        return f"{NAME}: stopped; nothing was kept: with --run-dir DIR a run is kept to go on with"
    share = done_share(record, done)
    return (f"{NAME}: stopped with {len(done)} of {len(record['slices'])} slices done, "
            f"{100 * share:.1f}% of the work: {resume_command(path, record)} goes on with it")
