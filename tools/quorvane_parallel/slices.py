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
# Logins a second to one machine, as GNU parallel paces them (gnu_parallel.LOGIN_SECONDS).
MACHINE_RATE = 10.0
# A slice of a run inside a Slurm job holds at most this part of the job's window.
WINDOW_SLICES = 4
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


def start_floor(first, end, slots, widest, rate):
    """The least work of a slice of [FIRST, END], in one core's seconds, that keeps a run of
    SLOTS slots, WIDEST of them on one machine, within RATE starts a second in all and
    MACHINE_RATE logins a second to one machine: each slot starts a slice each time it ends one,
    so slices of SLOTS / RATE seconds keep every slot busy at RATE starts a second. Where the
    work is too little for that (each slot's share of it shorter than SLOTS / RATE), starting
    the tries is the limit, and slices of the root of (work / RATE) end the run soonest: so many
    slices that starting them all takes as long as one of them runs."""
    seconds = PACE * (work(end) - work(first - 1))
    return max(min(slots / rate, math.sqrt(seconds / rate)), widest / MACHINE_RATE)


def cut_points(first, end, jobs, slice_seconds, least_seconds=None, most=None, floor=0.0,
               window=None):
    """Where [FIRST, END] is cut for JOBS jobs, as the share of the work done at the end of each
    slice: at least SLICES_PER_JOB slices a job and none over SLICE_SECONDS of one core's work,
    all of equal work but the last wave's. That wave is cut in halves again and again (JOBS
    slices of half the size, then of a quarter, ...) down to about LAST_SLICE_SECONDS, and its
    last JOBS slices are the size of the ones before them: each job that ends early takes a
    smaller slice, so that all end close together. Never more cuts than leave two numbers a
    slice (the program rejects an interval of one); raises UsageError above MOST_SLICES.

    No slice holds less than FLOOR (see start_floor), however few slices the jobs get: a wide run
    gets slices that grow with its slots, past SLICE_SECONDS where it must. With LEAST_SECONDS
    (a run inside a Slurm job) no slice holds less than that either, and there are at most MOST
    slices. With WINDOW (a Slurm job's seconds before its early signal) no slice holds more
    than a quarter of it, whatever the floors, so that a stop costs each core that at most."""
    seconds = PACE * (work(end) - work(first - 1))
    floor = max(floor, least_seconds or 0.0)
    longest = max(slice_seconds, floor)
    if window is not None:
        longest = min(longest, window / WINDOW_SLICES)
        floor = min(floor, longest)
    count = max(jobs * SLICES_PER_JOB, math.ceil(seconds / longest))
    if floor > 0:
        count = max(1, min(count, int(seconds // floor)))
    if window is not None:
        count = max(count, math.ceil(seconds / longest))  # the window wins over the floor
    if most is not None:
        count = max(1, min(count, most))
    least = min(max(LAST_SLICE_SECONDS, floor), longest)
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


def cut(first, end, jobs, slice_seconds, least_seconds=None, most=None, floor=0.0, window=None):
    """[FIRST, END] cut for JOBS jobs (see cut_points), as [first, end] pairs in order. A cut that
    would leave a slice of a single number is dropped, joining it to its neighbour."""
    base = work(first - 1)
    total = work(end) - base
    slices = []
    start = first
    for point in cut_points(first, end, jobs, slice_seconds, least_seconds, most, floor,
                            window)[:-1]:
        at = int((base + total * point) ** (2 / 3))
        if start < at < end - 1:
            slices.append([start, at])
            start = at + 1
    slices.append([start, end])
    return slices


def longest_left(slices, done):
    """The slice of SLICES (a record's [first, end] pairs) that is not in DONE (numbers from 1)
    and holds the most work, as (its number, its seconds of one core's work), or None where
    every one is done."""
    left = [(PACE * (work(b) - work(a - 1)), number)
            for number, (a, b) in enumerate(slices, 1) if number not in done]
    if not left:
        return None
    seconds, number = max(left)
    return number, seconds


def shares(first, end, slices):
    """Each of SLICES' share of the whole work of [FIRST, END]."""
    total = work(end) - work(first - 1)
    return [(work(b) - work(a - 1)) / total for a, b in slices]
