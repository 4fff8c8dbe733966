"""What a run's output ends with, for the Python tests: the time report, its time line as a
pattern (hours of two digits or more, as a run can last days) and its legend line as it is."""

import re

LEGEND = b"      ^H ^M ^S ^Milliseconds"
TIME_LINE = rb"Time: (?:0[0-9]|[1-9][0-9]+):[0-5][0-9]:[0-5][0-9]:(?:0|[1-9][0-9]{0,2})"
# The time report that closes an output: an empty line, the time line and the legend.
TIME_REPORT = re.compile(rb"\n" + TIME_LINE + rb"\n" + re.escape(LEGEND) + rb"\n\Z")


def time_report(time=b"00:00:00:1"):
    """A time report of TIME, as the program writes it."""
    return b"\nTime: " + time + b"\n" + LEGEND + b"\n"
