"""The run folder: what a run has done, kept so that a stopped run goes on where it stopped.

    record.json  the interval, its slices, the jobs and machines, the checks and the machines
                 found wrong (record.py), written when the run is made and when those change
    journal      an entry appended for each finished slice (journal.py)
    time         the time spent so far and the estimate (time_file.py)
    lock         locked while a driver, or anything it started, uses the folder (record.py)

Files are replaced by writing them aside, syncing and renaming them, and the journal is only
appended to, so that a crash at any moment leaves a folder that can be read: a torn last entry
is ignored, its slice runs again, and it is cut off before the next append. An entry of a
machine found wrong that no second try agreed with is not trusted: its slice runs again. A
damaged entry costs its own slice alone, and the journal as found is kept as journal.damaged-N
before the trusted entries are written anew. A folder of version 1.2.0 (a record of format 1
and a file of pair lines for each finished slice in slices/) is read as it is and turned into
this form the first time a run goes on with it; so is one of format 2, whose journal entries
name no machine, and whose entries stay as they are; and one of format 3 is checked again
(record.py). The record is written in this format, and the journal without the entries that
checking it again dropped, the first time a run goes on.
"""

import fcntl
import os
import re
import shutil
import time
from pathlib import Path

from .durable import checksum, cut_off, free_damaged_name, keep_aside, prepare_aside, signed
from .durable import unsigned, write_aside
from .failures import Failure, UsageError
from .journal import damage_said, journal_entry, read_journal, trusted_journal
from .messages import slice_name
from .run_record import FORMAT, LEGACY_FORMAT, LOCK, UNNAMED_FORMAT, WRAPPED_FORMAT
from .run_record import check_again, holder_said, lock_holder, new_record, open_lock, valid_record
from .run_record import verdicts_that_stand
from .time_file import read_fields, time_fields

RECORD = "record.json"
JOURNAL = "journal"
TIME = "time"
LEGACY_SLICES = "slices"
# What a folder may hold before its record is written: what a driver stopped while making it
# leaves behind.
LEFTOVERS = (LOCK, JOURNAL, TIME, LEGACY_SLICES)
# The room taken beforehand for the next save of the time, more than it ever needs.
TIME_ROOM = 4096


class State:
    """What a run folder holds, as read: the record, the finished slices' pair lines by number
    and who did each, the time spent, the state of its last invocation, and what was found
    damaged."""

    def __init__(self, record, done, spent_ms, who=None):
        self.record = record
        self.done = done
        self.who = who if who is not None else {}  # number -> (by, agreed): logins or None
        self.spent_ms = spent_ms
        self.no_answer_since = None  # since when no machine has answered, in seconds since 1970
        self.longest = None  # the try that ran longest: (slice, machine, since when, 1970 on)
        self.estimate = None  # the time left as last saved: (seconds, when, 1970 on)
        self.pace = None  # the seconds the whole work takes, at the pace last saved
        self.legacy = False
        self.unnamed = False  # a folder of format 2, read as it is
        self.journal_end = 0  # the length of the journal without a torn last entry
        self.journal_size = 0
        self.damage = None  # what the journal's damaged stretches cost, in words, or None
        self.warnings = []
        self.older = False  # a folder of a format before this one's, checked again as read
        self.mended = []  # what checking it again changed, in words
        self.dropped = []  # the slices whose kept pairs did not hold

    @property
    def count(self):
        """The number of slices of the run."""
        return len(self.record["slices"])

    @property
    def finished(self):
        """Whether every slice is done."""
        return len(self.done) == self.count


def check_folder(path, must_exist):
    """Raises UsageError where PATH is not a folder, or (with MUST_EXIST) does not exist."""
    if path.is_dir():
        return
    if path.exists() or path.is_symlink():
        raise UsageError(f"{path} is not a folder")
    if must_exist:
        raise UsageError(f"{path} does not exist")


def read(path):
    """The State of the run folder PATH, or None where it holds no run yet (missing, empty, or
    only what a driver stopped while making it leaves); reads without writing. Raises
    UsageError for a path that is not a folder, a folder that is not a run's, or a record that
    cannot be trusted."""
    check_folder(path, must_exist=False)
    try:
        data = (path / RECORD).read_bytes()
    except FileNotFoundError:
        try:
            names = [p.name for p in path.iterdir()] if path.is_dir() else []
        except OSError as error:
            raise UsageError(f"cannot read {path}: {error.strerror}") from None
        if any(n not in LEFTOVERS and not n.endswith(".new") for n in names):
            raise UsageError(f"{path} is not a folder of a quorvane-parallel run") from None
        return None
    except OSError as error:
        raise UsageError(f"cannot read {path / RECORD}: {error.strerror}") from None
    record = unsigned(data)
    if record is not None and record.get("format") in (FORMAT, WRAPPED_FORMAT, UNNAMED_FORMAT) \
            and valid_record(record):
        kept = record["format"]
        record = dict(record, format=FORMAT)
        cleared = []
        if kept == UNNAMED_FORMAT:
            record["wrong"] = {}
        elif kept == WRAPPED_FORMAT:
            record["wrong"], cleared = verdicts_that_stand(record)
        state = read_current(path, record, recheck=kept != FORMAT)
        state.unnamed = kept == UNNAMED_FORMAT
        state.mended = cleared + state.mended
        return state
    legacy = unsigned(data, "record")
    if legacy is not None and legacy.get("format") == LEGACY_FORMAT:
        state = read_legacy(path, legacy)
        if state is not None:
            return state
    raise UsageError(f"{path / RECORD} is damaged: it is not a record this quorvane-parallel can "
                     "trust; nothing was changed")


def read_current(path, record, recheck=False):
    """The State of the folder PATH whose record, read in this format, is RECORD; with RECHECK,
    a folder of an older format, checked again (see check_again)."""
    try:
        data = (path / JOURNAL).read_bytes()
    except FileNotFoundError:
        data = b""
    except OSError as error:
        raise UsageError(f"cannot read {path / JOURNAL}: {error.strerror}") from None
    done, who, end, damaged = read_journal(data, len(record["slices"]), record.get("wrong", {}))
    fields = None
    try:
        fields = unsigned((path / TIME).read_bytes())
    except OSError:
        pass
    state = State(record, done, 0, who)
    state.journal_end, state.journal_size = end, len(data)
    if recheck:
        state.older = True
        check_again(state, lambda wrong: read_journal(data, len(record["slices"]), wrong)[:2])
    if damaged:
        state.damage = damage_said(path / JOURNAL, damaged, state.done)
        if state.finished:
            # Nothing runs again, and a finished run's folder is only read.
            state.warnings.append(f"{state.damage}; the run is finished, and its folder is "
                                  "left as it is")
    if not read_fields(fields, state):
        state.warnings.append(f"{path / TIME} is missing or damaged: the time spent so far is "
                              "lost and counts from now")
    return state


def read_legacy(path, legacy):
    """The State of the folder PATH of version 1.2.0 whose record is LEGACY, or None where the
    record does not hold a run."""
    try:
        record = new_record(legacy["first"], legacy["end"], legacy["slices"], None, [], [])
        entries = {int(key): entry["sha256"] for key, entry in legacy["done"].items()}
        spent_ms = int(legacy["spent_ms"])
    except (KeyError, TypeError, ValueError, AttributeError):
        return None
    if not valid_record(record) or any(not 1 <= k <= len(record["slices"]) for k in entries):
        return None
    state = State(record, {}, spent_ms)
    state.legacy = True
    for number, digest in sorted(entries.items()):
        try:
            data = (path / LEGACY_SLICES / f"{number:06d}").read_bytes()
        except OSError:
            data = None
        if data is not None and checksum(data) == digest:
            state.done[number] = data
        else:
            state.warnings.append(f"{slice_name(record, number)}: its saved pair lines are "
                                  "missing or damaged; it runs again")
    check_again(state)
    return state


class Folder:
    """A run folder held by this invocation: its lock, and the journal it appends to."""

    def __init__(self, path):
        """Takes the lock of the folder PATH (made where missing), which is let go of when the
        driver and every process it handed the lock to have ended, however they end; raises
        UsageError while another holds it or where it cannot be taken."""
        self.path = path
        self.journal = None
        self.time_aside = None  # the file the next save of the time is written into, prepared
        check_folder(path, must_exist=False)
        try:
            path.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise UsageError(f"cannot make {path}: {error.strerror}") from None
        self.lock = open_lock(path / LOCK)
        for _ in range(10):
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                time.sleep(0.1)  # a --status looks at it for a moment
        else:
            holder = lock_holder(os.pread(self.lock, 300, 0))
            os.close(self.lock)
            raise UsageError(f"{path} is in use by {holder_said(holder)}")
        job = os.environ.get("SLURM_JOB_ID", "")
        job = b" " + job.encode() if re.fullmatch(r"[0-9_.]+", job) else b""
        try:
            os.ftruncate(self.lock, 0)
            os.pwrite(self.lock, b"%d %s%s\n" % (os.getpid(), os.uname().nodename.encode(), job),
                      0)
        except OSError:
            pass  # a folder that cannot be written, for a finished run's result

    def close(self):
        """Lets go of the journal, the file prepared for the time and the lock."""
        for handle in (self.journal, self.time_aside):
            if handle is not None:
                os.close(handle)
        self.journal = self.time_aside = None
        os.close(self.lock)

    def create(self, record):
        """Writes a new run's files: an empty journal, no time spent, then RECORD, which makes
        the folder a run's."""
        self.write(JOURNAL, b"")
        self.write(TIME, signed(time_fields(0)))
        self.write(RECORD, signed(record))

    def save_record(self, record):
        """Writes RECORD over the folder's record."""
        self.write(RECORD, signed(record))

    def adopt(self, state):
        """Makes the folder ready for appends after STATE, read from it: a folder of version
        1.2.0 is turned into this form, a journal with damaged entries kept as found under a
        name of its own and written anew with the trusted ones, and a torn last entry cut off;
        then the journal is opened. Returns the messages to show, one a string."""
        journal = self.path / JOURNAL
        messages = []
        if state.damage is not None:
            kept = free_damaged_name(journal)
            self.guard(lambda: keep_aside(journal, kept), kept)
            messages.append(f"{state.damage}; the journal as found is kept as {kept}")
        if state.legacy or state.damage is not None or state.dropped:
            self.write(JOURNAL, trusted_journal(state))
        elif state.journal_end < state.journal_size:
            self.guard(lambda: cut_off(journal, state.journal_end), journal)
        if state.legacy:
            self.write(TIME, signed(time_fields(state.spent_ms)))
        if state.legacy or state.older:
            # Written in this format, so that it is not checked again, and so that a driver that
            # reads only format 2 does not take the entries that name their machines for
            # damaged ones.
            self.write(RECORD, signed(state.record))
        messages += state.mended
        # 1.2.0's files, once turned into this form (also where a kill came in between).
        shutil.rmtree(self.path / LEGACY_SLICES, ignore_errors=True)
        state.legacy, state.unnamed, state.damage = False, False, None
        state.older, state.mended, state.dropped = False, [], []

        def open_journal():
            self.journal = os.open(journal, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

        self.guard(open_journal, journal)
        self.time_aside = prepare_aside(self.path / TIME, TIME_ROOM)
        return messages

    def append(self, number, pairs, by, agreed=None):
        """Appends the entry of slice NUMBER with its pair lines PAIRS, the result of the machine
        whose login is BY that the machine AGREED agreed with (None: none), to the journal and
        syncs it; raises Failure where it cannot."""
        entry = journal_entry(number, pairs, by, agreed)

        def write():
            view = memoryview(entry)
            while view:
                view = view[os.write(self.journal, view):]
            os.fsync(self.journal)

        self.guard(write, self.path / JOURNAL)

    def save_time(self, spent_ms, invocation, no_answer_since, longest=None, estimate=None,
                  last=False):
        """Saves the time spent (SPENT_MS in all), the time spent and share done when this
        invocation began (INVOCATION), since when no machine has answered, the try that has
        run LONGEST as (slice, machine, since when in seconds since 1970), and the ESTIMATE as
        (seconds left or None, now in seconds since 1970, pace or None). The save goes into the
        file prepared for it, where there is one, and prepares the next: so a full disk stops
        the run at its journal, the time saved up to then. The LAST save of a finished run
        prepares none, so that its folder holds only what it needs."""
        prepared, self.time_aside = self.time_aside, None
        self.write(TIME, signed(time_fields(spent_ms, invocation, no_answer_since, longest,
                                            estimate)), prepared)
        if not last:
            self.time_aside = prepare_aside(self.path / TIME, TIME_ROOM)

    def write(self, name, data, prepared=None):
        """Writes DATA to the folder's file NAME with write_aside (PREPARED as there)."""
        self.guard(lambda: write_aside(self.path / name, data, prepared), self.path / name)

    def guard(self, action, path):
        """Runs ACTION; a failing write becomes a Failure that names the file PATH it was to
        write."""
        try:
            action()
        except OSError as error:
            raise Failure(f"cannot write {path}: {error.strerror}") from None


def as_path(text):
    """The run folder named TEXT on the command line, as an absolute path."""
    return Path(text).absolute()
