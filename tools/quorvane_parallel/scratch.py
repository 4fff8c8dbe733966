"""The invocation's temporary folder, and the removal of those that drivers now gone left.

The folder holds what GNU parallel reads while it runs (the file of machines, its own home) and,
without --run-dir, the run folder. Its lock is held by the driver and handed to GNU parallel, so
that it is held until the last process of the run has ended, however the driver ended: a folder
whose lock can be taken belongs to no running driver. A SIGKILL leaves the folder behind, and
the next run removes it.
"""

import errno
import fcntl
import os
import shutil
import stat
import tempfile
import time
from pathlib import Path

from .failures import Failure

PREFIX = "quorvane-parallel."
LOCK = "lock"
# A folder younger than this may be one whose driver has not locked it yet.
GRACE_SECONDS = 60


class Scratch:
    """This invocation's temporary folder, locked for as long as it is in use."""

    def __init__(self):
        """Makes the folder in the temporary folder (TMPDIR) and takes its lock; raises Failure
        where it cannot."""
        try:
            self.path = Path(tempfile.mkdtemp(prefix=PREFIX))
            self.lock = os.open(self.path / LOCK, os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            raise Failure(f"cannot make the run's temporary folder in {tempfile.gettempdir()}: "
                          f"{error.strerror}{full_hint(error.errno)}") from None

    def remove(self):
        """Removes the folder and lets go of its lock, once."""
        if self.lock is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            os.close(self.lock)
            self.lock = None


def full_hint(number):
    """For an OSError numbered NUMBER that says a disk is full, what to do; else nothing."""
    if number in (errno.ENOSPC, errno.EDQUOT):
        return f"; the temporary folder {tempfile.gettempdir()} is full: free some room, or " \
               "name another in TMPDIR"
    return ""


def unwritable(path, error):
    """The Failure of a file PATH of the temporary folder that could not be written (ERROR)."""
    return Failure(f"cannot write {path}: {error.strerror}{full_hint(error.errno)}")


def parallel_temporary_folder():
    """The temporary folder of GNU parallel, where it keeps each job's output until the job
    ends: TMPDIR, else /tmp. (Python's own may differ: it passes over one it cannot write.)"""
    return os.environ.get("TMPDIR") or "/tmp"


def temporary_folder_full(messages):
    """Whether GNU parallel's MESSAGES, or the room left, say that its temporary folder is
    full."""
    if "disk full" in messages:
        return True
    try:
        room = os.statvfs(parallel_temporary_folder())
    except OSError:
        return False
    return room.f_bavail * room.f_frsize < 64 * 1024


def remove_stale(now=None):
    """Removes the temporary folders of this user's drivers that have ended: those whose lock
    can be taken, and those without one, older than GRACE_SECONDS."""
    now = time.time() if now is None else now
    base = Path(tempfile.gettempdir())
    try:
        candidates = [p for p in base.iterdir() if p.name.startswith(PREFIX)]
    except OSError:
        return
    for folder in candidates:
        try:
            info = folder.lstat()
            if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
                continue
            lock = folder / LOCK
            try:
                lock_info = lock.lstat()
            except FileNotFoundError:
                if now - info.st_mtime > GRACE_SECONDS:
                    shutil.rmtree(folder, ignore_errors=True)
                continue
            if now - lock_info.st_mtime <= GRACE_SECONDS or not stat.S_ISREG(lock_info.st_mode):
                continue
            handle = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW)
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            finally:
                os.close(handle)
            shutil.rmtree(folder, ignore_errors=True)
        except OSError:
            continue
