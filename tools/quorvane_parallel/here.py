"""A try of a slice that the driver runs on this machine itself, outside GNU parallel: the last
word on a slice whose results from other machines do not agree, where the run has no machine
left to ask (this machine need not be one of the run's machines).
"""

import re
import subprocess
import threading

from .amicable import pair_lines
from .watcher import Watched

# The program, then its exit status on a line of its own after its output: the watcher that it
# runs under ends by killing its own process group, which hides the program's status.
COMMAND = "\"$0\"; printf '\\n:status %d\\n' $?"
STATUS = re.compile(rb"\n:status ([0-9]+)\n\Z")


class HereTry:
    """The program run here over one slice, under the watcher (so that it ends when the driver
    ends, however it ends); its end comes as an event."""

    def __init__(self, number, program, first, end, events):
        """Runs PROGRAM over [FIRST, END], slice NUMBER; once it ends, puts ("here", NUMBER,
        pair lines or None, what went wrong in words) on EVENTS."""
        self.number = number
        self.watched = Watched(["/bin/sh", "-c", COMMAND, program], subprocess.PIPE)
        self.process = self.watched.process
        threading.Thread(target=self.wait, args=(b"%d %d\n" % (first, end), events),
                         daemon=True).start()

    def wait(self, line, events):
        """Gives the program LINE, takes in what it writes and puts its end on EVENTS."""
        try:
            output, errors = self.process.communicate(line)
        except OSError as error:
            events.put(("here", self.number, None, str(error)))
            return
        found = STATUS.search(output)
        status = int(found.group(1)) if found else None
        pairs = pair_lines(output[:found.start()]) if found and status == 0 else None
        if pairs is not None:
            events.put(("here", self.number, pairs, ""))
            return
        words = errors.decode(errors="replace").strip().split("\n")[-1]
        said = f"exit status {status}" if status is not None else "it was ended"
        events.put(("here", self.number, None, said + (f": {words}" if words else "")))

    def stop(self):
        """Ends the try, and waits for it."""
        self.watched.stop(5)
