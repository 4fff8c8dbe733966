"""The driver's standard streams: made safe to use at the start, and written without ever
holding up the run.

A reader that stops reading (a pager left unscrolled, a stopped pipeline, a terminal held with
Ctrl+S) blocks a write for as long as it likes. So the pair lines, the status line and the
messages are handed to a writer thread, which does the blocking writes in order; the loop that
runs the slices only queues bytes, and a stop waits for them only a moment. Standard output and
standard error that are one file (2>&1) share one writer, so that what was written to either
keeps its order. The file status flags of the descriptors are never changed: they may be the
shell's own terminal. A descriptor that another program set non-blocking is waited on with poll.
"""

import os
import select
import sys
import threading
import time

DEV_NULL = "/dev/null"


def is_open(fd):
    """Whether the descriptor FD is open."""
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def prepare():
    """Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the
    driver opens later takes one of them, and gives Python's own stream objects to the ones it
    started without; returns the set of those that were closed."""
    closed = {fd for fd in (0, 1, 2) if not is_open(fd)}
    for fd in sorted(closed):
        opened = os.open(DEV_NULL, os.O_RDONLY if fd == 0 else os.O_WRONLY)
        if opened != fd:  # the lower ones are open, so the lowest free one is FD
            os.dup2(opened, fd)
            os.close(opened)
    if sys.stdout is None:
        sys.stdout = open(1, "w", closefd=False)
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)
    return closed


def identity(fd):
    """The device and inode of the file open at FD, which tell two descriptors of one file."""
    info = os.fstat(fd)
    return info.st_dev, info.st_ino


class Writer:
    """A thread that writes queued bytes to their descriptors, in the order they were queued,
    with blocking writes; the first failed write of a descriptor ends its writes."""

    def __init__(self):
        self.lock = threading.Condition()
        self.queue = []  # (fd, bytes) in order
        self.busy = False  # a write is under way
        self.errors = {}  # the OSError of each descriptor whose write failed
        self.thread = None

    def put(self, fd, data):
        """Queues DATA for FD, never waiting."""
        if not data:
            return
        with self.lock:
            if fd in self.errors:
                return
            self.queue.append((fd, bytes(data)))
            if self.thread is None:
                self.thread = threading.Thread(target=self.run, daemon=True)
                self.thread.start()
            self.lock.notify_all()

    def pending(self, fd=None):
        """How many bytes are queued (for FD, or for all) and not yet written."""
        with self.lock:
            return sum(len(d) for f, d in self.queue if fd is None or f == fd)

    def drain(self, timeout):
        """Waits until everything queued is written, or has failed, for at most TIMEOUT seconds
        (None: as long as it takes); returns whether it is."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.lock:
            while self.queue or self.busy:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self.lock.wait(left if left is None else min(left, 1.0))
        return True

    def run(self):
        """Writes what is queued, for as long as the driver runs."""
        while True:
            with self.lock:
                while not self.queue:
                    self.lock.wait()
                fd, data = self.queue.pop(0)
                self.busy = True
            error = write_all(fd, data)
            with self.lock:
                self.busy = False
                if error is not None:
                    self.errors.setdefault(fd, error)
                    self.queue = [(f, d) for f, d in self.queue if f != fd]
                self.lock.notify_all()


def write_all(fd, data):
    """Writes DATA to FD whole, waiting as long as it takes; returns None, or the OSError that
    ended it. A descriptor set non-blocking by another program is waited on with poll."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            poller = select.poll()
            poller.register(fd, select.POLLOUT)
            poller.poll(1000)
        except InterruptedError:
            continue
        except OSError as error:
            return error
    return None


class Stream:
    """One standard stream, written through its writer."""

    def __init__(self, fd, writer):
        self.fd = fd
        self.writer = writer

    def write(self, data):
        """Queues DATA (bytes, or text as UTF-8), never waiting."""
        self.writer.put(self.fd, data.encode() if isinstance(data, str) else data)

    def pending(self):
        """How many bytes queued for this stream are not yet written."""
        return self.writer.pending(self.fd)

    @property
    def error(self):
        """The OSError of a write that failed, or None."""
        with self.writer.lock:
            return self.writer.errors.get(self.fd)

    def isatty(self):
        """Whether the stream is a terminal."""
        return os.isatty(self.fd)


class Streams:
    """Standard output and standard error, each written by a writer thread, one for both where
    they are one file."""

    def __init__(self):
        same = identity(1) == identity(2)
        first = Writer()
        self.out = Stream(1, first)
        self.err = Stream(2, first if same else Writer())

    def drain(self, timeout):
        """Waits at most TIMEOUT seconds (None: as long as it takes) for everything queued to be
        written; returns whether it was."""
        deadline = None if timeout is None else time.monotonic() + timeout
        for writer in {id(s.writer): s.writer for s in (self.out, self.err)}.values():
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not writer.drain(left):
                return False
        return True


_streams = None


def streams():
    """The driver's Streams, made at the first call."""
    global _streams
    if _streams is None:
        _streams = Streams()
    return _streams
