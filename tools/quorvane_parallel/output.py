"""Standard output: the pair lines, as asked, and the time report.

The run's rules (rules.Rules) hand over every slice's lines once it and every slice before it
are done, so that what comes out is what one run over the whole interval writes after its
prompts, byte for byte.
"""

import locale
import os

from .amicable import converted
from .standard_streams import streams


class Output:
    """The pair lines written so far, and how they are written."""

    def __init__(self, plain, utf8, status_line):
        """PLAIN: two numbers a line and nothing else; UTF8: the fill as the shade block, for a
        terminal that speaks UTF-8; STATUS_LINE is cleared before anything is written."""
        self.plain = plain
        self.utf8 = utf8 and not plain
        self.status_line = status_line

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

    def pairs(self, lines):
        """Writes the pair LINES (bytes) as asked, after a cleared status line."""
        self.status_line.clear()
        self.write(converted(lines, self.plain, self.utf8))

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
