"""Unit tests of the driver's parts: machines read as GNU parallel reads them, the journal of a
run folder, what a resume keeps, the cutting of slices, the estimate of the time left and the
count of tries.

Run as a program (python3 tests/driver_unit_test.py); the driver's modules come from tools/.
"""

import ast
import contextlib
import errno
import fcntl
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import types
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quorvane_parallel import command_line, driver, durable, frames, journal  # noqa: E402
from quorvane_parallel import amicable, logins, progress, rules, run_folder, run_record  # noqa: E402
from quorvane_parallel import slices, slurm  # noqa: E402
from quorvane_parallel.failures import UsageError  # noqa: E402
from expected_output import time_report  # noqa: E402


def pair_line(first, second):
    """The pair line that quorvane writes for FIRST and SECOND."""
    return b"".join(b"  " + (b"%d" % n).rjust(10, b"\xb1") for n in (first, second)) + b"\n"


def read(*texts, jobs=None):
    """The machines that the -S lists TEXTS name, as (groups, count, login) triples."""
    return [(m.groups, m.count, m.login) for m in logins.read_machines(texts, [], jobs)]


class Layout(unittest.TestCase):
    """Every module of the driver is in one layer of docs/layout.md, and imports only from its
    own layer and those below it."""

    def test_imports_follow_the_layers(self):
        here = Path(__file__).resolve().parent.parent
        page = (here / "docs" / "layout.md").read_text()
        listed = page[page.index("## The driver's modules"):]
        layers = {}
        for number, text in re.findall(r"^([0-9]+)\. (.*?)(?=^[0-9]+\. |\Z)", listed, re.M | re.S):
            for name in re.findall(r"`([a-z_]+)`", text):
                self.assertNotIn(name, layers, f"{name} is in two layers")
                layers[name] = int(number)
        package = here / "tools" / "quorvane_parallel"
        modules = {p.stem for p in package.glob("*.py")} - {"__init__"}
        self.assertEqual(set(layers), modules)
        self.assertGreaterEqual(len(set(layers.values())), 5)
        for name in sorted(modules):
            tree = ast.parse((package / f"{name}.py").read_text())
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    used = [node.module] if node.module else [a.name for a in node.names]
                    for other in used:
                        with self.subTest(module=name, imports=other):
                            self.assertLessEqual(layers[other], layers[name])


class MachinesAsGnuParallelReadsThem(unittest.TestCase):
    """Logins are split and read as GNU parallel does, and written back so that it reads the
    same machines from the file of machines."""

    def test_logins_split_and_read(self):
        cases = [
            # -S lists, the default number of jobs, and what they name
            (["a"], None, [("", None, "a")]),
            (["2/a,3/u@b", "c"], 4, [("", 2, "a"), ("", 3, "u@b"), ("", 4, "c")]),
            ([":,2/:"], None, [("", None, ":"), ("", 2, ":")]),
            (["a:2222,u@b:2200"], None, [("", None, "a:2222"), ("", None, "u@b:2200")]),
            (["ssh -p 2222 a"], 1, [("", 1, "ssh -p 2222 a")]),
            (["ssh -J x,,y c,d"], None, [("", None, "ssh -J x,y c"), ("", None, "d")]),
            (["ssh -J x\\,y c"], None, [("", None, "ssh -J x,y c")]),
            (["@g1/2/a,@g1+g2/b,@g3/c"], None,
             [("@g1/", 2, "a"), ("@g1+g2/", None, "b"), ("@g3/", None, "c")]),
            (["a  ,b\nc", "a"], None, [("", None, "a"), ("", None, "b"), ("", None, "c")]),
        ]
        for texts, jobs, expected in cases:
            with self.subTest(texts=texts):
                self.assertEqual(read(*texts, jobs=jobs), expected)

    def test_logins_refused(self):
        for text, message in [("0/a", '"0/a" asks for 0 jobs'),
                              ("4097/a", '"4097/a" asks for 4097 jobs'),
                              ("@grp", '"@grp" names no machine'),
                              ("a,-", '"-" names machines on standard input')]:
            with self.subTest(text=text), self.assertRaises(UsageError) as caught:
                read(text)
            self.assertTrue(str(caught.exception).startswith(message), caught.exception)

    def test_files_of_machines(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "machines")
            with open(path, "w") as file:
                file.write("# comment\n\n  \n2/a,b\n  # another\nssh -J x,,y c\n")
            found = logins.read_machines([], [path], 3)
            self.assertEqual([(m.count, m.login) for m in found],
                             [(2, "a"), (3, "b"), (3, "ssh -J x,y c")])
            with self.assertRaises(UsageError):
                logins.read_machines([], [os.path.join(folder, "none")], None)

    def test_gnu_parallel_reads_the_written_file_as_the_list(self):
        """GNU parallel itself, reaching each machine through a fake ssh that only logs how it
        was called, reaches the same machines from the file that the driver writes as from
        the -S list the user gave."""
        parallel = shutil.which("parallel")
        self.assertIsNotNone(parallel, "GNU parallel is needed (Debian package: parallel)")
        # No comma inside a login here: GNU parallel's --nonall splits its logins again.
        texts = "2/a,@g1+g2/3/u@b:2200,ssh -o X=y c,@g3/d"
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "log")
            fake = os.path.join(folder, "ssh")
            with open(fake, "w") as file:
                file.write(f'#!/bin/sh\nprintf "%s\\n" "$*" | sed "s/ -- exec perl .*//" >>{log}\n')
            os.chmod(fake, stat.S_IRWXU)
            env = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}", PARALLEL_SSH=fake,
                       PARALLEL_HOME=folder)

            def reached(*where):
                open(log, "w").close()
                subprocess.run([parallel, "--plain", "--will-cite", *where, "--nonall", "true"],
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
                with open(log) as file:
                    return sorted(line for line in file if "simultaneouslogin" not in line)

            found = logins.read_machines([texts], [], 1)
            path = os.path.join(folder, "sshlogins")
            with open(path, "w") as file:
                file.write("".join(f"{m.entry(m.count)}\n" for m in found))
            given = reached("-S", texts)
            self.assertEqual(len(given), 4, given)
            self.assertEqual(reached("--sshloginfile", path), given)
            # A comma inside a login, which the file writes twice, with one job that reaches it.
            found = logins.read_machines(["1/ssh -o X=y,,z c"], [], None)
            with open(path, "w") as file:
                file.write(found[0].entry(1) + "\n")
            for where in (["-S", "1/ssh -o X=y,,z c"], ["--sshloginfile", path]):
                open(log, "w").close()
                subprocess.run([parallel, "--plain", "--will-cite", *where, "true", ":::", "1"],
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
                with open(log) as file:
                    self.assertEqual(file.read(), "-o X=y,z c\n", where)


class Journal(unittest.TestCase):
    """The journal's entries are trusted whole or not at all, and a damaged one costs its own
    slice alone: the entries after it are found again by their checksums."""

    pairs = [pair_line(220, 284), b"", pair_line(1184, 1210) + pair_line(2620, 2924),
             pair_line(5020, 5564)]

    def entries(self):
        return [journal.journal_entry(k + 1, p) for k, p in enumerate(self.pairs)]

    def starts(self):
        """The offsets where the entries of the whole journal start, and its length."""
        at = [0]
        for entry in self.entries():
            at.append(at[-1] + len(entry))
        return at

    def test_journals_read(self):
        e = self.entries()
        at = self.starts()
        whole = b"".join(e)
        note = journal.journal_entry(2, b"note: something\n")
        cases = [
            # what the journal holds, the slices trusted, the length without a torn last entry,
            # the damaged stretches (start, end, slice named)
            ("whole", whole, [1, 2, 3, 4], at[4], []),
            ("a digit changed in the middle", whole.replace(b"1184", b"1185"), [1, 2, 4],
             at[4], [(at[2], at[3], 3)]),
            ("a length changed upward", whole.replace(b"2 0 ", b"2 9 ", 1), [1, 3, 4], at[4],
             [(at[1], at[2], 2)]),
            ("a length changed downward", whole.replace(b"3 50 ", b"3 25 ", 1), [1, 2, 4],
             at[4], [(at[2], at[3], 3)]),
            ("a line that is no entry", e[0] + e[1] + b"not an entry\n" + e[2] + e[3],
             [1, 2, 3, 4], at[4] + 13, [(at[2], at[2] + 13, None)]),
            ("digits glued to the head of an entry", e[0] + e[1] + b"12" + e[2] + e[3],
             [1, 2, 3, 4], at[4] + 2, [(at[2], at[2] + 2, None)]),
            ("an entry that is no pair lines", e[0] + note + e[2] + e[3], [1, 3, 4],
             at[4] - len(e[1]) + len(note), [(at[1], at[1] + len(note), 2)]),
            ("a slice beyond the run", e[0] + journal.journal_entry(5, b"") + e[1],
             [1, 2], at[2] + len(journal.journal_entry(5, b"")),
             [(at[1], at[1] + len(journal.journal_entry(5, b"")), None)]),
            ("the last entry changed", whole.replace(b"5564", b"5565"), [1, 2, 3], at[4],
             [(at[3], at[4], 4)]),
            ("zeros after the last entry", whole + bytes(100), [1, 2, 3, 4], at[4] + 100,
             [(at[4], at[4] + 100, None)]),
            ("one damaged, the last cut off", whole.replace(b"2 0 ", b"2 9 ", 1)[:-5],
             [1, 3], at[3], [(at[1], at[2], 2)]),
            # Not told from an append cut off by a crash: left out quietly, its slice run
            # again all the same.
            ("the last length changed upward", whole.replace(b"4 25 ", b"4 26 ", 1), [1, 2, 3],
             at[3], []),
            ("nothing but bytes that are no entry", b"x" * 300, [], 300, [(0, 300, None)]),
        ]
        for name, data, done, end, damaged in cases:
            with self.subTest(name):
                found, _, found_end, found_damaged = journal.read_journal(data, 4)
                self.assertEqual((sorted(found), found_end, found_damaged),
                                 (done, end, damaged))
                self.assertEqual(found, {k: self.pairs[k - 1] for k in done})

    def test_an_entry_cut_off_anywhere_is_left_out_quietly(self):
        data = b"".join(self.entries())
        last = self.starts()[3]
        for cut in range(last, len(data)):
            with self.subTest(cut=cut):
                done, _, end, damaged = journal.read_journal(data[:cut], 4)
                self.assertEqual((sorted(done), end, damaged), ([1, 2, 3], last, []))

    def test_what_the_damage_costs_in_words(self):
        path = "/r/journal"
        for damaged, done, said in [
                ([(10, 90, 2)], {1: b""}, "slice 2 is damaged and runs again"),
                ([(10, 90, 7), (90, 100, 2)], {}, "slices 2 and 7 are damaged and run again"),
                ([(5, 18, None)], {}, "13 bytes at byte 5 belong to no entry"),
                ([(5, 6, None)], {}, "1 byte at byte 5 belongs to no entry"),
                # A damaged entry of a slice trusted from another entry costs nothing more.
                ([(5, 18, 3), (40, 42, None)], {3: b""},
                 "15 bytes in 2 places, the first at byte 5, belong to no entry"),
                ([(k, k + 1, k) for k in range(1, 13)] + [(20, 30, None)], {},
                 "slices 1, 2, 3, 4, 5, 6, 7, 8, 9 and 3 more are damaged and run again, and "
                 "10 bytes at byte 20 belong to no entry")]:
            with self.subTest(damaged=damaged):
                self.assertEqual(journal.damage_said(path, damaged, done), f"{path}: {said}")

    def test_a_damaged_journal_is_kept_aside_and_written_anew(self):
        """Adopted, a journal with a damaged entry is kept under the first free name beside it,
        its bytes unchanged, and the trusted entries become the journal; with links or
        without."""
        record = run_record.new_record(1, 400, [[1, 100], [101, 200], [201, 300], [301, 400]],
                                       None, [], [])
        e = self.entries()
        damaged = e[0] + e[1].replace(b"2 0 ", b"2 9 ") + e[2] + e[3]
        for links in (True, False):
            with self.subTest(links=links), tempfile.TemporaryDirectory() as name:
                path = Path(name)
                folder = run_folder.Folder(path)
                try:
                    folder.create(record)
                    (path / "journal").write_bytes(damaged)
                    (path / "journal.damaged-1").write_bytes(b"an earlier one")
                    state = run_folder.read(path)
                    no_link = OSError(errno.EPERM, "Operation not permitted")
                    with contextlib.nullcontext() if links else \
                            mock.patch("os.link", side_effect=no_link):
                        messages = folder.adopt(state)
                finally:
                    folder.close()
                self.assertEqual(messages, [
                    f"{path}/journal: slice 2 is damaged and runs again; the journal as found "
                    f"is kept as {path}/journal.damaged-2"])
                self.assertEqual((path / "journal.damaged-1").read_bytes(), b"an earlier one")
                self.assertEqual((path / "journal.damaged-2").read_bytes(), damaged)
                self.assertEqual((path / "journal").read_bytes(), e[0] + e[2] + e[3])
                again = run_folder.read(path)
                self.assertEqual((sorted(again.done), again.damage), ([1, 3, 4], None))


class NamedJournal(Journal):
    """The same of entries that name the machine whose result each is and the one that agreed,
    as the driver writes them now; and who did what, with the entries of machines found wrong
    that no second try agreed with left out."""

    who = [("h1", None), ("ssh -p 2222 u@h2", "h1"), (":", None), ("h1", ":")]

    def entries(self):
        return [journal.journal_entry(k + 1, p, *self.who[k])
                for k, p in enumerate(self.pairs)]

    def test_who_did_each(self):
        e = self.entries()
        again = journal.journal_entry(1, self.pairs[0], "h3", None)
        cases = [
            # the logins found wrong, what the journal holds, the slices trusted and who did them
            ((), b"".join(e), dict(enumerate(self.who, 1))),
            ({"h1"}, b"".join(e), {2: self.who[1], 3: self.who[2], 4: self.who[3]}),
            ({"ssh -p 2222 u@h2"}, b"".join(e), dict(enumerate(self.who, 1))),
            ({"h1"}, b"".join(e) + again, {1: ("h3", None), 2: self.who[1], 3: self.who[2],
                                           4: self.who[3]}),
            ((), b"".join(e) + again, dict(enumerate(self.who, 1))),
        ]
        for wrong, data, who in cases:
            with self.subTest(wrong=wrong, again=data.endswith(again)):
                done, found_who, end, damaged = journal.read_journal(data, 4, wrong)
                self.assertEqual((found_who, end, damaged), (who, len(data), []))
                self.assertEqual(done, {k: self.pairs[k - 1] for k in who})

    def test_a_folder_of_format_2_goes_on(self):
        """A folder that the driver of format 2 made is read with its entries as they are, its
        record written in this format as it is adopted, and new entries name their machines."""
        record = run_record.new_record(1, 6000, [[1, 300], [301, 1000], [1001, 3000],
                                                 [3001, 6000]], None, ["h1"], [])
        old = dict(record, format=2)
        del old["wrong"]
        unnamed = Journal.entries(self)[:2]
        with tempfile.TemporaryDirectory() as name:
            path = Path(name)
            folder = run_folder.Folder(path)
            try:
                folder.create(old)
                (path / "journal").write_bytes(b"".join(unnamed))
                state = run_folder.read(path)
                self.assertEqual((sorted(state.done), state.who, state.unnamed),
                                 ([1, 2], {1: (None, None), 2: (None, None)}, True))
                self.assertEqual(folder.adopt(state), [])
                folder.append(3, self.pairs[2], "h1", ":")
            finally:
                folder.close()
            self.assertEqual(durable.unsigned((path / "record.json").read_bytes())["format"],
                             run_record.FORMAT)
            self.assertEqual((path / "journal").read_bytes(),
                             b"".join(unnamed) + journal.journal_entry(3, self.pairs[2], "h1",
                                                                          ":"))
            again = run_folder.read(path)
            self.assertEqual((again.done, again.who[3], again.unnamed),
                             ({k: self.pairs[k - 1] for k in (1, 2, 3)}, ("h1", ":"), False))


class OlderVerdicts(unittest.TestCase):
    """A verdict of a version that took divisor sums modulo 2^32 is dropped where it blamed the
    sum of a pair that holds in its slice, and stands otherwise."""

    def test_verdicts(self):
        top = "slice 8 of 16 [3331018750, 3331019999]"
        for why, stands in [
                (f"it reported a wrong result for {top}: (3331018845, 4356521379): the divisor "
                 "sum of 3331018845 is 61554083", False),
                # a pair that holds nowhere, one outside the slice named, one that holds modulo
                # 2^32 alone
                (f"it reported a wrong result for {top}: (3331018845, 4356521380): the divisor "
                 "sum of 3331018845 is 61554083", True),
                ("it reported a wrong result for slice 1 of 16 [3331010000, 3331011249]: "
                 "(3331018845, 4356521379): the divisor sum of 3331018845 is 61554083", True),
                ("it reported a wrong result for slice 7 of 12 [3460593000, 3460594666]: "
                 "(3460593024, 4141719680): the divisor sum of 4141719680 is 3460593024", True),
                # verdicts that no sum made
                (f"it reported a wrong result for {top}: (3331018845, 4356521379): 3331018845 "
                 "lies outside the slice", True),
                (f"its result for {top} differs from that of h2", True)]:
            with self.subTest(why=why):
                record = {"wrong": {"h1": why, "h2": "its result for slice 2 of 16 [3331011250, "
                                                  "3331012499] differs from that of h1"}}
                kept, cleared = run_record.verdicts_that_stand(record)
                self.assertEqual(sorted(kept), ["h1", "h2"] if stands else ["h2"])
                self.assertEqual(len(cleared), 0 if stands else 1)


class CutPoints(unittest.TestCase):
    """The slices cover the interval, at least four a job, none over the longest, and the last
    wave in ever smaller slices."""

    def seconds(self, first, end, cut):
        """The work of each slice of CUT, in seconds of one core."""
        return [slices.PACE * (slices.work(b) - slices.work(a - 1)) for a, b in cut]

    def test_cuts(self):
        for first, end, jobs, longest in [(1, 10**8, 15, 60), (1, 2 * 10**6, 2, 60),
                                          (4 * 10**9, 4294967295, 7, 60), (1, 300, 4, 60),
                                          (1, 5, 100, 60), (1, 10**7, 3, 0.5),
                                          (0, 4294967295, 1, 60)]:
            with self.subTest(interval=(first, end), jobs=jobs):
                cut = slices.cut(first, end, jobs, longest)
                self.assertEqual((cut[0][0], cut[-1][1]), (first, end))
                self.assertTrue(all(a < b for a, b in cut))
                self.assertTrue(all(b + 1 == c for (_, b), (c, _) in zip(cut, cut[1:])))
                self.assertGreaterEqual(len(cut), min(4 * jobs, (end - first + 1) // 2))
                self.assertLessEqual(max(self.seconds(first, end, cut)), longest * 1.01)

    def test_the_last_wave_tapers(self):
        cut = slices.cut(1, 10**8, 15, 60)
        work = self.seconds(1, 10**8, cut)
        total = sum(work)
        # 60 slices of equal work, the last 15 of them cut in halves four times: 45 + 5 * 15.
        self.assertEqual(len(cut), 120)
        self.assertTrue(all(abs(w - total / 60) < total / 60 * 0.01 for w in work[:45]))
        for batch, share in enumerate([1 / 2, 1 / 4, 1 / 8, 1 / 16, 1 / 16]):
            sizes = work[45 + 15 * batch:60 + 15 * batch]
            self.assertTrue(all(abs(w - total / 60 * share) < total / 60 * 0.01 for w in sizes),
                            (batch, sizes))
        self.assertLess(work[-1], 2 * slices.LAST_SLICE_SECONDS)

    def test_too_many_slices_are_refused(self):
        with self.assertRaises(UsageError):
            slices.cut(1, 4294967295, 4096 * 7, 60)
        # The whole range in slices of a minute, and the last one halved five times.
        self.assertEqual(len(slices.cut(1, 4294967295, 1, 60)), 7741 + 5)


    def test_slices_grow_with_the_slots(self):
        # (the run, slots in all, the most on one machine): at 40 starts a second and 10 logins
        # a second to one machine, no run is refused for its width, and no slice is so short
        # that the slots ask for more starts a second than that, nor longer than a minute but
        # where the starts ask for it.
        total = slices.PACE * slices.work(4294967295)
        for sentence, slots, widest in [
                ("one core", 1, 0), ("a machine of 16 cores", 16, 0),
                ("another machine of 64 slots", 64, 64), ("10 machines of 64 slots", 640, 64),
                ("100 machines of 64 slots", 6400, 64), ("1,000 machines of 64 slots", 64000, 64)]:
            with self.subTest(sentence):
                floor = slices.start_floor(1, 4294967295, slots, widest, 40.0)
                cut = slices.cut(1, 4294967295, slots, 60.0, floor=floor)
                work = self.seconds(1, 4294967295, cut)
                self.assertAlmostEqual(sum(work), total, delta=total * 1e-9)
                self.assertGreaterEqual(min(work), floor * 0.99)
                self.assertLessEqual(min(slots, len(cut)) / min(work), 40.0 * 1.01)
                self.assertLessEqual(widest / min(work), 10.0 * 1.01)
                self.assertLessEqual(max(work), max(60.0, floor) * 1.01)
                # Starting every try takes no longer than running a slice, where starts are the
                # limit: no cut of fewer, longer slices would end sooner.
                self.assertLessEqual(len(cut) / 40.0, max(total / slots, max(work)) * 1.01)

    def test_inside_a_slurm_job_no_slice_is_short_and_none_too_many(self):
        # (interval, jobs, the longest slice, the most slices): each slice holds at least 10 s
        # of work (or the longest, where a test makes it shorter), and there are never more
        # than the most, whatever the jobs.
        for first, end, jobs, longest, most in [(1, 4294967295, 2048, 60, 19992),
                                                (1, 4294967295, 4096, 60, 2000),
                                                (1, 10**9, 6, 60, 19992),
                                                (1, 10**6, 6, 0.01, 19992),
                                                (1, 3 * 10**6, 64, 60, 19992)]:
            with self.subTest(interval=(first, end), jobs=jobs, most=most):
                least = min(slurm.LEAST_SLICE_SECONDS, longest)
                cut = slices.cut(first, end, jobs, longest, least, most)
                work = self.seconds(first, end, cut)
                self.assertEqual((cut[0][0], cut[-1][1]), (first, end))
                self.assertTrue(all(b + 1 == c for (_, b), (c, _) in zip(cut, cut[1:])))
                self.assertLessEqual(len(cut), most)
                self.assertGreaterEqual(min(work), min(least * 0.99, sum(work)))
                self.assertLessEqual(max(work), max(longest, least) * 1.01 + sum(work) / most)
        # Less than 10 s of work in all is one slice.
        self.assertEqual(len(slices.cut(1, 10**6, 6, 60, 10, 19992)), 1)

    def test_inside_a_slurm_job_slices_fit_its_window(self):
        # (the run, slots, the window before the early signal, the most slices): no slice holds
        # more than a quarter of the window, past the 10-s floor and the floor of starts a
        # second, unless the most slices the job's steps allow cannot hold the work that way.
        for sentence, end, slots, window, most in [
                ("a chain of 1-minute jobs on 6 CPUs", 6 * 10**7, 6, 27, 19992),
                ("a window shorter than the 10-s floor", 10**8, 6, 12, 19992),
                ("a few slices' work, the window at the floor", 2 * 10**6, 2, 8, 19992),
                ("a day's job on 4 nodes of 64 CPUs", 4294967295, 256, 86400 - 300, 19992),
                ("100 nodes of 64 CPUs, 2 hours each", 4294967295, 6400, 7200 - 300, 19992),
                ("too few steps for the window", 4294967295, 64, 600, 2000)]:
            with self.subTest(sentence):
                floor = slices.start_floor(1, end, slots, 0, 40.0)
                cut = slices.cut(1, end, slots, 60.0, slurm.LEAST_SLICE_SECONDS, most, floor,
                                 window)
                work = self.seconds(1, end, cut)
                self.assertEqual((cut[0][0], cut[-1][1]), (1, end))
                self.assertTrue(all(b + 1 == c for (_, b), (c, _) in zip(cut, cut[1:])))
                self.assertLessEqual(len(cut), most)
                self.assertLessEqual(max(work), max(window / 4, sum(work) / most) * 1.01)

    def test_the_longest_slice_left(self):
        # Of the slices not done, the one of the most work, by its number from 1.
        cut = [[1, 100], [101, 5000], [5001, 6000], [6001, 7000]]
        work = self.seconds(1, 7000, cut)
        for done, number in [({}, 2), ({2: b""}, 4), ({2: b"", 4: b""}, 3),
                             ({1: b"", 2: b"", 3: b"", 4: b""}, None)]:
            with self.subTest(done=sorted(done)):
                expected = (number, work[number - 1]) if number else None
                self.assertEqual(slices.longest_left(cut, done), expected)


class FolderLock(unittest.TestCase):
    """The lock of a run folder names the pid and host of its driver: a driver turned away says
    which, and --status from another host of a shared file system sees the driver running."""

    def test_held(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        here = os.uname().nodename
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder)
            for text, running, said in [
                    (f"{gone.pid} elsewhere\n", True, f"pid {gone.pid} on elsewhere"),
                    (f"{gone.pid} elsewhere 4711\n", True,
                     f"pid {gone.pid} on elsewhere in Slurm job 4711"),
                    (f"{gone.pid} {here}\n", False, None),
                    (f"{os.getpid()} {here}\n", True, f"pid {os.getpid()} on {here}"),
                    (f"{os.getpid()} {here} 12_3\n", True,
                     f"pid {os.getpid()} on {here} in Slurm job 12_3"),
                    (f"{gone.pid}\n", False, None), (f"{os.getpid()}\n", True,
                                                     f"pid {os.getpid()} on {here}")]:
                with self.subTest(lock=text), open(path / "lock", "w") as held:
                    held.write(text)
                    held.flush()
                    fcntl.flock(held, fcntl.LOCK_EX)
                    self.assertEqual(run_record.holder_running(path)[:2], (True, running))
                    with self.assertRaises(UsageError) as caught:
                        run_folder.Folder(path)
                    said = f"another quorvane-parallel ({said})" if running else (
                        f"the searches of a quorvane-parallel that has ended (pid {gone.pid} "
                        f"on {here}): they end in a moment")
                    self.assertEqual(str(caught.exception), f"{path} is in use by {said}")
            self.assertEqual(run_record.holder_running(path), (False, False, None))

    def test_the_lock_names_the_job(self):
        with tempfile.TemporaryDirectory() as folder:
            for job, written in [("4711", " 4711"), (None, ""), ("1; rm -rf /", "")]:
                with self.subTest(job=job), mock.patch.dict(os.environ, clear=False) as env:
                    env.pop("SLURM_JOB_ID", None)
                    if job is not None:
                        env["SLURM_JOB_ID"] = job
                    held = run_folder.Folder(Path(folder))
                    try:
                        self.assertEqual((Path(folder) / "lock").read_text(),
                                         f"{os.getpid()} {os.uname().nodename}{written}\n")
                    finally:
                        held.close()


class SlurmJob(unittest.TestCase):
    """Inside a Slurm job, its nodes are the machines, each with its CPUs in the job."""

    def test_cpus_per_node(self):
        for text, counts in [("72(x2),36", [72, 72, 36]), ("2", [2]), ("4(x3)", [4, 4, 4]),
                             ("1,2(x2),3", [1, 2, 2, 3])]:
            with self.subTest(text=text):
                self.assertEqual(slurm.cpus_per_node(text), counts)
        for text in ["", "x", "2(x)", "0", "2(x2)x", "-1"]:
            with self.subTest(text=text), self.assertRaises(ValueError):
                slurm.cpus_per_node(text)

    def test_max_steps(self):
        self.assertEqual(slurm.max_steps("MaxMemPerNode = UNLIMITED\nMaxStepCount"
                                         "            = 1200\nMaxTasksPerNode = 512\n"), 1200)
        self.assertEqual(slurm.max_steps("MaxJobCount = 10000\n"), slurm.DEFAULT_MAX_STEPS)

    def test_steps_overlap_where_a_step_of_one_cpu_would_take_a_core_of_two(self):
        # (SelectTypeParameters as scontrol show config writes it, threads a core of the nodes,
        # the options): a step of one CPU takes a whole core under CR_Core and CR_Socket.
        for select, threads, options in [("CR_CORE", [2, 2], "--overlap"),
                                         ("CR_Core_Memory", [1, 2], "--overlap"),
                                         ("CR_SOCKET", [4], "--overlap"),
                                         ("CR_CORE", [1, 1], ""), ("CR_CPU", [2, 2], ""),
                                         ("CR_CPU_MEMORY", [2], "")]:
            with self.subTest(select=select, threads=threads):
                config = f"SelectType = select/cons_tres\nSelectTypeParameters    = {select}\n"
                nodes = "".join(f"NodeName=n{k} CPUTot=16 ThreadsPerCore={t} State=IDLE\n"
                                for k, t in enumerate(threads))
                self.assertEqual(slurm.step_options(config, nodes), options)

    def test_time_left(self):
        for text, seconds in [("1:05", 65), ("2:00:00", 7200), ("1-00:00:10", 86410),
                              ("0:00", 0), ("UNLIMITED", None), ("NOT_SET", None), ("", None)]:
            with self.subTest(text=text):
                self.assertEqual(slurm.time_left(text + "\n"), seconds)

    def test_the_jobs_nodes(self):
        # scontrol as Slurm's: "show hostnames LIST" writes a name a line.
        with tempfile.TemporaryDirectory() as folder:
            fake = Path(folder, "scontrol")
            fake.write_text('#!/bin/sh\n[ "$1 $2 $3" = "show hostnames n[1-2],m7" ] || exit 1\n'
                            "printf 'n1\\nn2\\nm7\\n'\n")
            fake.chmod(0o755)
            job = {"SLURM_JOB_ID": "17", "SLURM_JOB_NODELIST": "n[1-2],m7",
                   "SLURM_JOB_CPUS_PER_NODE": "4(x2),2"}
            with mock.patch.dict(os.environ, {"PATH": f"{folder}:{os.environ['PATH']}"}):
                found = slurm.job_machines(job)
                self.assertEqual([(m.login, m.count) for m in found],
                                 [("n1", 4), ("n2", 4), ("m7", 2)])
                self.assertTrue(all(m.usable and not m.watched for m in found))
                self.assertEqual(len({m.group for m in found}), 3)
                for wrong, said in [({"SLURM_JOB_ID": ""}, "inside a Slurm job"),
                                    ({"SLURM_JOB_CPUS_PER_NODE": "4(x2)"}, "names 2 nodes"),
                                    ({"SLURM_JOB_CPUS_PER_NODE": "four"}, "not a list"),
                                    ({"SLURM_JOB_NODELIST": "q[1-3]"}, "scontrol show "
                                                                        "hostnames q[1-3] failed")]:
                    with self.subTest(wrong=wrong), self.assertRaises(UsageError) as caught:
                        slurm.job_machines({**job, **wrong})
                    self.assertIn(said, str(caught.exception))


class TimeLeft(unittest.TestCase):
    """The one estimate: none until a wave of slices has ended, then the invocation's pace over
    the work left, made anew as each slice ends and counted down between; a resume starts from
    the pace the run had."""

    def test_paces(self):
        # (seconds, share gained, pace before, its weight): seconds for the whole work.
        for seconds, gained, before, weight, found in [
                (10.0, 0.5, None, 0.0, 20.0),
                (10.0, 0.0, None, 0.0, None),  # nothing done yet
                (0.0, 0.0, 40.0, 0.1, 40.0),  # a resume, at first the pace it had
                (10.0, 0.1, 40.0, 0.1, 70.0),  # halfway between after a wave's work
                (300.0, 1.0, 40.0, 0.01, (300.0 + 0.4) / 1.01)]:  # then its own
            with self.subTest(seconds=seconds, gained=gained, before=before):
                self.assertEqual(progress.pace(seconds, gained, before, weight), found)

    def run_clock(self, steps, **settings):
        """The time left seen at each of STEPS, (seconds later, share done now or None for
        none ended), by a Clock that began with no time spent and nothing done."""
        now = [1000.0]
        seen = []
        with mock.patch.object(progress.time, "monotonic", lambda: now[0]):
            clock = progress.Clock(0, 0.0, **settings)
            share = 0.0
            for later, ended in steps:
                now[0] += later
                if ended is not None:
                    share = ended
                    clock.slice_done(share)
                left = clock.left(share)
                seen.append(None if left is None else round(left, 6))
        return seen

    def test_a_new_run_waits_for_a_wave_then_counts_down(self):
        # Four slices at once, each a tenth of the work in 10 s: none until the fourth ends.
        self.assertEqual(self.run_clock([(10, 0.1), (0, 0.2), (0, 0.3), (1, None), (0, 0.4),
                                         (5, None), (5, 0.5), (10, 1.0)], enough=4),
                         [None, None, None, None, 16.5, 11.5, 21.0, None])

    def test_a_resume_starts_from_the_pace_it_had(self):
        # The run had a pace of 100 s for the whole work; the resume's slices go twice as fast.
        seen = self.run_clock([(0, None), (5, 0.1), (5, 0.2), (10, 0.4)], pace_before=100.0,
                              wave=0.1, enough=2)
        self.assertEqual(seen[0], 100.0)
        self.assertEqual(seen[1:], [round((5 + 10) / 0.2 * 0.9, 6),
                                    round((10 + 10) / 0.3 * 0.8, 6),
                                    round((20 + 10) / 0.5 * 0.6, 6)])

    def test_a_pause_is_left_out(self):
        now = [0.0]
        with mock.patch.object(progress.time, "monotonic", lambda: now[0]):
            clock = progress.Clock(0, 0.0, enough=1)
            now[0] = 10.0
            clock.slice_done(0.5)
            now[0] = 70.0  # stopped for a minute
            clock.pause(60.0)
            self.assertEqual(clock.left(0.5), 10.0)


class WhatAResumeKeeps(unittest.TestCase):
    """A resume runs with the jobs and machines its run folder kept, and those given again
    replace them, the jobs and the machines each on its own."""

    def test_kept_and_replaced(self):
        here = os.getcwd()
        kept = {"jobs": 2, "sshlogin": ["4/h1,h2"], "sshloginfile": ["/etc/logins"]}
        for given, jobs, sshlogin, sshloginfile in [
                ([], 2, ["4/h1,h2"], ["/etc/logins"]),
                (["-j", "6"], 6, ["4/h1,h2"], ["/etc/logins"]),
                (["-j", "cores"], None, ["4/h1,h2"], ["/etc/logins"]),
                (["-S", ":"], 2, [":"], []),
                (["--sshloginfile", "mine"], 2, [], [os.path.join(here, "mine")]),
                # GNU parallel reads . and .. as files of its own folder, wherever the driver runs.
                (["--sshloginfile", "."], 2, [], ["."]),
                (["-j", "3", "-S", "h3"], 3, ["h3"], [])]:
            with self.subTest(given=given):
                args = command_line.parse(["--run-dir", "r"] + given, "test")
                state = types.SimpleNamespace(record=kept)
                self.assertEqual(driver.settings(args, state), (jobs, sshlogin, sshloginfile))
        # A new run without a folder: every core, this machine.
        args = command_line.parse(["1", "100"], "test")
        self.assertEqual(driver.settings(args, None), (None, [], []))


class Tries(unittest.TestCase):
    """The slices still to hand out, lowest first, their failed tries counted; one that never
    reached its machine is held back a moment and not counted, five times in a row at most; and
    what a try's output came to."""

    def test_tries(self):
        queue = rules.SliceQueue([3, 1, 2])
        self.assertEqual([queue.take(), queue.take()], [1, 2])
        self.assertTrue(queue.give_back(2, 100.0))
        queue.release(100.4)
        self.assertEqual(len(queue), 1)
        queue.release(100.5)
        self.assertEqual(queue.take(), 2)
        self.assertEqual([queue.count_failure(1), queue.count_failure(1)], [1, 2])
        queue.put_back(1)
        self.assertEqual([queue.take(), queue.take(), len(queue)], [1, 3, 0])

    def test_hand_outs_that_never_reach_a_machine(self):
        queue = rules.SliceQueue([1])
        queue.take()
        # Held back half a second, then one, two and four: the fifth in a row counts as a try.
        now = 0.0
        for wait in (0.5, 1, 2, 4):
            self.assertTrue(queue.give_back(1, now))
            queue.release(now + wait - 0.01)
            self.assertEqual(len(queue), 0)
            queue.release(now + wait)
            now += wait
            self.assertEqual(queue.take(), 1)
        self.assertFalse(queue.give_back(1, now))
        queue.release(now + 100)
        self.assertEqual(len(queue), 0)
        # A try that reached its machine starts the count again.
        self.assertEqual(queue.count_failure(1), 1)
        self.assertTrue(queue.give_back(1, now))

    LOADER = ("./quorvane: error while loading shared libraries: libstdc++.so.6: cannot open "
              "shared object file: No such file or directory")

    def test_judged(self):
        pairs = pair_line(220, 284)
        program = amicable.PROMPTS + pairs + time_report()

        def frame(output=program, status=0, number=7, ended=True):
            """What the slice command writes for slice NUMBER whose program wrote OUTPUT and
            ended with STATUS (ENDED: the frame whole)."""
            head = b":quorvane-parallel start %d\n" % number
            if output is None:
                return head
            whole = b"%s:quorvane-parallel output %d\n%s\n:quorvane-parallel end %d %d\n" % (
                head, number, output, number, status)
            return whole if ended else whole[:-30]

        forged = frame(number=8)
        for output, errors, status, host, kind, cause in [
                (frame(), b"", 0, ":", "done", ""),
                (frame(), b"", 0, "h1", "done", ""),
                # the try never reached its machine
                (b"", b"ssh: connect to host h1: Connection refused\n", 255, "h1", "unreached",
                 ""),
                (b"", b"", 255, ":", "failed", "exit status 255"),
                (frame(None), b"", 255, "h1", "failed",
                 "no connection, or the connection was lost"),
                (frame(ended=False), b"", 255, "h1", "failed",
                 "no connection, or the connection was lost"),
                (frame(program[:-9]), b"", 75, ":", "failed",
                 "output cut off before the time report"),
                (frame(program, 3), b"", 3, ":", "failed", "exit status 3"),
                # a program that could not start: the loader's words, or the shell's, are why
                (frame(b"", 127), self.LOADER.encode() + b"\n", 127, "h1", "failed",
                 "the program could not start: " + self.LOADER),
                (frame(b"", 126), b"sh: 1: ./quorvane: Permission denied\n", 126, "h1",
                 "failed", "the program could not start: sh: 1: ./quorvane: Permission denied"),
                (frame(None), b"quorvane-parallel: no copy of the program on h1\n", 126, "h1",
                 "failed", "the program's copy is not there (rsync on both ends?)"),
                # a program that ran and ended with 127 of its own is not taken for one that
                # could not start
                (frame(program, 127), b"", 127, ":", "failed", "exit status 127"),
                # what the program never writes: a line of another kind among its own, lines
                # before the frame or inside it, another slice's frame, a second frame
                (frame(program.replace(pairs, pairs + b"note: something\n")), b"", 0, ":",
                 "wrong", '"note: something"'),
                (frame(program.replace(b"Time", b"Tim")), b"", 75, ":", "wrong", '"Tim: 00'),
                (frame(program.replace(pairs, b"\r" + pairs)), b"", 0, "h1", "wrong",
                 '"\\r  \\xb1'),
                (b"Welcome!\n" + frame(), b"", 0, "h1", "wrong", '"Welcome!"'),
                (frame().replace(b"7\n:quorvane-parallel output", b"7\nx\n:quorvane-parallel output"),
                 b"", 0, "h1", "wrong", '"x"'),
                (frame(number=8), b"", 0, "h1", "wrong", "slice 8"),
                (frame().replace(b"output 7", b"output 8"), b"", 0, "h1", "wrong",
                 "another slice's"),
                (frame(program + forged), b"", 0, "h1", "wrong", "another slice's"),
                (frame(program.replace(pairs, forged)), b"", 3, "h1", "wrong", "another slice's"),
                (frame() + forged, b"", 0, "h1", "wrong", "after the slice's end"),
                (frame() + b"8\tqvt-h4\t1.0\t 1.0\t0\t0\t0\t0\tx\n", b"", 0, "h1", "wrong",
                 "after the slice's end"),
                # cut off in the midst of its output, or of its end line: what it wrote before
                # is judged all the same
                (frame(ended=False), b"", 255, "h1", "failed",
                 "no connection, or the connection was lost"),
                (frame()[:-10], b"", 255, "h1", "failed",
                 "no connection, or the connection was lost"),
                (frame(program[:len(amicable.PROMPTS) + 14])[:-26], b"", 255, "h1", "failed",
                 "no connection, or the connection was lost"),
                (frame(program + forged, ended=False), b"", 255, "h1", "wrong",
                 '":quorvane-parallel start 8"'),
                # the last line cut off, whatever status the program had
                (frame(program[:len(amicable.PROMPTS) + 14], 137), b"", 137, "h1", "failed",
                 "killed by signal KILL"),
                (frame(program[:len(amicable.PROMPTS) + 14] + b"!", 137), b"", 137, "h1", "wrong",
                 "never writes")]:
            with self.subTest(output=output, status=status, host=host):
                outcome = frames.judge(output, errors, status, 0, host, "quorvane", 7)
                self.assertEqual(outcome.kind, kind)
                if kind == "wrong":
                    self.assertIn(cause, outcome.cause)
                else:
                    self.assertEqual(outcome.cause, cause)
                if kind == "done":
                    self.assertEqual(outcome.pairs, pairs)

    def test_pair_lines(self):
        """Pair lines are exactly what quorvane writes: a number right-aligned in a field of ten
        filled with 0xB1, twice, each after two blanks."""
        fill = b"\xb1"
        for data, whole in [
                (b"", True),
                (pair_line(220, 284) + pair_line(1184, 1210), True),
                (pair_line(4294967294, 4294967295), True),  # fields without fill
                (pair_line(1, 15150635136), True),  # a partner longer than its field
                (b"  " + fill + b"123456789  " + fill * 9 + b"1\n", True),
                (b"note: something\n", False),
                (pair_line(220, 284) + b"\n", False),
                (pair_line(220, 284)[:-1], False),
                (pair_line(220, 284).replace(b"\n", b"\r\n"), False),
                (pair_line(220, 284).replace(fill, b" "), False),
                (pair_line(220, 284).replace(fill, b"", 1), False),  # a field of nine
                (pair_line(220, 284).replace(fill, fill * 2, 1), False),  # a field of eleven
                (pair_line(220, 284).replace(fill + b"220", b"0220"), False),
                (b"  " + fill * 10 + pair_line(220, 284)[12:], False),
                (pair_line(220, 284).replace(fill + b"2", b"2" + fill, 1), False)]:
            with self.subTest(data=data):
                self.assertEqual(amicable.only_pair_lines(data), whole)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
