"""The slice command that every try runs, and what a try of a slice came to, from what it wrote.

A try is the slice's pair lines when its program exited 0 and its output is what the program
writes: the prompts, pair lines and the time report, framed by the slice command's lines for
that slice. A try of another machine that ended with ssh's status and wrote nothing did not
reach its machine. A try whose output holds a line that neither the slice command nor the
program writes, or the frame of another slice, is a wrong result; any other is a failed try,
with its cause in words.
"""

import re
import signal

from . import amicable
from .constants import CUT_STATUS, HERE, NO_COPY_MARKER, NO_COPY_STATUS, NO_PROGRAM_MARKER
from .constants import SSH_FAILED

# Every try of a slice runs this one-line command in /bin/sh, on this machine or another. GNU
# parallel puts in the slice's line (its number and bounds, one argument, so that host groups
# after an "@" may end it: with --colsep GNU parallel would take them from the whole line, columns
# and all, and steer by the first column's, which has none) and runs it in the working folder
# that holds the program's copy; on this machine, and on a node of a Slurm job (which has no
# copy), it runs the program where it is.
# On standard output it writes a start line, then the program's output between an output line
# and an end line with the program's status, each line naming the slice; nothing else, so that
# a line of any other kind there was written by something else. The try's own error messages,
# and the program's, go to standard error. A try whose program exited 0 but whose output does
# not end in the time report ends with CUT_STATUS; where the copy or the program is missing,
# with NO_COPY_STATUS.
SLICE_COMMAND = "; ".join([
    "q={}",
    "set -- $q",
    "printf ':quorvane-parallel start %s\\n' \"$1\"",
    "if [ \"$PARALLEL_SSHLOGIN\" = : ]; then p=$QUORVANE_PROGRAM; "
    "elif [ -n \"$QUORVANE_COPY\" ]; then p=./$QUORVANE_COPY; "
    f"[ -x \"$p\" ] || {{ echo \"{NO_COPY_MARKER}$PARALLEL_SSHLOGIN\" >&2; "
    f"exit {NO_COPY_STATUS}; }}; "
    f"else p=$QUORVANE_PROGRAM; [ -x \"$p\" ] || {{ echo \"{NO_PROGRAM_MARKER}$p on "
    f"$PARALLEL_SSHLOGIN\" >&2; exit {NO_COPY_STATUS}; }}; fi",
    "out=$(printf '%s %s\\n' \"$2\" \"$3\" | \"$p\"; s=$?; echo .; exit $s)",
    "s=$?",
    "out=${out%.}",
    "nl=$(printf '\\nx')",
    "c=$s",
    "case $out in *\"${nl%x}Time: \"*\"      ^H ^M ^S ^Milliseconds${nl%x}\") ;; "
    f"*) [ $s = 0 ] && c={CUT_STATUS};; esac",
    "printf ':quorvane-parallel output %s\\n%s\\n:quorvane-parallel end %s %d\\n' \"$1\" \"$out\" "
    "\"$1\" $s",
    "exit $c",
])
# The slice command's own lines, each naming the slice.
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
        foreign = amicable.foreign_line(body, cut=True)
        if foreign is not None:
            return wrong(f"its output holds {words_of(foreign)}, which the program never "
                         "writes")
        return failed()
    program_output, status_seen = body[:end.start()], int(end.group(2))
    if {int(marker.group(1)), int(end.group(1))} != {number}:
        return wrong("its output is framed as another slice's")
    if end.end() < len(body):
        return wrong(f"it wrote {words_of(body[end.end():])} after the slice's end")
    foreign = amicable.foreign_line(program_output)
    if foreign is not None:
        return wrong(f"its output holds {words_of(foreign)}, which the program never writes")
    if status_seen == 0:
        found = amicable.pair_lines(program_output)
        if found is not None:
            return Outcome("done", found)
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
