"""Standard output: the pair lines of the slices in their order, as asked, and the time report.

Every slice's lines are written once it and every slice before it are done, so that what comes
out is what one run over the whole interval writes after its prompts, byte for byte.
"""

import locale
import os
import re

from .standard_streams import streams

FILL = b"\xb1"
SHADE = "\u2592".encode()


class Output:
    """The pair lines written so far, and how they are written."""

    def __init__(self, plain, utf8, status_line):
        """PLAIN: two numbers a line and nothing else; UTF8: the fill as the shade block, for a
        terminal that speaks UTF-8; STATUS_LINE is cleared before anything is written."""
        self.plain = plain
        self.utf8 = utf8 and not plain
        self.status_line = status_line
        self.next = 1  # the number of the next slice to write

    def write(self, data):
        """Queues DATA for standard output, never waiting for a reader (see standard_streams);
        raises the OSError of a write that has failed."""
        stream = streams().out
        if stream.error is not None:
            raise stream.error
        stream.write(data)

    def failed(self):
        """The OSError of a write to standard output that has failed, or None."""
        return streams().out.error

    def start(self):
        """Writes what comes before the pair lines: the empty line after the prompts."""
        if not self.plain:
            self.write(b"\n")

    def flush(self, done):
        """Writes the pair lines of every slice of DONE (pair lines by number) that follows the
        ones written; returns whether it wrote any."""
        if self.next not in done:
            return False
        self.status_line.clear()
        while self.next in done:
            self.write(self.converted(done[self.next]))
            self.next += 1
        return True

    def converted(self, pairs):
        """The pair lines PAIRS as asked: whole lines, the fill as the shade block on a UTF-8
        terminal, or two plain numbers a line."""
        if self.plain:
            return b"".join(b"%s %s\n" % tuple(re.findall(rb"[0-9]+", line))
                            for line in pairs.splitlines())
        return pairs.replace(FILL, SHADE) if self.utf8 else pairs

    def time_report(self, ms):
        """Writes the time report for a run that took MS milliseconds in all."""
        if self.plain:
            return
        s = ms // 1000
        self.status_line.clear()
        self.write(b"\nTime: %02d:%02d:%02d:%d\n      ^H ^M ^S ^Milliseconds\n"
                   % (s // 3600, s // 60 % 60, s % 60, ms % 1000))


def utf8_terminal():
    """Whether standard output is a terminal and the user's locale speaks UTF-8, read without
    changing the driver's own locale."""
    if not os.isatty(1):
        return False
    try:
        saved = locale.setlocale(locale.LC_CTYPE)
        locale.setlocale(locale.LC_CTYPE, "")
        try:
            return locale.nl_langinfo(locale.CODESET) == "UTF-8"
        finally:
            locale.setlocale(locale.LC_CTYPE, saved)
    except locale.Error:
        return False
