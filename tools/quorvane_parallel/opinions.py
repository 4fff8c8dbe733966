"""Second opinions: the whole results of a slice checked twice, from different machines, until
they make a majority.

Two results that agree byte for byte decide. Where they differ a third, from a third machine,
decides by a majority of two. Three that all differ are followed by one from this machine,
the one the user trusts to run the driver: it decides where it agrees with one of them, and
where it does not, no result stands. Where the run has no other machine for the next result,
this machine gives it; and where this machine gave one already, it would give the same again,
so its own stands.
"""

from .gnu_parallel import HERE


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

    def forget(self, number):
        """Drops what slice NUMBER has been given so far."""
        self.results.pop(number, None)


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
