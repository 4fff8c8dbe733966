"""Unit tests of the driver's tries in flight: when a try is raced, and which failures count
against a machine and which against a slice.

Run as a program (python3 tests/driver_tries_test.py); the driver's modules come from tools/.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from quorvane_parallel import rules, slices  # noqa: E402


def run_of(count):
    """A record of COUNT slices of equal work over [1, 10^8], and each one's share."""
    cut = slices.cut(1, 10**8, 1, slices.PACE * slices.work(10**8) / count)[:count]
    cut[-1][1] = 10**8
    record = {"first": 1, "end": 10**8, "slices": cut}
    return record, slices.shares(1, 10**8, cut)


class Racing(unittest.TestCase):
    """A try is raced once it has run a minute, or four times its expected time at its
    machine's pace, whichever is longer; a slice with a second try in flight is not."""

    def tries_at(self, paces):
        """Tries of a run of ten equal slices, with machines' PACES as (key, seconds, slices)."""
        record, shares = run_of(10)
        found = rules.Tries(record, shares)
        for key, seconds, count in paces:
            found.paces[key] = [seconds, count * shares[0]]
        return found

    def start(self, found, number, machine, seen):
        """A try of slice NUMBER running on MACHINE since SEEN."""
        tried = found.fed(number, seen, False)
        found.seen(tried, machine, seen)
        return tried

    def test_limits(self):
        for paces, machine, limit in [
                ([("a", 100.0, 1)], "a", 400.0),  # its own pace: 100 s a slice
                ([("a", 10.0, 1)], "a", 60.0),  # never less than a minute
                ([("a", 100.0, 1), ("b", 50.0, 2)], "c", 4 * 150 / 3),  # all machines' pace
                ([], "a", None)]:  # the cost model's
            with self.subTest(paces=paces, machine=machine):
                found = self.tries_at(paces)
                tried = self.start(found, 3, machine, 0.0)
                if limit is None:
                    model = 4 * found.shares[2] * slices.PACE * slices.work(10**8)
                    limit = max(60.0, model)
                self.assertAlmostEqual(found.limit(tried), limit, delta=limit * 1e-3)
                self.assertEqual(found.stuck(limit - 0.5), [])
                self.assertEqual(found.stuck(limit + 0.5), [tried])

    def test_raced_once_and_not_beside_a_second_try(self):
        found = self.tries_at([])
        first = self.start(found, 5, "a", 0.0)
        self.assertEqual(found.stuck(1000.0), [first])
        first.raced = True
        self.assertEqual(found.stuck(1000.0), [])
        # A slice whose second try is in flight is not raced again, whatever its age.
        other = self.start(found, 6, "a", 0.0)
        second = found.fed(6, 0.0, True)
        self.assertEqual(found.stuck(1000.0), [])
        found.ended(first)
        found.ended(second)
        self.assertEqual(found.stuck(1000.0), [other])

    def test_the_longest(self):
        found = self.tries_at([])
        self.assertIsNone(found.longest(10.0))
        self.start(found, 2, "a", 5.0)
        oldest = self.start(found, 3, "b", 1.0)
        self.assertEqual(found.longest(10.0), (oldest, 9.0))


class Failures(unittest.TestCase):
    """A machine is set aside after three failures of its program in a row, each of a slice that
    failed nowhere else; a whole try starts the count again, and failures of the link do not
    count."""

    def test_set_aside(self):
        for story, aside_at in [
                # (slice, machine, failure of the program?) or ("whole", machine)
                ([(1, "a", True), (2, "a", True), (3, "a", True)], 2),
                ([(1, "a", True), (2, "a", True), ("whole", "a"), (3, "a", True)], None),
                ([(1, "a", False), (2, "a", False), (3, "a", False)], None),
                # Slice 2 fails on b as well: it is the slice's fault, not a's.
                ([(1, "a", True), (2, "a", True), (2, "b", True), (3, "a", True)], None),
                ([(1, "a", True), (2, "a", True), (2, "b", True), (3, "a", True),
                  (4, "a", True)], 4),
                ([(1, "a", True), (1, "a", True), (1, "a", True)], 2)]:
            with self.subTest(story=story):
                failures = rules.Failures()
                aside = None
                for at, event in enumerate(story):
                    if event[0] == "whole":
                        failures.whole(event[1])
                    elif failures.failed(*event) and aside is None:
                        aside = at
                self.assertEqual(aside, aside_at)

    def test_machines_a_slice_failed_on(self):
        failures = rules.Failures()
        failures.failed(7, "a", True)
        failures.failed(7, "b", False)
        failures.failed(7, "a", True)
        self.assertEqual(failures.failed_on(7), {"a", "b"})
        self.assertEqual(failures.failed_on(8), set())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
