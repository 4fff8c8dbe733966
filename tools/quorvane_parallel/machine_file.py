"""GNU parallel's file of machines, which the GNU parallels of the slices read again when it
changes: --sshloginfile, with --hostgroups.

The file is written aside and renamed, never emptied in place, and each version gets a time
stamp two seconds past the last one's: GNU parallel reads it again only when its time stamp has
moved more than a second past the one it last saw (changed_sshloginfile in /usr/bin/parallel).
"""

import os
import time

from .scratch import unwritable


class MachineFile:
    """The file of machines at PATH, with the time it last changed (by the monotonic clock)."""

    def __init__(self, path):
        self.path = path
        self.lines = None
        self.mtime = 0.0
        self.changed = 0.0

    def write(self, chosen, now):
        """Writes the machines CHOSEN, as (logins.Machine, jobs) pairs, one a line in their own
        host group and the user's, where that changes what the file holds; NOW is monotonic
        seconds."""
        lines = "".join(f"{machine.entry(count)}\n" for machine, count in chosen)
        if lines != self.lines:
            self.lines = lines
            self.rewrite(now)

    def rewrite(self, now):
        """Writes the file's lines again, with a newer time stamp, at NOW (monotonic seconds)."""
        aside = self.path.with_name(f".{self.path.name}.new")
        try:
            aside.write_text(self.lines)
            self.mtime = max(time.time(), self.mtime + 2)
            os.utime(aside, (self.mtime, self.mtime))
            os.replace(aside, self.path)
        except OSError as error:
            raise unwritable(self.path, error) from None
        self.changed = now
