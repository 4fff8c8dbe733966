"""What a try of a slice came to, and the slices still to hand out with the tries each has had.

A try is the slice's pair lines when its program exited 0 and its output is what the program
writes: the prompts, pair lines and the time report, framed by the slice command's lines for
that slice. A try of another machine that ended with ssh's status and wrote nothing did not
reach its machine: it is not one of the slice's tries, and the slice is handed out again. A
try whose output holds a line that neither the slice command nor the program writes, or the
frame of another slice, is a wrong result of its machine, as a false pair is. Any other try
counts, and a slice whose TRIES tries have all failed stops the run.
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
# What the program writes before its pair lines: the banner, the prompts, and the empty line
# that follows them.
PROMPTS = (b"Quorvane\nSearches an interval for amicable pairs by trial division.\nInterval\n"
           b"  first: " + PROMPTS_END)
LEGEND = b"      ^H ^M ^S ^Milliseconds"
TIME_REPORT = re.compile(
    rb"\nTime: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})\n"
    rb"      \^H \^M \^S \^Milliseconds\n\Z")
# A pair line as the program writes it: twice two blanks and a number right-aligned in a field
# of ten filled with the byte 0xB1, then a line feed.
# A number longer than its field is written whole.
PAIR_FIELD = rb"  (?:(?=[\xb10-9]{10}[ \n])\xb1*[1-9][0-9]*|[1-9][0-9]{10,})"
PAIR_LINE = re.compile(rb"%s%s\n" % (PAIR_FIELD, PAIR_FIELD))
PAIR_LINES = re.compile(rb"(?:%s%s\n)*" % (PAIR_FIELD, PAIR_FIELD))
# The lines of the program's output, and the start of a line that a try cut off leaves.
DIALOGUE_LINES = tuple(PROMPTS.split(b"\n")[:-1]) + (b"", LEGEND)
TIME_LINE = re.compile(rb"Time: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})")
CUT_LINE = re.compile(rb"(?:  [\xb10-9]*){1,2} ?|Time: [0-9:]*")
# The slice command's own lines, each naming the slice (see gnu_parallel.SLICE_COMMAND).
START_LINE = re.compile(rb":quorvane-parallel start ([0-9]+)\n")
OUTPUT_LINE = re.compile(rb":quorvane-parallel output ([0-9]+)\n")
END_LINE = re.compile(rb"\n:quorvane-parallel end ([0-9]+) ([0-9]+)\n")


class Outcome:
    """What a try came to: "done" with its pair lines, "unreached" (it never reached its
    machine), "wrong" (its output is none that the program writes, the cause in words), or
    "failed" with the cause in words and the try's own error messages."""

    def __init__(self, kind, pairs=b"", cause="", errors=""):
        self.kind = kind
        self.pairs = pairs
        self.cause = cause
        self.errors = errors


def pair_lines(output):
    """The pair lines of OUTPUT, a program's whole output when it is the prompts, pair lines
    and the time report, else None."""
    report = TIME_REPORT.search(output)
    if not output.startswith(PROMPTS) or report is None:
        return None
    pairs = output[len(PROMPTS):report.start()]
    return pairs if only_pair_lines(pairs) else None


def only_pair_lines(data):
    """Whether DATA is pair lines and nothing else (no line at all is pair lines too)."""
    return PAIR_LINES.fullmatch(data) is not None


def foreign_line(output, cut=False):
    """The first line of OUTPUT, what a program wrote, that the program never writes, or None;
    a last line without its line end may be the start of one, as a try cut off leaves it. With
    CUT, OUTPUT is a frame's program output and what followed it, cut off: its last line may
    be the start of the end line, and the line before, the program's last, cut off too."""
    *lines, last = output.split(b"\n")
    if cut and b":quorvane-parallel end ".startswith(last[:23]) and lines:
        last = lines.pop()
    for line in lines:
        if not (line in DIALOGUE_LINES or TIME_LINE.fullmatch(line) or
                PAIR_LINE.fullmatch(line + b"\n")):
            return line
    if last and not (any(whole.startswith(last) for whole in DIALOGUE_LINES) or
                     CUT_LINE.fullmatch(last)):
        return last
    return None


def judge(output, errors, status, signal_number, host, program, number):
    """The Outcome of a try of slice NUMBER that ran on HOST (":" for this machine) with
    PROGRAM, from what it wrote to its standard OUTPUT and its standard ERRORS (bytes) and GNU
    parallel's STATUS and SIGNAL_NUMBER.

    The output is the slice command's frame: its start line, then, once the program has ended,
    an output line, the program's output and an end line with the program's status, each line
    naming the slice. A frame cut off is a failed try; a frame with anything else in it, or
    another slice's, is a wrong result."""
    text = errors.decode(errors="replace").rstrip("\n")
    if not output and host != HERE and status == SSH_FAILED and not signal_number:
        return Outcome("unreached")

    def failed(status_seen=status, program_output=None):
        return Outcome("failed", cause=cause(status_seen, signal_number, program_output, text,
                                             program, host), errors=text)

    def wrong(why):
        return Outcome("wrong", cause=why, errors=text)

    start = START_LINE.match(output)
    if start is None:
        if cut_short(output, b":quorvane-parallel start "):
            return failed()
        return wrong(f"its output begins with {words_of(output)}, not the slice's start")
    if int(start.group(1)) != number:
        return wrong(f"its output is that of slice {int(start.group(1))}")
    rest = output[start.end():]
    marker = OUTPUT_LINE.match(rest)
    if marker is None:
        if cut_short(rest, b":quorvane-parallel output "):
            return failed()
        return wrong(f"it wrote {words_of(rest)} before the program's output")
    body = rest[marker.end():]
    end = END_LINE.search(body)
    if end is None:
        # Cut off while it wrote its output.
        foreign = foreign_line(body, cut=True)
        if foreign is not None:
            return wrong(f"its output holds {words_of(foreign)}, which the program never "
                         "writes")
        return failed()
    program_output, status_seen = body[:end.start()], int(end.group(2))
    if {int(marker.group(1)), int(end.group(1))} != {number}:
        return wrong("its output is framed as another slice's")
    if end.end() < len(body):
        return wrong(f"it wrote {words_of(body[end.end():])} after the slice's end")
    foreign = foreign_line(program_output)
    if foreign is not None:
        return wrong(f"its output holds {words_of(foreign)}, which the program never writes")
    if status_seen == 0:
        pairs = pair_lines(program_output)
        if pairs is not None:
            return Outcome("done", pairs)
    return failed(status_seen, program_output)


def cut_short(data, head):
    """Whether DATA is a line HEAD NUMBER cut off before its end, or nothing at all."""
    return head.startswith(data) or (data.startswith(head) and data[len(head):].isdigit())


def words_of(data, most=60):
    """DATA (bytes, a line or more) as a message quotes it: its first line, at most MOST
    characters of it, with what cannot be shown escaped."""
    line = data.split(b"\n", 1)[0]
    shown = repr(line[:most])[2:-1]
    return f'"{shown}"' + ("..." if len(line) > most or b"\n" in data.rstrip(b"\n") else "")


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
