"""Tests of the watching of other machines: POSIX cksum as the cksum command computes it, when a
machine is taken out, lost and back (a clock and GNU parallels of the test's own), machines set
aside, host groups as GNU parallel reads them, and the real thing through GNU parallel and an
ssh stand-in: answers, silences and refusals named, copies sent and checked, the working
folders of drivers gone removed, and the driver's own removed at the end.

Run as a program (python3 tests/driver_machines_test.py); the driver's modules come from tools/.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from quorvane_parallel import copies, gnu_parallel, links, logins, rules, side_jobs  # noqa: E402
from quorvane_parallel.constants import HERE  # noqa: E402
from quorvane_parallel.machine_file import MachineFile  # noqa: E402

PARALLEL = shutil.which("parallel")


class PosixCksum(unittest.TestCase):
    """posix_cksum gives what the cksum command gives, over lengths that take one to three bytes
    to write and files read in more than one chunk."""

    def test_as_the_command(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "data")
            for data in [b"", b"a", b"abc", b"\0" * 255, b"\xff" * 256, os.urandom(65537),
                         os.urandom(3 * (1 << 20) + 5)]:
                with self.subTest(size=len(data)):
                    Path(path).write_bytes(data)
                    told = subprocess.run(["cksum", path], capture_output=True,
                                          check=True).stdout.split()
                    self.assertEqual(copies.posix_cksum(path), (int(told[0]), int(told[1])))


class FakeJob:
    """Stands in for side_jobs.Job: a GNU parallel of the driver's own that the test answers for;
    a copy checks, with the cksum COPY_CKSUM, unless the test says otherwise."""

    started = []  # every one, in order
    copy_cksum = None
    copy_fails = False

    def __init__(self, parallel, machines_, command, timeout, options, env, locks, now):
        self.order = list(machines_)
        self.command = command
        self.options = options
        self.started_at = now
        self.queued = []
        self.ended_all = False
        self.lines, self.words, self.ended, self.messages = [], "", None, []
        self.started = now
        FakeJob.started.append(self)
        if "--basefile" in options:
            machine = self.order[0]
            if FakeJob.copy_fails:
                self.queued.append(("words", machine, "rsync: command not found"))
            else:
                crc, size = FakeJob.copy_cksum
                self.queued += [("line", machine, f"{crc} {size} ./prog"),
                                ("ended", machine, 0, 0)]
            self.ended_all = True

    def events(self):
        events, self.queued = self.queued, []
        return events

    collect = side_jobs.Job.collect
    note = side_jobs.Job.note
    parallel_words = side_jobs.Job.parallel_words

    def over(self, _now):
        return self.ended_all and not self.queued

    def close(self):
        pass


class Clocked(unittest.TestCase):
    """Machines judged by the rules alone: GNU parallel stood in for, a clock of the test's own.
    A stream answers at once and then every five seconds, and so on, as each case says."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        program = Path(self.folder, "prog")
        program.write_bytes(b"#!/bin/sh\n")
        FakeJob.started = []
        FakeJob.copy_cksum = copies.posix_cksum(program)
        FakeJob.copy_fails = False
        patches = [mock.patch.object(links, "Job", FakeJob), mock.patch.object(copies, "Job", FakeJob),
                   mock.patch.object(links, "end_jobs", self.ended_jobs),
                   mock.patch.object(links, "end_all", lambda jobs: None),
                   mock.patch.object(copies, "end_all", lambda jobs: None)]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)
        self.addCleanup(shutil.rmtree, self.folder)
        self.ends = []
        self.said = []
        self.now = 0.0

    def ended_jobs(self, jobs):
        self.ends += jobs

    def make(self, *names):
        """The watching of the machines NAMES, with the rules that judge them (its machines)."""
        known = rules.Machines(logins.read_machines(list(names), [], None), 4)
        return links.Watch(known, "parallel", {}, MachineFile(Path(self.folder, "sshlogins")),
                           lambda text: self.said.append((self.now, text)),
                           copies.Copies(known, "parallel", {}, f"{self.folder}/./prog", "w"))

    def streams(self, machine):
        """The streams started for MACHINE, as FakeJobs."""
        return [j for j in FakeJob.started if machine in j.order and "--basefile" not in j.options]

    def run_clock(self, watched, behaviour, until, start=0.0):
        """Ticks WATCHED every half second from START to UNTIL; BEHAVIOUR(machine, job, age) gives
        the events a stream JOB of a machine sends at AGE seconds after it started."""
        self.now = start
        lost = []
        while self.now <= until:
            for job in FakeJob.started:
                if "--basefile" in job.options:
                    continue
                for machine in job.order:
                    job.queued += behaviour(machine, job, self.now - job.started_at)
            watched.tick(self.now)
            lost += [(self.now, m.login) for m in watched.machines.take_lost()]
            self.now += 0.5
        return lost

    @staticmethod
    def answers_until(last):
        """A machine whose stream answers (four cores) and beats every five seconds until LAST."""
        def behaviour(machine, job, age):
            events = []
            if age == 0.5 and job.started_at + age <= last:
                events.append(("line", machine, "4"))
            elif age > 0.5 and (age - 0.5) % 5 == 0 and job.started_at + age <= last:
                events.append(("line", machine, "."))
            return events
        return behaviour

    def test_loss_rule(self):
        """A machine is out of the file at its first failed probe, lost (once) at the first that
        comes ten seconds or more after it, and back at its next answer; one that never
        answered is named but never given as lost."""
        refused = "ssh: connect to host a port 22: Connection refused"

        def refusing(machine, job, age):
            return [("words", machine, refused), ("ended", machine, 255, 0)] if age == 0.5 else []

        def silent(machine, job, age):
            return []

        def back_at(when):
            def behaviour(machine, job, age):
                if job.started_at < when:
                    return self.answers_until(9.0)(machine, job, age)
                return self.answers_until(1000)(machine, job, age)
            return behaviour

        for name, behaviour, until, said, lost in [
                # Its last line at 5.5, the next due by 18.5: out at 19.0 (the first tick after);
                # asked again at 24.0, no answer within 8 s: lost at 32.5.
                ("silent after answering", self.answers_until(9.0), 40,
                 [(19.0, "a does not answer: no answer for 14 s"),
                  (32.5, "a is lost: no answer for 27 s")], [(32.5, "a")]),
                ("silent from the start", silent, 30,
                 [(8.5, "a does not answer: no answer within 8 s")], []),
                # Judged the tick after its end, when its last words are in.
                ("refused every time", refusing, 30, [(1.0, f"a does not answer: {refused}")], []),
                # Once lost, asked every 15 s: again at 47.5.
                ("lost and back", back_at(35.0), 60,
                 [(19.0, "a does not answer: no answer for 14 s"),
                  (32.5, "a is lost: no answer for 27 s"), (48.0, "a answers again")],
                 [(32.5, "a")])]:
            with self.subTest(name):
                self.setUp()
                watched = self.make("1/a")
                machine = watched.machines.machines[0]
                self.assertEqual(watched.machines.usable(), [])  # not before it has answered
                found_lost = self.run_clock(watched, behaviour, until)
                self.assertEqual(self.said, said)
                self.assertEqual(found_lost, lost)
                self.assertEqual(watched.machines.usable(), [machine] if name == "lost and back" else [])
                if name == "lost and back":
                    self.assertIn("@q1/1/a\n", Path(self.folder, "sshlogins").read_text())
                    self.assertFalse(machine.lost)

    def test_a_stop_is_left_out(self):
        """A minute that the driver is stopped (Ctrl+Z) counts neither toward a machine's
        silence nor toward the outage: what the loss rule says at 19.0 and 32.5 comes a minute
        later, and the outage is as long after the stop as before it."""
        watched = self.make("1/a")
        self.run_clock(watched, self.answers_until(9.0), 12.0)
        watched.pause(60.0)
        lost = self.run_clock(watched, self.answers_until(9.0), 100.0, start=72.5)
        self.assertEqual(self.said, [(79.0, "a does not answer: no answer for 14 s"),
                                     (92.5, "a is lost: no answer for 27 s")])
        self.assertEqual(lost, [(92.5, "a")])
        outage = watched.machines.none_since
        self.assertIsNotNone(outage)
        watched.pause(60.0)
        self.assertEqual(watched.machines.none_since, outage + 60.0)

    def test_failures_under_ten_seconds_apart(self):
        """Failed probes nine seconds apart do not make a machine lost, nor do two with an
        answer between them; two ten seconds apart with none between do."""
        ends = {0: 0.5, 1: 3.5, 2: 2.0, 3: 5.5}  # when each stream in turn ends with ssh's 255

        def behaviour(machine, job, age):
            k = self.streams(machine).index(job)
            events = [("line", machine, "4")] if k == 2 and age == 0.5 else []
            if age == ends[k]:
                events.append(("ended", machine, 255, 0))
            return events

        watched = self.make("1/a")
        watched.machines.machines[0].ever_usable = True
        lost = self.run_clock(watched, behaviour, 30)
        # Failed at 1.0 (judged the tick after its end) and at 10.0 (asked at 6.0), answered
        # at 15.5, failed at 17.5 and at 28.5 (asked at 22.5).
        failed = "a does not answer: the probe ended with status 255"
        self.assertEqual(self.said, [(1.0, failed), (15.5, "a answers again"), (17.5, failed),
                                     (28.5, "a is lost: no answer for 13 s")])
        self.assertEqual(lost, [(28.5, "a")])

    def test_a_stream_that_runs_its_course_is_followed_by_the_next(self):
        def behaviour(machine, job, age):
            events = self.answers_until(1000)(machine, job, age)
            if age == 60.5:
                events.append(("ended", machine, 0, 0))
            return events

        watched = self.make("a")
        self.run_clock(watched, behaviour, 70)
        self.assertEqual(self.said, [])
        self.assertEqual([j.started_at for j in self.streams(watched.machines.machines[0])], [0.0, 61.0])
        self.assertEqual(watched.machines.machines[0].count, 4)  # from its first line
        self.assertEqual(Path(self.folder, "sshlogins").read_text(), "@q1/4/a\n")

    def test_a_silent_stream_is_ended(self):
        watched = self.make("1/a", "1/b")
        self.run_clock(watched, lambda m, job, age: [], 9)
        self.assertEqual(sorted(seq for _, seq in self.ends), [1, 2])

    def test_outage(self):
        """No machine has answered only once every machine has been asked and failed, and then
        since the start."""
        before = time.monotonic(), time.time()
        watched = self.make("1/a", "1/b")
        self.run_clock(watched, lambda m, job, age: [], 7)
        self.assertIsNone(watched.machines.none_since)
        self.run_clock(watched, lambda m, job, age: [], 9, start=7.5)
        self.assertTrue(before[0] <= watched.machines.none_since <= time.monotonic())
        self.assertTrue(before[1] <= watched.machines.none_since_wall <= time.time())

    def test_this_machine_answers_at_once(self):
        watched = self.make("1/:", "1/a")
        self.now = 0.0
        self.assertEqual([m.login for m in watched.machines.usable()], [":"])
        self.assertEqual(Path(self.folder, "sshlogins").read_text(), "@q1/1/:\n")

    def test_set_aside(self):
        """A machine set aside gets no slice again in the run, however it answers, with one line
        that says why."""
        watched = self.make("1/a", "1/b")
        self.run_clock(watched, self.answers_until(1000), 2)
        self.assertEqual([m.login for m in watched.machines.usable()], ["a", "b"])
        a = watched.machines.machines[0]
        watched.machines.set_aside(a, "its program failed 3 tries in a row")
        watched.machines.set_aside(a, "again")
        self.run_clock(watched, self.answers_until(1000), 70, start=2.5)
        self.assertEqual([m.login for m in watched.machines.usable()], ["b"])
        self.assertEqual(Path(self.folder, "sshlogins").read_text(), "@q2/1/b\n")
        self.assertEqual([text for _, text in self.said],
                         ["a is set aside: its program failed 3 tries in a row"])
        self.assertFalse(watched.machines.all_set_aside())
        watched.machines.set_aside(watched.machines.machines[1], "why")
        self.assertTrue(watched.machines.all_set_aside())

    def test_copy_that_does_not_check(self):
        FakeJob.copy_cksum = (1, 2)
        watched = self.make("1/a")
        here = copies.posix_cksum(Path(self.folder, "prog"))
        self.run_clock(watched, self.answers_until(1000), 5)
        self.assertEqual(watched.machines.usable(), [])
        self.assertEqual([text for _, text in self.said],
                         ["a is set aside: its copy of the program does not check: cksum 1 2 "
                          f"there, {here[0]} {here[1]} here"])

    def test_copy_that_fails(self):
        FakeJob.copy_fails = True
        watched = self.make("1/a")
        self.run_clock(watched, self.answers_until(1000), 40)
        copies = [j.started_at for j in FakeJob.started if "--basefile" in j.options]
        self.assertEqual(copies, [0.5, 11.0, 21.5])
        self.assertEqual([text for _, text in self.said],
                         ["a is set aside: the program could not be copied there, 3 times: "
                          "rsync: command not found"])


class HostGroups(unittest.TestCase):
    """Each machine's line names its own host group after the user's, which GNU parallel gives a
    job there in PARALLEL_HOSTGROUPS, and which an input line names to steer a job there."""

    def test_groups_as_gnu_parallel_reads_them(self):
        self.assertIsNotNone(PARALLEL, "GNU parallel is needed (Debian package: parallel)")
        with tempfile.TemporaryDirectory() as folder:
            fake = os.path.join(folder, "ssh")
            with open(fake, "w") as file:
                # A login sets SHELL, which GNU parallel's remote wrapper runs the job with.
                file.write("#!/bin/sh\nhost=$1\nshift\n[ \"$1\" = -- ] && shift\n"
                           "export SHELL=/bin/sh\n"
                           "exec sh -c \"$*\" | sed \"s/^/$host /\"\n")
            os.chmod(fake, stat.S_IRWXU)
            env = dict(os.environ, PARALLEL_SSH=fake, PARALLEL_HOME=folder)
            # q1 is a login: the driver's groups take another name.
            found = logins.read_machines(["@g1+g2/2/a,1/q1,@g3/c"], [], 1)
            self.assertEqual([m.group for m in found], ["qq1", "qq2", "qq3"])
            known = rules.Machines(found, 1)
            watched = links.Watch(known, PARALLEL, env, MachineFile(Path(folder, "sshlogins")),
                                  lambda text: None)
            for machine in found:
                machine.answering, machine.copy = True, "checked"
            known.dirty = True
            watched.write_file(0.0)
            self.assertEqual(Path(folder, "sshlogins").read_text(),
                             "@g1+g2+qq1/2/a\n@qq2/1/q1\n@g3+qq3/1/c\n")
            ran = subprocess.run(
                [PARALLEL, "--plain", "--will-cite", "--hostgroups", "--sshloginfile",
                 os.path.join(folder, "sshlogins"), "echo {} $PARALLEL_HOSTGROUPS", ":::",
                 "x@qq2", "y@qq3", "z@qq1", "w@qq3"],
                env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            seen = {}
            for line in ran.stdout.decode().splitlines():
                host, arg, groups = line.split()
                seen[arg] = (host, known.by_group(logins.machine_key(known.by_group, groups)).login)
            self.assertEqual(seen, {"x": ("q1", "q1"), "y": ("c", "c"), "z": ("a", "a"),
                                    "w": ("c", "c")})
            self.assertIs(known.by_group("qq2"), found[1])
            # Groups that name no machine's own are no machine of the run's.
            self.assertEqual(logins.machine_key(known.by_group, "g1+g2"), HERE)


FAKE_SSH = """#!/bin/sh
# ssh's options dropped, then the host; refuse* refuses, silent* never answers, others run the
# command with sh in $FAKE_HOME; each call leaves its host and process id in $FAKE_PIDS.
while [ $# -gt 0 ]; do
  case $1 in
    -[bcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1
shift
[ "$1" = -- ] && shift
echo "$host $$" >>"$FAKE_PIDS"
case $host in
  refuse*) echo "ssh: connect to host $host port 22: Connection refused" >&2; exit 255 ;;
  silent*) exec sleep 1000 ;;
esac
cd "$FAKE_HOME" || exit 255
export SHELL=/bin/sh   # as a login sets it
exec sh -c "$*"
"""


class ThroughGnuParallel(unittest.TestCase):
    """The real thing over an ssh stand-in whose machines share a home: those that answer get
    the copy, checked, and are usable; one refused and one silent are named, with ssh's words,
    within fifteen seconds; the working folders of this host's drivers that are gone are removed
    there and no other; the end removes the working folder and every process it started."""

    def test_machines_through_gnu_parallel(self):
        self.assertIsNotNone(PARALLEL, "GNU parallel is needed (Debian package: parallel)")
        folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder)
        home, pids = folder / "home", folder / "pids"
        home.mkdir()
        fake = folder / "ssh"
        fake.write_text(FAKE_SSH)
        fake.chmod(stat.S_IRWXU)
        program = folder / "prog"
        program.write_bytes(b"#!/bin/sh\necho a program\n" + os.urandom(5000))
        program.chmod(0o755)
        node = copies.node_name()
        gone = subprocess.Popen(["true"])
        gone.wait()
        left = {f"{node}-{gone.pid}": True, f"{node}-{gone.pid}-3": True,
                f"{node}-{os.getpid()}-2": True, f"{node}-{os.getppid()}": False,
                f"{node}x-{gone.pid}": False, "other-1": False}
        for name in left:
            (home / copies.COPIES / name).mkdir(parents=True)
        env = gnu_parallel.environment(
            dict(os.environ, PARALLEL_SSH=str(fake), FAKE_HOME=str(home), FAKE_PIDS=str(pids)),
            folder / "parallel-home", str(program))
        said = []
        start = time.monotonic()
        known = rules.Machines(logins.read_machines(["2/h1,1/h2,1/refuse3,silent4"], [], None), 2)
        copied = copies.Copies(known, PARALLEL, env, f"{folder}/./prog", copies.working_folder())
        watched = links.Watch(known, PARALLEL, env, MachineFile(folder / "sshlogins"),
                              lambda text: said.append((time.monotonic() - start, text)), copied)
        self.addCleanup(watched.close)
        workdir = home / copies.working_folder()
        while time.monotonic() - start < 60:
            watched.tick(time.monotonic())
            if len(said) == 2 and len(known.usable()) == 2 and not copied.removals:
                break
            time.sleep(0.1)
        self.assertEqual([m.login for m in known.usable()], ["h1", "h2"])
        self.assertEqual(sorted(text for _, text in said),
                         ["refuse3 does not answer: ssh: connect to host refuse3 port 22: "
                          "Connection refused",
                          f"silent4 does not answer: no answer within {rules.PROBE_TIMEOUT:g} s"])
        self.assertLess(max(t for t, _ in said), 15)
        self.assertEqual((workdir / "prog").read_bytes(), program.read_bytes())
        self.assertEqual(sorted(p.name for p in (home / copies.COPIES).iterdir()),
                         sorted([workdir.name] + [n for n, stale in left.items() if not stale]))
        self.assertEqual(Path(folder, "sshlogins").read_text(), "@q1/2/h1\n@q2/1/h2\n")
        started = [line.split() for line in pids.read_text().splitlines()]
        # The silent machine's first stream was ended when it was given up.
        first_silent = next(int(pid) for host, pid in started if host == "silent4")
        for _ in range(50):
            if not running(first_silent):
                break
            time.sleep(0.1)
        self.assertFalse(running(first_silent))
        watched.close()
        self.assertFalse(workdir.exists())
        for host, pid in [line.split() for line in pids.read_text().splitlines()]:
            self.assertFalse(running(int(pid)), host)


def running(pid):
    """Whether process PID runs (and is not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
