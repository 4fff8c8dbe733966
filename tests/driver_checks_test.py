"""The driver's checks of other machines' results, end to end, over machines reached through an
ssh stand-in that runs every command here: one of them, bad2, drops the first pair line of
every search it runs.

    python3 tests/driver_checks_test.py DRIVER PROGRAM

DRIVER is the build's quorvane-parallel (run with the Python that runs this file's caller),
PROGRAM the build's quorvane, whose own run over the interval is the result expected.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from quorvane_parallel import run_folder  # noqa: E402

DRIVER, PROGRAM = sys.argv[1], sys.argv[2]
FIRST, END = 1, 3000000

# The stand-in: ssh's options dropped, then the host, then the command, run with sh in a session
# of its own as sshd runs it, in the host's home $FAKE_HOME/HOST. On hosts named bad*, what a
# search writes goes through a filter that drops its first pair line; rsync's bytes never do.
FAKE_SSH = r"""#!/bin/sh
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
mkdir -p "$FAKE_HOME/$host" && cd "$FAKE_HOME/$host" || exit 255
export SHELL=/bin/sh
case $host:$* in
  bad*:*rsync*|[!b]*) exec setsid -w sh -c "$*" ;;
esac
setsid -w sh -c "$*" | "$FAKE_PYTHON" -u -c '
import re, sys
dropped = False
for line in sys.stdin.buffer:
    if not dropped and re.fullmatch(rb"  \xb1*[1-9][0-9]*  \xb1*[1-9][0-9]*\n", line):
        dropped = True
        continue
    sys.stdout.buffer.write(line)
'
"""


def expected_pairs():
    """The pair lines of one run of the program over [FIRST, END]."""
    out = subprocess.run([PROGRAM], input=b"%d %d\n" % (FIRST, END), check=True,
                         capture_output=True).stdout
    return out[out.index(b"    end: \n") + 10:out.index(b"\nTime: ")]


class Checks(unittest.TestCase):
    """A machine that drops pairs is caught by the slices run twice and its work redone; the
    lines it had written are said to be wrong, and the run folder gives the corrected whole."""

    @classmethod
    def setUpClass(cls):
        cls.pairs = expected_pairs()
        assert cls.pairs.count(b"\n") > 50, "too few pairs in the interval to see one dropped"

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.folder)
        (self.folder / "home").mkdir()
        ssh = self.folder / "ssh"
        ssh.write_text(FAKE_SSH)
        ssh.chmod(0o755)
        self.env = dict(os.environ, PARALLEL_SSH=str(ssh), FAKE_HOME=str(self.folder / "home"),
                        FAKE_PYTHON=sys.executable, QUORVANE_PARALLEL_SLICE_SECONDS="1")

    def driver(self, *args, stop_after=None):
        """Runs the driver with ARGS in a session of its own, within 240 s; with STOP_AFTER,
        sends it SIGTERM once its run folder (the argument after --run-dir) has that many
        slices done. Returns its status, standard output and standard error."""
        out, err = self.folder / "out", self.folder / "err"
        with open(out, "wb") as out_file, open(err, "wb") as err_file:
            process = subprocess.Popen([DRIVER, *args], stdin=subprocess.DEVNULL,
                                       stdout=out_file, stderr=err_file, env=self.env,
                                       start_new_session=True)
            try:
                if stop_after is not None:
                    run_dir = args[args.index("--run-dir") + 1]
                    self.wait_for(run_dir, stop_after, process)
                    process.send_signal(signal.SIGTERM)
                status = process.wait(240)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        return status, out.read_bytes(), err.read_text(errors="replace")

    def wait_for(self, run_dir, count, process):
        """Waits until the run folder RUN_DIR has COUNT slices done, within 120 s."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            status = subprocess.run([DRIVER, "--status", run_dir], capture_output=True,
                                    env=self.env).stdout.decode()
            found = re.match(r"\[\d+, \d+\]: (\d+) of", status)
            if found and int(found.group(1)) >= count:
                return
            time.sleep(0.1)
        self.fail(f"{run_dir}: fewer than {count} slices done in time")

    def pair_lines(self, out):
        """The pair lines of the driver's output OUT, without its empty first line and its time
        report."""
        self.assertTrue(out.startswith(b"\n"), out[:100])
        at = out.rfind(b"\nTime: ")
        self.assertGreater(at, 0, out[-200:])
        return out[1:at]

    def test_a_share_is_refused_on_this_machine_alone(self):
        for machines in ([], ["-S", ":"], ["-S", "2/:,1/:"]):
            with self.subTest(machines=machines):
                status, out, err = self.driver(*machines, "--check", "0.5", "1", "1000")
                self.assertEqual((status, out), (2, b""))
                self.assertIn("--check needs two machines or more", err)

    def test_every_slice_twice(self):
        run_dir = str(self.folder / "run")
        status, out, err = self.driver("-S", "1/h1,1/bad2", "--check", "1", "--run-dir", run_dir,
                                       str(FIRST), str(END))
        self.assertEqual(status, 0, err)
        self.assertEqual(self.pair_lines(out), self.pairs)
        self.assertRegex(err, r"bad2 is set aside: its result for slice \d+ of \d+ \[\d+, \d+\] "
                         r"differs from that of h1 and this machine")
        count = int(re.search(r"(\d+) of (\d+) slices checked twice", err).group(2))
        self.assertIn(f"{count} of {count} slices checked twice: on ", err)
        status_line = subprocess.run([DRIVER, "--status", run_dir], capture_output=True,
                                     env=self.env).stdout.decode()
        self.assertIn(f"{count} checked twice", status_line)

    def test_nothing_of_a_machine_found_wrong_is_kept(self):
        """bad2 takes most of the slices and a share of them is checked: once it is found wrong,
        none of its unchecked results counts, so the result is exact, or the lines written are
        said to be wrong and the run folder gives the exact whole. (Its results after it is set
        aside, while GNU parallel has not read the file of machines again, are seldom met here;
        the host tests meet them now and then.)"""
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run_dir = str(self.folder / f"run{attempt}")
                status, out, err = self.driver("-S", "1/h1,4/bad2", "--check", "0.4",
                                               "--run-dir", run_dir, str(FIRST), str(END))
                self.assertIn(status, (0, 1), err)
                if status == 1:
                    self.assertIn("include wrong results from bad2", err)
                    status, out, err = self.driver("--run-dir", run_dir)
                    self.assertEqual(status, 0, err)
                self.assertEqual(self.pair_lines(out), self.pairs, err)

    def test_a_stuck_try_of_a_checked_slice_is_raced(self):
        """A search on stuck1 is stopped (SIGSTOP) while every slice is checked: its slice is
        raced, and the second opinion comes from a machine other than the stuck one (here, this
        machine), so that the run ends, exact."""
        self.env["QUORVANE_PARALLEL_RACE_SECONDS"] = "5"
        home = self.folder / "home" / "stuck1"
        stopped = []

        def stop_one():
            deadline = time.monotonic() + 60
            while not stopped and time.monotonic() < deadline:
                for name in os.listdir("/proc"):
                    try:
                        if name.isdigit() and \
                                os.readlink(f"/proc/{name}/cwd").startswith(str(home)) and \
                                Path(f"/proc/{name}/comm").read_text().strip() == "quorvane":
                            os.kill(int(name), signal.SIGSTOP)
                            stopped.append(int(name))
                            return
                    except OSError:
                        pass
                time.sleep(0.05)

        def kill_stopped():
            for pid in stopped:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

        self.addCleanup(kill_stopped)
        watcher = threading.Thread(target=stop_one)
        watcher.start()
        status, out, err = self.driver("-S", "1/h1,1/stuck1", "--check", "1", str(FIRST),
                                       str(END))
        watcher.join()
        self.assertTrue(stopped, "no search on stuck1 was found to stop")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.pair_lines(out), self.pairs)
        self.assertRegex(err, r"on stuck1 has run for \d+s: raced by a second try")

    def test_wrong_lines_written_are_told_and_mended(self):
        """bad2 alone does three slices without a check, written and journaled; the run goes on
        with every slice checked: bad2 is caught, its three slices run again, and the run ends
        with status 1 and the way to the corrected whole, which the run folder then gives."""
        run_dir = str(self.folder / "run")
        status, _, err = self.driver("-S", "1/bad2", "--run-dir", run_dir, str(FIRST), str(END),
                                     stop_after=3)
        self.assertEqual(status, -signal.SIGTERM, err)
        status, out, err = self.driver("-S", "1/h1,1/bad2", "--check", "1", "--run-dir", run_dir)
        self.assertEqual(status, 1, err)
        self.assertIn("bad2 is set aside", err)
        self.assertRegex(err, r"bad2: \d+ of its slices had no second opinion and run again")
        self.assertIn("quorvane-parallel: the pair lines written above include wrong results "
                      f"from bad2, done again since: quorvane-parallel --run-dir {run_dir} "
                      "writes the corrected whole", err)
        self.assertNotEqual(self.pair_lines(out), self.pairs)
        status, out, err = self.driver("--run-dir", run_dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.pair_lines(out), self.pairs)
        # The record keeps bad2 found wrong, and no result of its own stands.
        state = run_folder.read(Path(run_dir))
        self.assertIn("bad2", state.record["wrong"])
        self.assertEqual([k for k, (by, agreed) in state.who.items()
                          if by == "bad2" and agreed is None], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
