"""quorvane-parallel with its standard streams closed, held by a reader that stops reading, and
set non-blocking by another program: one case a test, as a table.

    python3 tests/driver_streams_test.py DRIVER PROGRAM

DRIVER is the build's driver (or its pypy3 launcher), PROGRAM the build's quorvane. The searches
run through a program of the test's own beside a link to the driver, which sleeps a moment
before it runs PROGRAM, so that a run lasts long enough to be watched while it is blocked.
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from expected_output import TIME_REPORT  # noqa: E402

DRIVER, PROGRAM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
FIRST, END = 1, 2000000
STOP_LINE = re.compile(rb"quorvane-parallel: stopped with [0-9]+ of [0-9]+ slices done, ")
F_SETPIPE_SZ = 1031  # Linux's fcntl for a pipe's size
PIPE_SIZE = 4096


def single_run():
    """What one run of PROGRAM over [FIRST, END] writes after its prompts, its time report
    left out."""
    out = subprocess.run([PROGRAM], input=b"%d %d\n" % (FIRST, END), capture_output=True,
                         check=True).stdout
    after = out[out.index(b"    end: ") + len(b"    end: "):]
    return TIME_REPORT.sub(b"", after)


def full_pipe():
    """A pipe of one page, its write end held open by the test and filled, as a reader that
    stops reading leaves it: (read end, write end)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_SIZE)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"F" * PIPE_SIZE)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def read_all(fd):
    """Everything FD carries until its writers have all closed it."""
    chunks = []
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class Streams(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.expected = single_run()
        cls.assertTrue(cls, cls.expected.count(b"\n") > 50, "the single run found too few pairs")

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        os.symlink(os.path.realpath(DRIVER), os.path.join(self.bin, "quorvane-parallel"))
        with open(os.path.join(self.bin, "quorvane"), "w") as fake:
            fake.write(f"#!/bin/sh\nsleep \"${{FAKE_SLEEP:-0}}\"\nexec {PROGRAM}\n")
        os.chmod(os.path.join(self.bin, "quorvane"), 0o755)
        self.driver = os.path.join(self.bin, "quorvane-parallel")
        self.run_dir = os.path.join(self.work, "run")
        self.env = dict(os.environ, QUORVANE_PARALLEL_SLICE_SECONDS="0.03", FAKE_SLEEP="0")
        self.null = os.open(os.devnull, os.O_RDONLY)
        self.addCleanup(os.close, self.null)

    def start(self, stdin, stdout, stderr, sleep="0", *extra):
        """Starts the driver over [FIRST, END] with a run folder and 3 jobs, in a session of its
        own, its streams as given (None: closed), its searches sleeping SLEEP seconds first."""
        env = dict(self.env, FAKE_SLEEP=sleep)
        fds = {0: stdin, 1: stdout, 2: stderr}

        def arrange():
            # Each descriptor is moved out of the way first, then put in place or closed.
            moved = {fd: os.dup(source) for fd, source in fds.items() if source is not None}
            for fd in fds:
                if fd in moved:
                    os.dup2(moved[fd], fd)
                else:
                    os.close(fd)
            os.setsid()
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(number, signal.SIG_DFL)

        process = subprocess.Popen([self.driver, "--run-dir", self.run_dir, *extra,
                                    str(FIRST), str(END), "3"], env=env,
                                   preexec_fn=arrange, close_fds=False)
        self.addCleanup(self.end, process)
        return process

    def end(self, process):
        """Ends PROCESS's session, if it still runs, and waits for it."""
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass
            process.wait()

    def file(self, name):
        """A file of the test's folder, open for the driver to write and the test to read."""
        opened = open(os.path.join(self.work, name), "w+b")
        self.addCleanup(opened.close)
        return opened

    def expect_whole(self, output, what):
        """OUTPUT is one run's after its prompts, the time report aside."""
        self.assertTrue(TIME_REPORT.search(output), f"{what}: no time report: {output[-200:]!r}")
        self.assertEqual(TIME_REPORT.sub(b"", output), self.expected, what)

    def status(self):
        """The number of slices done as --status tells it."""
        told = subprocess.run([DRIVER, "--status", self.run_dir], capture_output=True,
                              stdin=subprocess.DEVNULL).stdout
        found = re.match(rb"\[[0-9]+, [0-9]+\]: ([0-9]+) of ", told)
        return int(found.group(1)) if found else -1

    def watch_blocked(self, process, seconds):
        """Watches the run of PROCESS for SECONDS while its output is held: the time is saved
        all along (every five seconds) and slices get done."""
        time_file = os.path.join(self.run_dir, "time")
        deadline = time.monotonic() + 60
        while not os.path.exists(time_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        saves, last = 0, os.stat(time_file).st_mtime_ns
        done_before = self.status()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertIsNone(process.poll(), "the driver ended while its output was held")
            mtime = os.stat(time_file).st_mtime_ns
            if mtime != last:
                saves, last = saves + 1, mtime
            time.sleep(0.1)
        self.assertGreaterEqual(saves, seconds // 5 - 1, "the time was not saved while blocked")
        self.assertGreater(self.status(), done_before, "no slice was done while blocked")

    def expect_prompt_stop(self, process, what):
        """SIGTERM ends PROCESS within five seconds, by that signal."""
        process.send_signal(signal.SIGTERM)
        began = time.monotonic()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            self.fail(f"{what}: SIGTERM not obeyed within 10 s")
        self.assertLess(time.monotonic() - began, 5.0, f"{what}: SIGTERM took too long")
        self.assertEqual(process.returncode, -signal.SIGTERM, what)

    def resume(self, what):
        """The stopped run goes on to the whole result."""
        done = subprocess.run([self.driver, "--run-dir", self.run_dir], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(done.returncode, 0, f"{what}: resumed: {done.stderr!r}")
        self.expect_whole(done.stdout, f"{what}: resumed")

    def test_cases(self):
        for case in (self.standard_output_closed, self.standard_error_closed,
                     self.standard_input_closed, self.reader_that_stops_then_reads,
                     self.reader_that_stops_and_a_stop, self.both_to_a_reader_that_stops,
                     self.non_blocking_streams_left_so):
            with self.subTest(case=case.__name__):
                shutil.rmtree(self.run_dir, ignore_errors=True)
                case()

    def standard_output_closed(self):
        """>&-: refused at the start, before any slice runs (no run folder is made)."""
        err = self.file("err")
        process = self.start(self.null, None, err.fileno())
        self.assertEqual(process.wait(60), 1)
        err.seek(0)
        self.assertEqual(err.read(), b"quorvane-parallel: standard output is closed: give it a "
                         b"file or a pipe (> FILE)\n")
        self.assertFalse(os.path.exists(self.run_dir), "a run folder was made")

    def standard_error_closed(self):
        """2>&-: the run is exact, with status 0."""
        out = self.file("out")
        process = self.start(self.null, out.fileno(), None)
        self.assertEqual(process.wait(120), 0)
        out.seek(0)
        self.expect_whole(out.read(), "2>&-")

    def standard_input_closed(self):
        """<&-: the run is exact, with status 0 and nothing on standard error."""
        out, err = self.file("out"), self.file("err")
        process = self.start(None, out.fileno(), err.fileno())
        self.assertEqual(process.wait(120), 0)
        out.seek(0)
        err.seek(0)
        self.assertEqual(err.read(), b"")
        self.expect_whole(out.read(), "<&-")

    def reader_that_stops_then_reads(self):
        """A reader that stops reading holds nothing but the output: the run goes on, and once
        the reader reads again the output is whole."""
        read_end, write_end = full_pipe()
        err = self.file("err")
        process = self.start(self.null, write_end, err.fileno(), "0.1")
        os.close(write_end)
        self.watch_blocked(process, 12)
        data = read_all(read_end)
        os.close(read_end)
        self.assertEqual(process.wait(120), 0)
        self.expect_whole(data.lstrip(b"F"), "a reader that stops, then reads")

    def reader_that_stops_and_a_stop(self):
        """SIGTERM stops a run whose reader has stopped reading within five seconds, the stop
        line on standard error and the folder resumable."""
        read_end, write_end = full_pipe()
        err = self.file("err")
        process = self.start(self.null, write_end, err.fileno(), "0.1")
        os.close(write_end)
        self.watch_blocked(process, 6)
        self.expect_prompt_stop(process, "a stalled reader")
        err.seek(0)
        self.assertRegex(err.read(), STOP_LINE)
        os.close(read_end)
        self.resume("a stalled reader")

    def both_to_a_reader_that_stops(self):
        """2>&1 into a reader that stops reading: the stop line cannot be written, and the stop
        is not held by it."""
        read_end, write_end = full_pipe()
        process = self.start(self.null, write_end, write_end, "0.1")
        os.close(write_end)
        self.watch_blocked(process, 6)
        self.expect_prompt_stop(process, "2>&1 into a stalled reader")
        os.close(read_end)
        self.resume("2>&1 into a stalled reader")

    def non_blocking_streams_left_so(self):
        """Descriptors that another program set non-blocking (which a terminal's may be) are
        written all the same, and their flags are left as found. Flags belong to the open file,
        which the test shares with the driver through its own ends. The output pipe starts full,
        so that the driver's first writes meet a pipe that takes nothing."""
        read_end, write_end = full_pipe()
        in_read, in_write = os.pipe()
        for fd in (write_end, in_read):
            os.set_blocking(fd, False)
        flags = [fcntl.fcntl(fd, fcntl.F_GETFL) for fd in (in_read, write_end)]
        process = self.start(in_read, write_end, write_end, "0.1")
        os.set_blocking(read_end, False)
        data = bytearray()
        time.sleep(1)  # the driver's first lines wait on the full pipe
        # Read slowly, 512 bytes at a time in a pipe of one page, so that the driver meets a full
        # pipe again and again, until it has ended and the pipe is empty.
        while True:
            try:
                chunk = os.read(read_end, 512)
            except BlockingIOError:
                chunk = None
            if chunk:
                data += chunk
            elif process.poll() is not None:
                break
            time.sleep(0.02)
        self.assertEqual(process.returncode, 0, bytes(data[-300:]))
        self.assertEqual([fcntl.fcntl(fd, fcntl.F_GETFL) for fd in (in_read, write_end)], flags)
        for fd in (read_end, write_end, in_read, in_write):
            os.close(fd)
        self.expect_whole(bytes(data).lstrip(b"F"), "non-blocking descriptors")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
