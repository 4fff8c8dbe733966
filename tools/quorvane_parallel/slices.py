"""The slices of an interval: the cost model that cuts them, and each one's share of the work."""

import math

from .command_line import seconds_setting
from .failures import UsageError

# At least this many slices for each job, so that the jobs end close together.
SLICES_PER_JOB = 4
# A slice holds at most about this much of one core's work, so that a lost slice costs little,
# the status line moves about once a minute for each job and the pairs come steadily.
SLICE_SECONDS = 60.0
# The last slices are cut smaller, down to about this much work, so that the jobs end within
# about this long of each other instead of leaving cores idle in the last wave.
LAST_SLICE_SECONDS = 1.0
# A run of more slices than this is refused: its record and its status would grow without use.
MOST_SLICES = 100_000
# Testing n costs about sqrt(n) trial divisions, so the work of [1, n] grows as n^1.5 / 1.5. One
# unit of n^1.5 took this many seconds of one core on an AMD EPYC: [10^8, 10^8 + 2*10^5] in 4.9 s
# and [4*10^9, 4*10^9 + 2*10^4] in 3.2 s, both about 2.5 ns a division.
PACE = 1.65e-9
SLICE_SECONDS_VARIABLE = "QUORVANE_PARALLEL_SLICE_SECONDS"


def work(n):
    """The work of testing [1, N], in units of PACE."""
    return float(n) ** 1.5 if n > 0 else 0.0


def slice_seconds_setting(environ):
    """The longest slice in seconds of one core's work: SLICE_SECONDS, or for tests the value of
    QUORVANE_PARALLEL_SLICE_SECONDS in ENVIRON; raises UsageError for one that is no positive
    number."""
    return seconds_setting(environ, SLICE_SECONDS_VARIABLE, SLICE_SECONDS)


def cut_points(first, end, jobs, slice_seconds, least_seconds=None, most=None):
    """Where [FIRST, END] is cut for JOBS jobs, as the share of the work done at the end of each
    slice: at least SLICES_PER_JOB slices a job and none over SLICE_SECONDS of one core's work,
    all of equal work but the last wave's. That wave is cut in halves again and again (JOBS
    slices of half the size, then of a quarter, ...) down to about LAST_SLICE_SECONDS, and its
    last JOBS slices are the size of the ones before them: each job that ends early takes a
    smaller slice, so that all end close together. Never more cuts than leave two numbers a
    slice (the program rejects an interval of one); raises UsageError above MOST_SLICES.

    With LEAST_SECONDS (a run inside a Slurm job), no slice holds less work than that, however
    few slices the jobs get, and there are at most MOST slices."""
    seconds = PACE * (work(end) - work(first - 1))
    count = max(jobs * SLICES_PER_JOB, math.ceil(seconds / slice_seconds))
    least = LAST_SLICE_SECONDS
    if least_seconds is not None:
        least = least_seconds
        count = max(1, min(count, int(seconds // least), most or count))
    size = seconds / count
    halvings = int(math.log2(size / least)) if size >= 2 * least and count > jobs else 0
    if most is not None:
        halvings = max(0, min(halvings, (most - count) // jobs))
    wanted = count + jobs * halvings
    if wanted > MOST_SLICES:
        raise UsageError(f"[{first}, {end}] on {jobs} jobs would make {wanted} slices, more than "
                         f"{MOST_SLICES}: give fewer jobs")
    most = max(1, (end - first + 1) // 2)
    if wanted > most:
        count, halvings = min(count, most), 0
    bulk = count - jobs if halvings else count
    points = [k / count for k in range(1, bulk + 1)]
    if halvings:
        at, piece = bulk / count, 1 / count
        for halving in range(halvings + 1):
            if halving < halvings:
                piece /= 2
            for _ in range(jobs):
                at += piece
                points.append(at)
    points[-1] = 1.0
    return points


def cut(first, end, jobs, slice_seconds, least_seconds=None, most=None):
    """[FIRST, END] cut for JOBS jobs (see cut_points), as [first, end] pairs in order. A cut that
    would leave a slice of a single number is dropped, joining it to its neighbour."""
    base = work(first - 1)
    total = work(end) - base
    slices = []
    start = first
    for point in cut_points(first, end, jobs, slice_seconds, least_seconds, most)[:-1]:
        at = int((base + total * point) ** (2 / 3))
        if start < at < end - 1:
            slices.append([start, at])
            start = at + 1
    slices.append([start, end])
    return slices


def shares(first, end, slices):
    """Each of SLICES' share of the whole work of [FIRST, END]."""
    total = work(end) - work(first - 1)
    return [(work(b) - work(a - 1)) / total for a, b in slices]
