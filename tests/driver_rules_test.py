"""The run's rules by tables: each row a story of events and what the rules do with it, readable
as a sentence. Nothing runs: the events are made here, as the loop would make them.

    python3 tests/driver_rules_test.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quorvane_parallel import amicable, logins, rules  # noqa: E402
from quorvane_parallel.constants import HERE, STRAY  # noqa: E402
from quorvane_parallel.failures import Failure  # noqa: E402
from expected_output import time_report  # noqa: E402


def pair_line(n, x):
    """The pair line that quorvane writes for (N, X)."""
    return b"".join(b"  " + (b"%d" % k).rjust(10, b"\xb1") for k in (n, x)) + b"\n"


# Ten slices of [1, 10000] and the pair lines of each, as one run finds them: slice 6 holds two
# pairs, so that three results of it can differ and each still hold.
SLICES = [[1, 1000], [1001, 2000], [2001, 3000], [3001, 4000], [4001, 5000], [5001, 7000],
          [7001, 8000], [8001, 9000], [9001, 9500], [9501, 10000]]
TRUTH = {k: b"" for k in range(1, 11)}
TRUTH.update({1: pair_line(220, 284), 2: pair_line(1184, 1210), 3: pair_line(2620, 2924),
              6: pair_line(5020, 5564) + pair_line(6232, 6368)})


def frame(number, lines=None, status=0, extra=b""):
    """What the slice command writes for slice NUMBER whose program wrote LINES (its true pair
    lines unless said) and EXTRA after them, and ended with STATUS."""
    lines = TRUTH[number] if lines is None else lines
    program = amicable.PROMPTS + lines + extra + time_report()
    return b":quorvane-parallel start %d\n:quorvane-parallel output %d\n%s\n" \
           b":quorvane-parallel end %d %d\n" % (number, number, program, number, status)


# How a try ends, by name: (output, errors, GNU parallel's status) of a try of slice N.
ENDS = {
    "whole": lambda n: (frame(n), b"", 0),
    "failed": lambda n: (frame(n, status=3), b"", 3),
    "unreached": lambda n: (b"", b"ssh: connect to host: Connection refused\n", 255),
    "link lost": lambda n: (b":quorvane-parallel start %d\n" % n, b"", 255),
    # a pair that does not hold, and a line the program never writes
    "false pair": lambda n: (frame(n, TRUTH[n] + pair_line(SLICES[n - 1][0] + 1, 9999)), b"", 0),
    "foreign line": lambda n: (frame(n, extra=b"note: something\n"), b"", 0),
    # whole results that differ from the truth, each of them holding: a pair dropped
    "first dropped": lambda n: (frame(n, b"".join(TRUTH[n].splitlines(True)[1:])), b"", 0),
    "last dropped": lambda n: (frame(n, b"".join(TRUTH[n].splitlines(True)[:-1])), b"", 0),
}


class Run:
    """A run of the ten slices over MACHINES (logins, each of two jobs, all usable; None: this
    machine alone, two jobs), with a CHECK share and at most STEPS tries, DONE and WHO as a run
    folder gives them; the rules and what they did so far."""

    def __init__(self, machines=("a", "b", "c"), check=0.0, steps=None, done=None, who=None):
        record = {"first": 1, "end": 10000, "slices": SLICES, "jobs": None, "wrong": {},
                  "check": {"share": check, "seed": 7}}
        self.machines = None
        if machines is not None:
            found = logins.read_machines([",".join(f"2/{m}" for m in machines)], [], None)
            for machine in found:
                machine.answering, machine.copy, machine.ever_usable = True, "checked", True
            self.machines = rules.Machines(found, 4)
            self.machines.file_machines(0.0, 0.0)
        self.rules = rules.Rules(record, dict(done or {}), dict(who or {}), self.machines,
                                 jobs=2, check_share=check, steps=steps, program="quorvane")
        self.now = 0.0
        self.actions = []
        self.do(self.rules.begin)

    def key(self, login):
        """The key of the machine whose login is LOGIN (HERE and STRAY as they are)."""
        for machine in self.machines.machines if self.machines is not None else []:
            if machine.login == login:
                return machine.group
        return login

    def do(self, event, *args):
        """Has the rules take in EVENT(*ARGS), and carries out what they ask as the loop would:
        a result to keep is kept."""
        try:
            event(*args)
        finally:
            for action in self.rules.take():
                self.actions.append(action)
                if isinstance(action, rules.Keep):
                    self.do(self.rules.kept, action.number, action.pairs, action.by,
                            action.agreed)

    def feeds(self, room=100):
        """The tries the rules hand out now."""
        start = len(self.actions)
        self.do(self.rules.hand_out, self.now, room)
        return [a for a in self.actions[start:] if isinstance(a, rules.Feed)]

    def tried(self, number, login, started=True):
        """A try of slice NUMBER running on LOGIN where STARTED: one the rules handed out that
        has not started, else one handed out now, the slice taken off the queue."""
        waiting = [t for t in self.rules.tries.of_slice(number) if t.started is None]
        if waiting and started:
            tried = waiting[0]
        else:
            if number in self.rules.queue.heap:
                self.rules.queue.heap.remove(number)
            tried = self.rules.tries.fed(number, self.now, False)
        if started:
            self.do(self.rules.seen, tried, self.key(login), self.now)
        return tried

    def end(self, number, login, how, tried=None):
        """Ends a try of slice NUMBER on LOGIN (see tried) as HOW says (ENDS)."""
        tried = tried or self.tried(number, login)
        output, errors, status = ENDS[how](number)
        self.do(self.rules.ended, tried, self.key(login), HERE if login == HERE else login,
                output, errors, status, 0, self.now)

    def aside(self):
        """The logins of the machines set aside, with why."""
        return {m.login: m.aside for m in self.machines.machines if m.aside is not None}

    def logged(self):
        return [a.text for a in self.actions if isinstance(a, rules.Log)]

    def of(self, kind, since=0):
        """The actions of the class KIND, from the SINCE'th on."""
        return [a for a in self.actions[since:] if isinstance(a, kind)]


class Failing(unittest.TestCase):
    """Which failures count against a slice and which against a machine, and when either ends:
    each story is (slice, machine, how its try ends), in order."""

    def test_stories(self):
        for sentence, story, aside, failure in [
                ("a slice that fails on a machine runs again", [(4, "a", "failed")], {}, None),
                ("a slice that fails three tries on three machines stops the run",
                 [(4, "a", "failed"), (4, "b", "failed"), (4, "c", "failed")], {},
                 "slice 4 of 10 [3001, 4000]: failed 3 tries, the last on c: exit status 3"),
                ("a machine whose program fails three slices in a row, each of them failing "
                 "nowhere else, is set aside", [(4, "a", "failed"), (5, "a", "failed"),
                                                (8, "a", "failed")],
                 {"a": "its program failed 3 tries in a row, the last: exit status 3"}, None),
                ("a whole try on a machine starts its count of failures again",
                 [(4, "a", "failed"), (5, "a", "failed"), (1, "a", "whole"),
                  (8, "a", "failed")], {}, None),
                ("a link that fails is no failure of the machine's program",
                 [(4, "a", "link lost"), (5, "a", "link lost"), (8, "a", "link lost")], {},
                 None),
                ("a slice that failed on another machine too is no failure of the machine's own",
                 [(4, "a", "failed"), (5, "c", "failed"), (8, "c", "failed"),
                  (4, "c", "failed")], {}, None)]:
            with self.subTest(sentence):
                run = Run()
                for number, login, how in story:
                    if failure is not None and (number, login, how) == story[-1]:
                        with self.assertRaises(Failure) as caught:
                            run.end(number, login, how)
                        self.assertEqual(str(caught.exception), failure)
                    else:
                        run.end(number, login, how)
                self.assertEqual(run.aside(), aside)

    def test_this_machine_alone(self):
        # Three failures here stop a run on this machine alone: there is none other to try.
        run = Run(machines=None)
        run.end(4, HERE, "failed")
        run.end(4, HERE, "failed")
        with self.assertRaises(Failure) as caught:
            run.end(4, HERE, "failed")
        self.assertEqual(str(caught.exception), "slice 4 of 10 [3001, 4000]: failed 3 tries, "
                                                 "the last on this machine: exit status 3")

    def test_the_one_machine_of_a_run_is_set_aside(self):
        # On a run of one other machine, three failures set it aside: no machine is left.
        run = Run(machines=("a",))
        for _ in range(3):
            run.end(4, "a", "failed")
        self.assertEqual(list(run.aside()), ["a"])
        with self.assertRaises(Failure) as caught:
            run.do(run.rules.check_outage, run.now, 900, str)
        self.assertTrue(str(caught.exception).startswith("every machine has been set aside"))

    def test_a_failed_slice_is_steered_away(self):
        run = Run()
        run.end(4, "a", "failed")
        feeds = {f.try_.number: f for f in run.feeds()}
        self.assertEqual(feeds[4].groups.split("+"), [run.key("b"), run.key("c")])
        self.assertTrue(feeds[4].apart)
        self.assertFalse(feeds[5].apart)


class NotTries(unittest.TestCase):
    """Tries that are not one of the slice's: they count against nothing, and the slice runs
    again."""

    def test_rows(self):
        for sentence, setup, how in [
                ("a try that never reached its machine is held back a moment", None,
                 "unreached"),
                ("a try run where no machine of the run is (a stray) is no try", STRAY,
                 "whole"),
                ("a try given up with its lost machine is no try",
                 "lost", "failed")]:
            with self.subTest(sentence):
                run = Run()
                login = STRAY if setup == STRAY else "a"
                run.rules.queue.heap.remove(4)
                tried = run.tried(4, login)
                if setup == "lost":
                    run.machines.newly_lost.append(run.machines.machines[0])
                    run.do(run.rules.scan, run.now, 1)
                    self.assertEqual([a.try_ for a in run.of(rules.EndTry)], [tried])
                run.end(4, login, how, tried=tried)
                self.assertEqual((run.aside(), run.rules.failures.failed_on(4),
                                  run.rules.queue.tries), ({}, set(), {}))
                run.now += 10
                self.assertIn(4, [f.try_.number for f in run.feeds()])
                self.assertNotIn(4, run.rules.done)

    def test_five_hand_outs_in_a_row_that_never_reach_a_machine_are_a_failure(self):
        run = Run()
        for _ in range(4):
            run.end(4, "a", "unreached")
            self.assertEqual(run.rules.failures.failed_on(4), set())
            run.now += 10
        run.end(4, "a", "unreached")
        self.assertEqual(run.rules.failures.failed_on(4), {run.key("a")})
        self.assertIn("slice 4 of 10 [3001, 4000]: its try on a failed: it never reached its "
                      "machine, 5 times in a row", run.logged())


class Racing(unittest.TestCase):
    """A try that runs far longer than it should, at least a minute or four times its slice's
    expected time, is raced by a second try on another machine, once."""

    def test_rows(self):
        for sentence, pace, seconds, machines, raced, groups in [
                ("a try that has run a minute of a slice of a second is raced elsewhere", 1.0,
                 61.0, ("a", "b"), True, "b"),
                ("one that has run less than a minute is not", 1.0, 59.0, ("a", "b"), False,
                 None),
                ("a try of a slice of half a minute is not raced before two minutes", 30.0,
                 119.0, ("a", "b"), False, None),
                ("but after them", 30.0, 121.0, ("a", "b"), True, "b"),
                ("on a run of one machine, the race runs on any", 1.0, 61.0, ("a",), True, None)]:
            with self.subTest(sentence):
                run = Run(machines=machines)
                # the machine's pace so far: PACE seconds for a slice of slice 4's work
                run.rules.tries.paces[run.key("a")] = [pace, run.rules.shares[3]]
                run.rules.queue.heap.remove(4)
                run.tried(4, "a")
                run.now = seconds
                run.do(run.rules.scan, run.now, 1)
                feeds = run.of(rules.Feed)
                self.assertEqual(len(feeds), 1 if raced else 0)
                if raced:
                    self.assertTrue(feeds[0].try_.raced)
                    self.assertEqual(feeds[0].apart, groups is not None)
                    if groups is not None:
                        self.assertEqual(feeds[0].groups, run.key(groups))
                    run.do(run.rules.scan, run.now + 100, 2)
                    self.assertEqual(len(run.of(rules.Feed)), 1, "raced twice")

    def test_the_first_whole_result_counts(self):
        run = Run(machines=("a", "b"))
        run.rules.queue.heap.remove(4)
        first = run.tried(4, "a")
        run.now = 100.0
        run.do(run.rules.scan, run.now, 1)
        second = run.of(rules.Feed)[0].try_
        run.do(run.rules.seen, second, run.key("b"), run.now)
        run.end(4, "b", "whole", tried=second)
        self.assertEqual(run.rules.done, {4: TRUTH[4]})
        self.assertEqual([a.try_ for a in run.of(rules.EndTry)], [first])
        run.end(4, "a", "failed", tried=first)
        self.assertEqual(run.rules.failures.failed_on(4), set())


class UnderWay(unittest.TestCase):
    """The share done that the estimate is made from counts the running tries' part of their
    slices: each as the part of its expected time it has run, so that one slot ending a slice
    while another is about to end its own does not put the time left up by a slice."""

    def test_rows(self):
        # Every machine's pace so far: 40 s for the work of slice 4. The tries' starts, seen
        # at 60 s.
        for sentence, tries, done, added in [
                ("with no try running, only the slices done count", [], {}, 0.0),
                ("a try a quarter through its time adds a quarter of its slice",
                 [(4, "a", 50.0)], {}, 0.25),
                ("two slices under way add each its part", [(4, "a", 40.0), (5, "b", 50.0)],
                 {}, 0.5 + 0.25),
                ("a try past its time adds its slice, no more", [(4, "a", 10.0)], {}, 1.0),
                ("a slice raced counts once, by the try furthest on",
                 [(4, "a", 30.0), (4, "b", 50.0)], {}, 0.75),
                ("a try not started adds nothing", [(4, None, 0.0)], {}, 0.0),
                ("a try of a slice done adds nothing more", [(4, "a", 30.0)], {4: TRUTH[4]},
                 0.0)]:
            with self.subTest(sentence):
                run = Run(machines=("a", "b"), done=done, who={k: ["a"] for k in done})
                for machine in ("a", "b"):
                    run.rules.tries.paces[run.key(machine)] = [40.0, run.rules.shares[3]]
                for number, login, started in tries:
                    run.now = started
                    run.tried(number, login, started=login is not None)
                before = run.rules.share
                found = run.rules.progress(60.0) - before
                self.assertAlmostEqual(found, added * run.rules.shares[3])
                self.assertEqual(run.rules.share, before, "the share done itself moved")


class Checked(unittest.TestCase):
    """A slice checked twice: its results from different machines, as they come, and what they
    decide; each story is (machine, how its try ends), all of slice 6, which holds two pairs."""

    def test_stories(self):
        for sentence, story, kept, aside, next_try in [
                ("two results that agree are kept, the second machine agreeing",
                 [("a", "whole"), ("b", "whole")], ("a", "b"), {}, None),
                ("one result asks for a second from another machine", [("a", "whole")], None,
                 {}, "another"),
                ("two that differ ask a third machine", [("a", "whole"), ("b", "first dropped")],
                 None, {}, "another"),
                ("a third decides by a majority of two, and the machine in the minority is "
                 "set aside", [("a", "whole"), ("b", "first dropped"), ("c", "whole")],
                 ("a", "c"), {"b": "its result for slice 6 of 10 [5001, 7000] differs from "
                                   "that of a and c"}, None),
                ("three that all differ ask this machine",
                 [("a", "whole"), ("b", "first dropped"), ("c", "last dropped")], None, {},
                 "here"),
                ("a try whose output is no result sets its machine aside at once, and gives "
                 "no opinion", [("a", "whole"), ("b", "foreign line")], None,
                 {"b": "it reported a wrong result for slice 6 of 10 [5001, 7000]: its output "
                       "holds \"note: something\", which the program never writes"},
                 "another")]:
            with self.subTest(sentence):
                run = Run(check=1.0)
                for login, how in story:
                    since = len(run.actions)
                    run.end(6, login, how)
                if kept is None:
                    self.assertNotIn(6, run.rules.done)
                else:
                    self.assertEqual((run.rules.done[6], run.rules.who[6]), (TRUTH[6], kept))
                self.assertEqual(run.aside(), aside)
                feeds = [f for f in run.of(rules.Feed, since) if f.try_.number == 6]
                feeds += [f for f in run.feeds() if f.try_.number == 6]
                here = [a for a in run.of(rules.RunHere, since) if a.number == 6]
                self.assertEqual(bool(feeds), next_try == "another")
                self.assertEqual(bool(here), next_try == "here")
                if next_try == "another":
                    # Never on a machine that gave a result, nor on one set aside.
                    avoided = {run.key(login) for login in aside} | \
                        {run.key(login) for login, how in story if not aside}
                    self.assertFalse(set(feeds[0].groups.split("+")) & avoided)

    def test_this_machine_decides_three_results(self):
        for sentence, here, kept, aside, failure in [
                ("this machine agreeing with one of three results decides for it", TRUTH[6],
                 ("a", HERE), {"b", "c"}, None),
                ("this machine agreeing with none of them stops the run", b"", None, set(),
                 "slice 6 of 10 [5001, 7000]: no two of the results of a, b, c and this "
                 "machine agree, this machine's among them")]:
            with self.subTest(sentence):
                run = Run(check=1.0)
                for login, how in [("a", "whole"), ("b", "first dropped"), ("c", "last dropped")]:
                    run.end(6, login, how)
                if failure is not None:
                    with self.assertRaises(Failure) as caught:
                        run.do(run.rules.here_ended, 6, here, "", run.now)
                    self.assertEqual(str(caught.exception), failure)
                    continue
                run.do(run.rules.here_ended, 6, here, "", run.now)
                self.assertEqual(run.rules.who[6], kept)
                self.assertEqual(set(run.aside()), aside)
                self.assertEqual(run.rules.record["disagreed"], [6])


class FoundWrong(unittest.TestCase):
    """A machine found wrong is set aside, in the record too, and every slice it did that no
    second try agreed with runs again; where the lines of such a slice were written already and
    its new result differs, the run says that they were wrong."""

    def test_its_unchecked_slices_run_again(self):
        # a did slices 1 and 2 (the lines written), b did 3 with a's agreement; then a reports a
        # false pair.
        done = {1: TRUTH[1], 2: TRUTH[2], 3: TRUTH[3]}
        run = Run(done=done, who={1: ("a", None), 2: ("a", None), 3: ("b", "a")})
        self.assertEqual(b"".join(w.pairs for w in run.of(rules.Write)),
                         TRUTH[1] + TRUTH[2] + TRUTH[3])
        run.end(4, "a", "false pair")
        self.assertEqual(sorted(run.rules.done), [3])
        self.assertIn("a", run.rules.record["wrong"])
        self.assertIn("a: 2 of its slices had no second opinion and run again: 1 and 2",
                      run.logged())
        self.assertEqual(sorted(f.try_.number for f in run.feeds()), [1, 2, 4, 5, 6, 7, 8, 9, 10])
        self.assertEqual(run.rules.wrong_written, set())
        run.end(1, "b", "whole")
        self.assertEqual(run.rules.wrong_written, set())  # the same lines again
        run.do(run.rules.ended, run.tried(2, "c"), run.key("c"), "c", frame(2, b""), b"", 0, 0,
               run.now)
        self.assertEqual(run.rules.wrong_written, {"a"})  # slice 2's lines differ

    def test_a_wrong_result_here_stops_the_run(self):
        run = Run(machines=(":", "a"))
        with self.assertRaises(Failure) as caught:
            run.end(4, HERE, "false pair")
        self.assertTrue(str(caught.exception).startswith(
            "slice 4 of 10 [3001, 4000]: a wrong result on this machine: (3002, 9999)"))


class Steps(unittest.TestCase):
    """Inside a Slurm job the rules hand out no more tries than its step budget allows: the try
    that uses the last step leaves the run out of steps."""

    def test_budget(self):
        for sentence, steps, room, handed in [
                ("a budget of four hands out four slices, and then none", 4, 8, 4),
                ("a budget larger than the room hands out the room's", 100, 3, 3)]:
            with self.subTest(sentence):
                run = Run(steps=steps)
                self.assertEqual(len(run.feeds(room)), handed)
                self.assertEqual(run.rules.out_of_steps, steps <= room)
                self.assertEqual(run.rules.waiting_now(), steps > room)
                self.assertEqual(len(run.feeds(room)), 0 if steps <= room else min(room, 7))


class Stopping(unittest.TestCase):
    """A stop while tries run: nothing more is handed out, and what a try tells after counts for
    nothing, neither result nor failure (GNU parallel ends the tries as it stops)."""

    def test_a_stop_while_tries_run(self):
        run = Run()
        running = [run.tried(1, "a"), run.tried(2, "b")]
        waiting = run.tried(3, "c", started=False)
        run.do(run.rules.stop)
        for tried, how in [(running[0], "whole"), (running[1], "failed"), (waiting, "failed")]:
            run.end(tried.number, "a", how, tried=tried)
        self.assertEqual((run.rules.done, run.rules.failures.failed_on(2)), ({}, set()))
        self.assertEqual(run.feeds(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
