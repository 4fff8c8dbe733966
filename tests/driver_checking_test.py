"""Unit tests of the driver's check of the pairs a try reports: each computed again here, as
the program computes it, against the program's own results.

    python3 tests/driver_checking_test.py [PROGRAM]

With PROGRAM (the build's quorvane), the divisor sums are also checked against what the program
reports over a few intervals. The driver's modules come from tools/.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from quorvane_parallel import checking  # noqa: E402

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else None


def line(n, x):
    """The pair line of (N, X) as the program writes it."""
    return b"  %s  %s\n" % (b"%d" % n, b"%d" % x)


def filled(n, x):
    """The same, with the program's fill."""
    return b"  %s  %s\n" % (b"%10d" % n, b"%10d" % x)


class DivisorSums(unittest.TestCase):
    """The divisor sum as the program computes it: a square's root counted twice, and sums that
    wrap at 2^32."""

    def test_sums(self):
        for n, total in [(0, 1), (1, 1), (2, 1), (4, 5), (9, 7), (16, 19), (36, 61), (220, 284),
                         (284, 220), (1065944880, 38742224), (4294967040, 2265733248),
                         (4294967291, 1)]:
            with self.subTest(n=n):
                self.assertEqual(checking.aliquot_sum(n), total)


class WrongPairs(unittest.TestCase):
    """A pair is taken only where it lies in its slice, in order, and both sums make it."""

    def test_pairs(self):
        for lines, first, end, wrong in [
                (b"", 1, 300, None),
                (filled(220, 284), 1, 300, None),
                (filled(220, 284) + filled(1184, 1210), 200, 1200, None),
                (filled(4000783984, 4001351168), 4000783984, 4000783985, None),
                (filled(220, 284), 221, 300, "(220, 284): 220 lies outside the slice"),
                (line(284, 220), 1, 300, "(284, 220): 284 is not below 220"),
                (line(220, 285), 1, 300, "(220, 285): the divisor sum of 220 is 284"),
                # A sum that makes the first half only: 12's sum is 16, 16's is 19.
                (line(12, 16), 1, 300, "(12, 16): the divisor sum of 16 is 19"),
                (line(6, 6), 1, 300, "(6, 6): 6 is not below 6"),
                (filled(1184, 1210) + filled(220, 284), 1, 2000,
                 "(220, 284): it does not follow (1184, ...) in increasing order"),
                (filled(220, 284) * 2, 1, 300,
                 "(220, 284): it does not follow (220, ...) in increasing order")]:
            with self.subTest(lines=lines, slice=(first, end)):
                self.assertEqual(checking.wrong_pair(lines, first, end), wrong)


@unittest.skipIf(PROGRAM is None, "no program given")
class AgainstTheProgram(unittest.TestCase):
    """The pairs the program finds all hold here, and a pair changed anywhere does not."""

    def test_the_programs_pairs(self):
        for first, end in [(1, 100000), (1669910, 1669911), (4000783984, 4000783985)]:
            out = subprocess.run([PROGRAM], input=b"%d %d\n" % (first, end), check=True,
                                 capture_output=True).stdout
            pairs = out[out.index(b"    end: \n") + 10:out.index(b"\nTime: ")]
            with self.subTest(interval=(first, end)):
                self.assertIsNone(checking.wrong_pair(pairs, first, end))
                for n, x in checking.pairs_of(pairs):
                    self.assertIsNotNone(checking.wrong_pair(line(n, x + 1), first, end))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
