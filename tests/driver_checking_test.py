"""Unit tests of the driver's checks: the pairs a try reports, each computed again here as the
program computes it, against the program's own results; the seeded choice of the slices run
twice; and what the results of a slice run twice decide.

    python3 tests/driver_checking_test.py [PROGRAM]

With PROGRAM (the build's quorvane), the divisor sums are also checked against what the program
reports over a few intervals. The driver's modules come from tools/.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from quorvane_parallel import amicable, opinions  # noqa: E402
from quorvane_parallel.constants import HERE  # noqa: E402

PROGRAM = sys.argv[1] if len(sys.argv) > 1 else None


def line(n, x):
    """The pair line of (N, X) as the program writes it."""
    return b"  %s  %s\n" % (b"%d" % n, b"%d" % x)


def filled(n, x):
    """The same, with the program's fill."""
    return b"  %s  %s\n" % (b"%10d" % n, b"%10d" % x)


class DivisorSums(unittest.TestCase):
    """The divisor sum as the program computes it: a square's root counted twice, and sums
    that pass 2^32 kept whole, as the program's 64-bit sums keep them."""

    def test_sums(self):
        for n, total in [(0, 1), (1, 1), (2, 1), (4, 5), (9, 7), (16, 19), (36, 61), (220, 284),
                         (284, 220), (1065944880, 4333709520), (4294967040, 15150635136),
                         (4294967291, 1), (3331018845, 4356521379), (4356521379, 3331018845)]:
            with self.subTest(n=n):
                self.assertEqual(amicable.aliquot_sum(n), total)


class WrongPairs(unittest.TestCase):
    """A pair is taken only where it lies in its slice, in order, and both sums make it."""

    def test_pairs(self):
        for lines, first, end, wrong in [
                (b"", 1, 300, None),
                (filled(220, 284), 1, 300, None),
                (filled(220, 284) + filled(1184, 1210), 200, 1200, None),
                (filled(4000783984, 4001351168), 4000783984, 4000783985, None),
                # A partner beyond 4294967295, and a false pair whose two sums, taken modulo
                # 2^32, would make it: 8436686976 - 2^32 and 7755560320 - 2^32.
                (filled(3331018845, 4356521379), 3331018845, 3331018846, None),
                (filled(3460593024, 4141719680), 3460593024, 3460593025,
                 "(3460593024, 4141719680): the divisor sum of 3460593024 is 8436686976"),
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
                self.assertEqual(amicable.wrong_pair(lines, first, end), wrong)


class SlicesCheckedTwice(unittest.TestCase):
    """A share checks share x slices, rounded half up; a smaller share's slices lie within a
    larger one's; the same seed chooses the same slices, another seed others."""

    def test_how_many(self):
        for share, count, many in [(0, 120, 0), (0.02, 120, 2), (0.02, 125, 3), (0.02, 24, 0),
                                   (0.02, 25, 1), (0.35, 10, 4), (0.5, 3, 2), (1, 7, 7),
                                   (0.999, 1000, 999), (0.0005, 1000, 1)]:
            with self.subTest(share=share, count=count):
                self.assertEqual(opinions.how_many(share, count), many)
                self.assertEqual(len(opinions.checked_slices(12345, share, count)), many)

    def test_nested_and_kept(self):
        count = 500
        shares = [0, 0.01, 0.02, 0.1, 0.5, 0.9, 1]
        chosen = [opinions.checked_slices(77, share, count) for share in shares]
        for smaller, larger in zip(chosen, chosen[1:]):
            self.assertLess(smaller, larger)
        self.assertEqual(chosen[-1], set(range(1, count + 1)))
        self.assertEqual(opinions.checked_slices(77, 0.1, count), chosen[3])
        self.assertNotEqual(opinions.checked_slices(78, 0.1, count), chosen[3])
        # Spread over the run, not bunched at its start.
        self.assertGreater(max(chosen[3]), count // 2)
        self.assertLess(min(chosen[3]), count // 2)


A, B, C = b"a result\n", b"another\n", b"a third\n"


class SecondOpinions(unittest.TestCase):
    """What the results of a slice run twice decide, as they come, each row a sentence: the
    results (machine, result) in order, whether another machine could run the next try, and
    the verdict: the result that stands with who gave it and who gave another, or which
    machines the next try must avoid and whether it runs here, or that none stands."""

    def test_verdicts(self):
        cases = [
            # two that agree decide
            ([("q1", A), ("q2", A)], True, ("stands", A, ["q1", "q2"], [])),
            # one result asks for another from a machine that has given none
            ([("q1", A)], True, ("next", {"q1"}, False)),
            # with no other machine, from this one
            ([("q1", A)], False, ("next", {"q1"}, True)),
            # this machine's own result, with no other machine, stands alone
            ([(HERE, A)], False, ("stands", A, [HERE], [])),
            ([(HERE, A)], True, ("next", {HERE}, False)),
            # two that differ ask a third machine, or this one where there is none
            ([("q1", A), ("q2", B)], True, ("next", {"q1", "q2"}, False)),
            ([("q1", A), ("q2", B)], False, ("next", {"q1", "q2"}, True)),
            # a third decides by a majority of two, the one in the minority named
            ([("q1", A), ("q2", B), ("q3", B)], True, ("stands", B, ["q2", "q3"], ["q1"])),
            ([("q1", A), ("q2", B), (HERE, A)], False, ("stands", A, ["q1", HERE], ["q2"])),
            # this machine's differing from both, with no third machine: its own stands
            ([("q1", A), (HERE, B)], False, ("stands", B, [HERE], ["q1"])),
            ([("q1", A), ("q2", B), (HERE, C)], False, ("stands", C, [HERE], ["q1", "q2"])),
            # three that all differ ask this machine
            ([("q1", A), ("q2", B), ("q3", C)], True, ("next", {"q1", "q2", "q3"}, True)),
            ([("q1", A), ("q2", B), ("q3", C), (HERE, B)], False,
             ("stands", B, ["q2", HERE], ["q1", "q3"])),
            # and where this machine agrees with none, nothing stands
            ([("q1", A), ("q2", B), ("q3", C), (HERE, b"")], False, ("none",)),
        ]
        for results, others, expected in cases:
            with self.subTest(results=results, others=others):
                found = opinions.Opinions()
                for key, pairs in results[:-1]:
                    self.assertFalse(found.add(5, key, pairs, True).decided)
                verdict = found.add(5, *results[-1], others)
                if verdict.none:
                    seen = ("none",)
                elif verdict.decided:
                    seen = ("stands", verdict.pairs, verdict.winners, verdict.losers)
                else:
                    seen = ("next", verdict.avoid, verdict.here_next)
                self.assertEqual(seen, expected)
                self.assertEqual(found.given(5), set() if verdict.decided or verdict.none
                                 else {k for k, _ in results})

    def test_a_machine_twice_is_one_opinion(self):
        found = opinions.Opinions()
        found.add(3, "q1", A, True)
        again = found.add(3, "q1", A, True)
        self.assertEqual((again.decided, again.avoid), (False, {"q1"}))
        self.assertTrue(found.add(3, "q2", A, True).decided)


def scanned(first, end):
    """The pairs whose smaller member lies in [FIRST, END], found as the program finds them but
    with the check's divisor sum: each n with n < x = its sum and x's sum n."""
    found = []
    for n in range(first, end + 1):
        x = amicable.aliquot_sum(n)
        if n < x and amicable.aliquot_sum(x) == n:
            found.append((n, x))
    return found


@unittest.skipIf(PROGRAM is None, "no program given")
class AgainstTheProgram(unittest.TestCase):
    """The check and the program side by side over the same numbers: over each interval the
    program's pairs are the pairs the check's sums find, each of them holds, and a pair changed
    anywhere does not. The intervals lie where the two could part: where sums first pass 2^32,
    around pairs whose partner lies beyond 4294967295, around the false pair that holds only
    modulo 2^32, and at the top of the range."""

    def test_the_programs_pairs(self):
        # (first, end, how many pairs the program finds there): a row that finds none where it
        # should find some fails, so no interval passes by finding nothing on both sides.
        for first, end, count in [
                (1, 100000, 13), (1669910, 1669911, 1), (1065944870, 1065944890, 0),
                (4000783984, 4000783985, 1),
                # (3331018845, 4356521379), the smallest pair whose partner passes 2^32
                (3331018840, 3331018850, 1),
                (3679922735, 3679922745, 1), (4049815245, 4049815255, 1),
                (4282854725, 4282854735, 1),
                # (3460593024, 4141719680) holds modulo 2^32 alone
                (3460593019, 3460593029, 0),
                (4294967200, 4294967295, 0)]:
            out = subprocess.run([PROGRAM], input=b"%d %d\n" % (first, end), check=True,
                                 capture_output=True).stdout
            pairs = out[out.index(b"    end: \n") + 10:out.index(b"\nTime: ")]
            with self.subTest(interval=(first, end)):
                self.assertEqual(len(amicable.pairs_of(pairs)), count)
                self.assertEqual(amicable.pairs_of(pairs), scanned(first, end))
                self.assertIsNone(amicable.wrong_pair(pairs, first, end))
                for n, x in amicable.pairs_of(pairs):
                    self.assertIsNotNone(amicable.wrong_pair(line(n, x + 1), first, end))
                    if x >> 32:
                        # the partner as a 32-bit sum would have it
                        self.assertIsNotNone(amicable.wrong_pair(line(n, x - (1 << 32)), first,
                                                                 end))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
