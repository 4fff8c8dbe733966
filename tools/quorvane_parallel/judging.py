"""What a try of a slice came to, and the slices still to hand out with the tries each has had.

A try is the slice's pair lines when its program exited 0 and its output runs from the prompts
to the time report with nothing but pair lines between them. A try of another machine that ended
with ssh's status and never started there did not reach its machine: it is not one of the
slice's tries, and the slice is handed out again. Any other try counts, and a slice whose TRIES
tries have all failed stops the run.
"""

import heapq
import re
import signal

from .gnu_parallel import CUT_STATUS, HERE, NO_COPY_MARKER, NO_PROGRAM_MARKER

# Tries of one slice before it stops the run.
TRIES = 3
# Hand-outs of one slice in a row that never reach a machine before they count as a failed try:
# a machine that answers when asked but turns every job away (say it cannot make its working
# folder) would otherwise take the slices back and forth for good.
UNREACHED_TRIES = 5
# ssh's exit status when it could not connect or lost its connection.
SSH_FAILED = 255
PROMPTS_END = b"    end: \n"
TIME_REPORT = re.compile(
    rb"\nTime: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})\n"
    rb"      \^H \^M \^S \^Milliseconds\n\Z")
# A pair line as the program writes it: twice two blanks and a number right-aligned in a field
# of ten filled with the byte 0xB1, then a line feed.
PAIR_FIELD = rb"  (?=[\xb10-9]{10}[ \n])\xb1*[1-9][0-9]*"
PAIR_LINES = re.compile(rb"(?:%s%s\n)*" % (PAIR_FIELD, PAIR_FIELD))
OUTPUT_LINE = b":quorvane-parallel output\n"
END_LINE = re.compile(rb"\n:quorvane-parallel end ([0-9]+) ([0-9]+)\n\Z")


class Outcome:
    """What a try came to: "done" with its pair lines, "unreached" (it never reached its
    machine), or "failed" with the cause in words and the try's own error messages."""

    def __init__(self, kind, pairs=b"", cause="", errors=""):
        self.kind = kind
        self.pairs = pairs
        self.cause = cause
        self.errors = errors


def pair_lines(output, status):
    """What a try's program OUTPUT holds between the prompts and the time report when it exited
    with STATUS 0 and the output runs from the one to the other, else None: its pair lines
    where only_pair_lines holds for them."""
    at = output.find(PROMPTS_END)
    report = TIME_REPORT.search(output)
    if status != 0 or at < 0 or report is None:
        return None
    return output[at + len(PROMPTS_END):report.start()]


def only_pair_lines(data):
    """Whether DATA is pair lines and nothing else (no line at all is pair lines too)."""
    return PAIR_LINES.fullmatch(data) is not None


def judge(frame, status, signal_number, host, program):
    """The Outcome of a try that ran on HOST (":" for this machine) with PROGRAM, from FRAME
    (what it wrote, None where it never started) and GNU parallel's STATUS and SIGNAL_NUMBER."""
    if frame is None and host != HERE and status == SSH_FAILED and not signal_number:
        return Outcome("unreached")
    output = status_seen = None
    errors = frame or b""
    if frame is not None:
        head, marker, rest = frame.partition(OUTPUT_LINE)
        end = END_LINE.search(rest) if marker else None
        errors = head if marker else frame
        if end:
            output, status_seen = rest[:end.start()], int(end.group(2))
    text = errors.decode(errors="replace").rstrip("\n")
    if output is not None:
        pairs = pair_lines(output, status_seen)
        if pairs is not None:
            if only_pair_lines(pairs):
                return Outcome("done", pairs)
            return Outcome("failed", cause="unexpected output", errors=text)
    return Outcome("failed", cause=cause(status_seen if status_seen is not None else status,
                                         signal_number, output, text, program, host),
                   errors=text)


def cause(status, signal_number, output, errors, program, host):
    """Why a try failed, in words: from its program's STATUS or GNU parallel's (SIGNAL_NUMBER),
    its program's OUTPUT (None where it was not seen), the try's own ERRORS (text), the PROGRAM
    run and the HOST it ran on. The slice command's own marker tells a missing copy, and a
    program that wrote nothing of its own tells by the loader's or the shell's words why it
    could not start."""
    output_seen = output is not None
    if signal_number:
        return f"killed by signal {signal_name(signal_number)}"
    if NO_COPY_MARKER in errors and host != HERE:
        return "the program's copy is not there (rsync on both ends?)"
    missing = re.search(re.escape(NO_PROGRAM_MARKER) + r"(.*) on ", errors)
    if missing and host != HERE:
        return f"the program is not at {missing.group(1)} there: the nodes must share its folder"
    started = output_seen and output.lstrip(b"\n").startswith(b"Quorvane\n")
    if status in (126, 127) and not started:
        words = errors.strip().split("\n")[-1].strip() if errors.strip() else ""
        return f"the program could not start: {words}" if words else f"no program {program}"
    if status > 128 and status - 128 in signal.valid_signals():
        return f"killed by signal {signal_name(status - 128)}"
    if status == SSH_FAILED and host != HERE:
        return "no connection, or the connection was lost"
    if status == 0 or (status == CUT_STATUS and output_seen):
        return "output cut off before the time report"
    return f"exit status {status}"


def signal_name(number):
    """The name of signal NUMBER without its SIG, such as KILL."""
    try:
        return signal.Signals(number).name[3:]
    except ValueError:
        return str(number)


class SliceQueue:
    """The slices still to hand out, lowest number first, the tries each has had, and those
    held back a moment after they failed to reach a machine."""

    def __init__(self, numbers):
        self.heap = sorted(numbers)
        self.held = []  # (when it may be handed out again, by the monotonic clock, number)
        self.tries = {}
        self.unreached = {}  # hand-outs in a row that never reached a machine, by number

    def __len__(self):
        """How many slices may be handed out now (see release)."""
        return len(self.heap)

    def waiting(self):
        """Whether any slice is still to hand out, now or once it is no longer held back."""
        return bool(self.heap or self.held)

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

    def failed(self, number):
        """Counts a failed try of slice NUMBER and puts it back; returns False, leaving it out,
        once it has failed TRIES times."""
        self.unreached[number] = 0
        self.tries[number] = self.tries.get(number, 0) + 1
        if self.tries[number] >= TRIES:
            return False
        heapq.heappush(self.heap, number)
        return True
