"""Results checked here, not believed: every pair a try reports is computed again on this
machine, as the program computes it, before its slice counts; and a share of the slices, chosen
by a seed kept in the run's record, is run twice.

A pair (n, x) holds where n lies in its slice, n < x, the divisor sum of n is x and that of x
is n: about 2·√n divisions for both, a few milliseconds in Python, and few slices hold a pair.
"""

import hashlib
import math
import os
import re
from fractions import Fraction

NUMBER = re.compile(rb"[0-9]+")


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


def pairs_of(lines):
    """The pairs of pair LINES (bytes), as (n, x) in order."""
    found = []
    for line in lines.splitlines():
        numbers = NUMBER.findall(line)
        found.append((int(numbers[0]), int(numbers[1])))
    return found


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


def new_seed():
    """A seed for the choice of the slices checked twice, kept in the run's record."""
    return int.from_bytes(os.urandom(8), "big") >> 1


def check_order(seed, count):
    """The slice numbers 1 to COUNT in the order that SEED gives them: the first k of it are
    the slices that a share of k slices checks twice, so that a smaller share's slices lie
    within a larger one's, and the same seed gives the same slices on every resume."""
    def rank(number):
        return hashlib.sha256(b"%d %d" % (seed, number)).digest()
    return sorted(range(1, count + 1), key=rank)


def how_many(share, count):
    """The number of COUNT slices that SHARE (0 to 1) checks twice: share x count rounded to
    the nearest whole number, a half up, the share taken as the decimal it was written as (0.35
    of 10 is 4, where the float's product is just below 3.5)."""
    return min(count, math.floor(Fraction(repr(float(share))) * count + Fraction(1, 2)))


def checked_slices(seed, share, count):
    """The numbers of the slices, of COUNT, that SHARE checks twice with SEED's choice."""
    return set(check_order(seed, count)[:how_many(share, count)])

