"""Second opinions: the slices checked twice, chosen by a seed kept in the run's record, and the
whole results of each from different machines, until they make a majority.

Two results that agree byte for byte decide. Where they differ a third, from a third machine,
decides by a majority of two. Three that all differ are followed by one from this machine,
the one the user trusts to run the driver: it decides where it agrees with one of them, and
where it does not, no result stands. Where the run has no other machine for the next result,
this machine gives it; and where this machine gave one already, it would give the same again,
so its own stands.
"""

import hashlib
import math
import os
from fractions import Fraction

from .constants import HERE


class Verdict:
    """What the results of a slice so far decide: either the machines the next try must avoid
    (AVOID, a set of keys; HERE_NEXT: the next runs on this machine), or the pair lines that
    stand (PAIRS) with the keys of the machines that gave them (WINNERS) and of those that gave
    another (LOSERS); or, where even this machine's result makes no majority, NONE."""

    def __init__(self, avoid=None, here_next=False, pairs=None, winners=(), losers=(),
                 none=False):
        self.avoid = avoid
        self.here_next = here_next
        self.pairs = pairs
        self.winners = list(winners)
        self.losers = list(losers)
        self.none = none

    @property
    def decided(self):
        """Whether a result stands."""
        return self.pairs is not None


class Opinions:
    """The results so far of each slice that is checked twice, by slice number."""

    def __init__(self):
        self.results = {}  # number -> [(machine key, pair lines)], in the order they came

    def given(self, number):
        """The keys of the machines that have given slice NUMBER a result so far."""
        return {key for key, _ in self.results.get(number, [])}

    def add(self, number, key, pairs, others):
        """Takes in the whole result PAIRS of slice NUMBER from the machine whose key is KEY
        (HERE for this machine) and returns the Verdict; OTHERS is whether the run has a machine
        other than those that have given a result that may run the next try."""
        results = self.results.setdefault(number, [])
        if key in {k for k, _ in results} and key != HERE:
            return Verdict(avoid={k for k, _ in results}, here_next=not others)
        results.append((key, pairs))
        verdict = decide(results, others)
        if verdict.decided or verdict.none:
            del self.results[number]
        return verdict


def decide(results, others):
    """The Verdict of RESULTS, [(key, pair lines)] from different machines; OTHERS: whether a
    machine that has given none may run the next try."""
    keys = [k for k, _ in results]
    by_result = {}
    for key, pairs in results:
        by_result.setdefault(pairs, []).append(key)
    pairs, winners = max(by_result.items(), key=lambda item: len(item[1]))
    if len(winners) >= 2:
        return Verdict(pairs=pairs, winners=winners, losers=[k for k in keys if k not in winners])
    if len(results) >= 4:
        return Verdict(none=True, losers=keys)
    if HERE in keys and (len(results) >= 3 or not others):
        # This machine, trusted most, would give its own result again.
        return Verdict(pairs=dict(results)[HERE], winners=[HERE],
                       losers=[k for k in keys if k != HERE])
    if len(results) == 1 or (len(results) == 2 and others):
        return Verdict(avoid=set(keys), here_next=not others)
    return Verdict(avoid=set(keys), here_next=True)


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


def check_counts(who, record):
    """The slices checked twice, of WHO (the logins of who did each, and of who agreed), and
    those of RECORD's whose results differed."""
    return (sum(1 for _, agreed in who.values() if agreed is not None),
            len(record.get("disagreed", [])))
