"""Amicable pairs as the program writes them, and the check of every pair it reports: its
output's grammar and the divisor sums.

The program writes its banner and prompts, an empty line, a line for each pair, and the time
report. A pair line is twice two blanks and a number right-aligned in a field of ten filled with
the byte 0xB1 (a number longer than its field written whole), then a line feed. A pair (n, x)
holds where n lies in its slice, n < x, the divisor sum of n is x and that of x is n: about
2·√n divisions for both, a few milliseconds in Python, and few slices hold a pair.
"""

import math
import re

PROMPTS_END = b"    end: \n"
# What the program writes before its pair lines: the banner, the prompts, and the empty line
# that follows them.
PROMPTS = (b"Quorvane\nSearches an interval for amicable pairs by trial division.\nInterval\n"
           b"  first: " + PROMPTS_END)
LEGEND = b"      ^H ^M ^S ^Milliseconds"
TIME_REPORT = re.compile(
    rb"\nTime: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})\n"
    rb"      \^H \^M \^S \^Milliseconds\n\Z")
PAIR_FIELD = rb"  (?:(?=[\xb10-9]{10}[ \n])\xb1*[1-9][0-9]*|[1-9][0-9]{10,})"
PAIR_LINE = re.compile(rb"%s%s\n" % (PAIR_FIELD, PAIR_FIELD))
PAIR_LINES = re.compile(rb"(?:%s%s\n)*" % (PAIR_FIELD, PAIR_FIELD))
# The lines of the program's output, and the start of a line that a try cut off leaves.
DIALOGUE_LINES = tuple(PROMPTS.split(b"\n")[:-1]) + (b"", LEGEND)
TIME_LINE = re.compile(rb"Time: (0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})")
CUT_LINE = re.compile(rb"(?:  [\xb10-9]*){1,2} ?|Time: [0-9:]*")
NUMBER = re.compile(rb"[0-9]+")
FILL = b"\xb1"
SHADE = "\u2592".encode()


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
    be the start of the slice command's end line, and the line before, the program's last, cut
    off too."""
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


def pairs_of(lines):
    """The pairs of pair LINES (bytes), as (n, x) in order."""
    found = []
    for line in lines.splitlines():
        numbers = NUMBER.findall(line)
        found.append((int(numbers[0]), int(numbers[1])))
    return found


def aliquot_sum(n):
    """The divisor sum of N as the program computes it: 1, and i + N / i for each divisor i
    from 2 to the integer root of N (a square's root counted twice). The program sums in 64
    bits, which never wrap for a number of 32 bits nor for its partner, beyond 2^32 as it may
    be; so nothing wraps here either."""
    total = 1
    for i in range(2, math.isqrt(n) + 1):
        if n % i == 0:
            total += i + n // i
    return total


def wrong_pair(lines, first, end):
    """The first pair of pair LINES that does not hold for a slice [FIRST, END], with why, in
    words; None where every one holds."""
    last = None
    for n, x in pairs_of(lines):
        if last is not None and n <= last:
            return f"({n}, {x}): it does not follow ({last}, ...) in increasing order"
        last = n
        if not first <= n <= end:
            return f"({n}, {x}): {n} lies outside the slice"
        if not n < x:
            return f"({n}, {x}): {n} is not below {x}"
        if aliquot_sum(n) != x:
            return f"({n}, {x}): the divisor sum of {n} is {aliquot_sum(n)}"
        if aliquot_sum(x) != n:
            return f"({n}, {x}): the divisor sum of {x} is {aliquot_sum(x)}"
    return None


def converted(lines, plain, utf8):
    """The pair LINES as asked: two numbers a line where PLAIN, else whole lines with the fill
    as the shade block where UTF8 (a terminal that speaks UTF-8), or as they are."""
    if plain:
        return b"".join(b"%d %d\n" % pair for pair in pairs_of(lines))
    return lines.replace(FILL, SHADE) if utf8 else lines
