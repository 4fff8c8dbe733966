"""The run folder: what a run has done, kept so that a stopped run goes on where it stopped.

    record.json  the interval, its slices as cut, the last invocation's jobs and machines, the
                 share of slices checked twice and the seed of their choice, and the machines
                 found wrong, with a checksum of its own; written when the run is made and when
                 those change
    journal      an entry appended for each finished slice, synced before the slice counts as
                 done: a line "NUMBER LENGTH SHA256 BY AGREED" and the slice's LENGTH bytes of
                 pair lines, the checksum taken over "NUMBER BY AGREED\\n" and those bytes; BY is
                 the login of the machine whose result it is and AGREED that of the machine
                 whose second try agreed, or "-", each percent-encoded (":" is this machine)
    time         the time spent in every invocation together, with a checksum, saved apart
                 every few seconds, so that a save costs the same however many slices are done
    lock         locked while a driver, or anything it started, uses the folder; it names the
                 driver's pid, its host and, inside a Slurm job, the job

Files are replaced by writing them aside, syncing and renaming them, and the journal is only
appended to, so that a crash at any moment leaves a folder that can be read: a torn last entry
is ignored, its slice runs again, and it is cut off before the next append. An entry of a
machine found wrong that no second try agreed with is not trusted: its slice runs again. A
damaged entry
costs its own slice alone: the entries after it are found again by their checksums, and the
journal as found is kept as journal.damaged-N before the trusted entries are written anew. A
folder of version 1.2.0 (a record of format 1 and a file of pair lines for each finished slice
in slices/) is read as it is and turned into this form the first time a run goes on with it;
so is one of format 2, whose journal entries name no machine ("NUMBER LENGTH SHA256", the
checksum over "NUMBER\\n" and the pair lines), and whose entries stay as they are.

Versions before this record format (4) checked pairs with divisor sums taken modulo 2^32: they
called true pairs whose partner lies beyond 4294967295 wrong, and let through false ones that
hold only modulo 2^32. So a folder of an older format is checked again as it is read: a verdict
that a machine reported a wrong result, where the pair holds, is dropped (the machine and its
finished slices are trusted again); and every pair kept in its journal is checked again, a
slice whose pair does not hold running again and its machine found wrong. The record is
written in this format, and the journal without those entries, the first time a run goes on.
"""

import collections
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import time
import urllib.parse
from pathlib import Path

from . import checking
from .failures import Failure, UsageError
from .judging import only_pair_lines

RECORD = "record.json"
JOURNAL = "journal"
TIME = "time"
LOCK = "lock"
LEGACY_SLICES = "slices"
FORMAT = 4
# A record of format 3 is one whose pairs and verdicts were checked with wrapping divisor sums.
WRAPPED_FORMAT = 3
# A record of format 2 has no check and no machines found wrong; its journal, entries that name
# no machine.
UNNAMED_FORMAT = 2
LEGACY_FORMAT = 1
# The time file's format, which has not changed since the record's was 3.
TIME_FORMAT = 3
# A verdict of an older version's that blamed a divisor sum, which a wrapping sum may have made.
SUM_VERDICT = re.compile(r"it reported a wrong result for (slice [0-9]+ of [0-9]+ \[([0-9]+), "
                         r"([0-9]+)\]): \(([0-9]+), ([0-9]+)\): the divisor sum of [0-9]+ is "
                         r"[0-9]+")
LIMIT = 4294967295
# What a folder may hold before its record is written: what a driver stopped while making it
# leaves behind.
LEFTOVERS = (LOCK, JOURNAL, TIME, LEGACY_SLICES)
ENTRY_HEAD = re.compile(
    rb"([1-9][0-9]{0,8}) ([0-9]{1,10}) ([0-9a-f]{64})(?: ([!-~]{1,4096}) ([!-~]{1,4096}))?\n")
# The start of a head, as an append cut off by a crash leaves it.
HEAD_START = re.compile(rb"[1-9][0-9]{0,8}(?: (?:[0-9]{1,10}(?: (?:[0-9a-f]{0,64}"
                        rb"(?: (?:[!-~]{0,4096}(?: [!-~]{0,4096})?)?)?)?)?)?)?")
# How an entry names no machine that agreed (and, in an entry of format 2, none at all).
NOBODY = "-"
# How GNU parallel, and so an entry, names this machine.
THIS_MACHINE = ":"
# The room taken beforehand for the next save of the time, more than it ever needs.
TIME_ROOM = 4096
# Slice numbers named in a message before the rest are only counted.
MOST_NAMED = 10


def checksum(data):
    """The SHA-256 of DATA in hexadecimal."""
    return hashlib.sha256(data).hexdigest()


def sync_folder(path):
    """Syncs the folder PATH, so that the names made or renamed in it last."""
    folder = os.open(path, os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def aside_path(path):
    """The file beside PATH that write_aside writes first."""
    return path.with_name(f".{path.name}.new")


def write_aside(path, data, prepared=None):
    """Writes DATA to PATH whole or not at all: into a file beside it, synced, then renamed over
    it, and the folder synced. PREPARED is that file opened beforehand by prepare_aside, or
    None; it is closed."""
    aside = aside_path(path)
    if prepared is None:
        with open(aside, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
    else:
        try:
            view = memoryview(data)
            while view:
                view = view[os.pwrite(prepared, view, len(data) - len(view)):]
            os.ftruncate(prepared, len(data))
            os.fsync(prepared)
        finally:
            os.close(prepared)
    os.replace(aside, path)
    sync_folder(path.parent)


def prepare_aside(path, size):
    """The file beside PATH that write_aside writes first, opened for writing with room for SIZE
    bytes taken already, so that the next write of PATH needs no new room on a full disk (the
    room its old content frees goes to the next such file); None where the room is not had."""
    try:
        handle = os.open(aside_path(path), os.O_WRONLY | os.O_CREAT, 0o644)
    except OSError:
        return None
    try:
        os.posix_fallocate(handle, 0, size)
    except OSError:
        os.close(handle)
        return None
    return handle


def cut_off(path, size):
    """Cuts the file PATH off after its first SIZE bytes, and syncs it."""
    with open(path, "r+b") as file:
        file.truncate(size)
        os.fsync(file.fileno())


def free_damaged_name(path):
    """The first name PATH.damaged-N, from N = 1 on, that nothing in its folder has."""
    number = 1
    while True:
        name = path.with_name(f"{path.name}.damaged-{number}")
        if not (name.exists() or name.is_symlink()):
            return name
        number += 1


def keep_aside(path, name):
    """Keeps the file PATH as found under the free NAME beside it: as a second link to it, so
    that PATH is there all along, or where the file system has no links renamed."""
    try:
        os.link(path, name)
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.EOPNOTSUPP):
            raise
        os.rename(path, name)


def signed(fields):
    """FIELDS (a JSON object) as the bytes of a file that carries their checksum."""
    body = json.dumps(fields, sort_keys=True, separators=(",", ":"))
    return json.dumps({"fields": fields, "sha256": checksum(body.encode())},
                      sort_keys=True, separators=(",", ":")).encode() + b"\n"


def unsigned(data, key="fields"):
    """The fields of DATA, the bytes of a signed file (the record of format 1 keeps them under
    KEY "record"), or None where they are not whole."""
    try:
        outer = json.loads(data)
        fields = outer[key]
        body = json.dumps(fields, sort_keys=True, separators=(",", ":"))
        return fields if outer["sha256"] == checksum(body.encode()) else None
    except (ValueError, KeyError, TypeError):
        return None


def new_record(first, end, slices, jobs, sshlogin, sshloginfile, check=None):
    """The record of a run of [FIRST, END] cut into SLICES, with the invocation's JOBS (None for
    the default) and machines (the -S lists SSHLOGIN, the files SSHLOGINFILE), CHECK as
    (share, seed) of the slices checked twice or None, and no machine found wrong."""
    record = {"format": FORMAT, "first": first, "end": end, "slices": slices, "jobs": jobs,
              "sshlogin": list(sshlogin), "sshloginfile": list(sshloginfile), "wrong": {}}
    if check is not None:
        record["check"] = {"share": check[0], "seed": check[1]}
    return record


def valid_record(record):
    """Whether RECORD holds an interval, slices that tile it, and jobs and machines."""
    try:
        first, end, slices = record["first"], record["end"], record["slices"]
        if not (0 <= first < end <= LIMIT and slices and slices[0][0] == first
                and slices[-1][1] == end):
            return False
        if any(a >= b for a, b in slices) or \
                any(b + 1 != c for (_, b), (c, _) in zip(slices, slices[1:])):
            return False
        jobs = record["jobs"]
        check = record.get("check")
        if check is not None and not (isinstance(check["seed"], int) and
                                      isinstance(check["share"], (int, float)) and
                                      0 <= check["share"] <= 1):
            return False
        wrong = record.get("wrong", {})
        return (jobs is None or isinstance(jobs, int) and jobs > 0) and \
            all(isinstance(s, str) for s in record["sshlogin"] + record["sshloginfile"]) and \
            all(isinstance(k, str) and isinstance(v, str) for k, v in wrong.items())
    except (KeyError, TypeError, ValueError, AttributeError):
        return False


def login_field(login):
    """LOGIN (or None: nobody) as a journal entry's head names it: percent-encoded, so that it
    holds no blank, or NOBODY."""
    return NOBODY if login is None else urllib.parse.quote(login, safe="")


def field_login(field):
    """The login that the head's FIELD (bytes) names, or None for NOBODY."""
    text = field.decode("ascii")
    return None if text == NOBODY else urllib.parse.unquote(text)


def journal_entry(number, pairs, by=None, agreed=None):
    """The journal's entry for slice NUMBER whose pair lines are PAIRS, the result of the machine
    whose login is BY that the machine AGREED agreed with (None: no second try agreed); with
    BY None, an entry of format 2, which names no machine."""
    if by is None:
        digest = checksum(b"%d\n" % number + pairs)
        return b"%d %d %s\n" % (number, len(pairs), digest.encode()) + pairs
    names = b"%s %s" % (login_field(by).encode(), login_field(agreed).encode())
    digest = checksum(b"%d %s\n" % (number, names) + pairs)
    return b"%d %d %s %s\n" % (number, len(pairs), digest.encode(), names) + pairs


def trusted_journal(state):
    """A journal of STATE's trusted entries alone, each as it was written: naming its machines,
    or (of format 2 or 1.2.0's) not."""
    entries = []
    for number in sorted(state.done):
        by, agreed = state.who.get(number, (None, None))
        entries.append(journal_entry(number, state.done[number], by, agreed))
    return b"".join(entries)


def read_journal(data, count, wrong=()):
    """Reads DATA, a journal of a run of COUNT slices whose machines found WRONG are those
    logins: returns the pair lines of each slice it trusts by number, who did each as
    {number: (by, agreed)} (logins or None), the length of the journal without a last entry cut
    off by a crash, and the damaged stretches before that as (start, end, number): NUMBER the
    slice whose entry the stretch starts with, where its head can be read and names one of the
    run, else None. A stretch runs from an entry that cannot be trusted (its checksum fails, or
    it holds more than pair lines) to the next entry whose checksum holds. An entry by a
    machine found wrong that no second try agreed with is left out, not damaged."""
    done, who, damaged = {}, {}, []
    at = 0
    while at < len(data):
        entry = entry_at(data, at)
        if entry is not None:
            number, pairs, end, by, agreed = entry
            if number <= count and only_pair_lines(pairs):
                if number not in done and not (by in wrong and agreed is None):
                    done[number], who[number] = pairs, (by, agreed)
            else:
                damaged.append((at, end, number if number <= count else None))
            at = end
            continue
        following = next_entry(data, at + 1)
        if following is None and cut_off_at(data, at):
            break
        end = len(data) if following is None else following
        head = ENTRY_HEAD.match(data, at)
        number = int(head.group(1)) if head is not None else None
        damaged.append((at, end, number if number is not None and number <= count else None))
        at = end
    return done, who, at, damaged


def entry_at(data, at):
    """The entry of DATA at offset AT as (number, pair lines, end offset, by, agreed) where its
    head and pair lines are whole and its checksum holds, else None; BY and AGREED are logins,
    or None where the entry names none."""
    head = ENTRY_HEAD.match(data, at)
    if head is None:
        return None
    number, end = int(head.group(1)), head.end() + int(head.group(2))
    pairs = data[head.end():end]
    if head.group(4) is None:
        signed_head, by, agreed = b"%d\n" % number, None, None
    else:
        signed_head = b"%d %s %s\n" % (number, head.group(4), head.group(5))
        by, agreed = field_login(head.group(4)), field_login(head.group(5))
    if end > len(data) or checksum(signed_head + pairs) != head.group(3).decode():
        return None
    return number, pairs, end, by, agreed


def next_entry(data, at):
    """The offset of the first entry of DATA at AT or after whose checksum holds, or None."""
    while True:
        head = ENTRY_HEAD.search(data, at)
        if head is None:
            return None
        if entry_at(data, head.start()) is not None:
            return head.start()
        at = head.start() + 1


def cut_off_at(data, at):
    """Whether DATA from offset AT on is the start of an entry, as an append cut off by a crash
    leaves it: the start of a head, or a whole head with fewer bytes after it than it says."""
    head = ENTRY_HEAD.match(data, at)
    if head is not None:
        return head.end() + int(head.group(2)) > len(data)
    return HEAD_START.fullmatch(data, at) is not None


def listed(numbers):
    """NUMBERS in words: "2", "2 and 7", "2, 7 and 9", the ones after the first MOST_NAMED - 1
    counted: "1, 2, ... 9 and 5 more"."""
    words = [str(n) for n in numbers]
    if len(words) > MOST_NAMED:
        words = words[:MOST_NAMED - 1] + [f"{len(words) - MOST_NAMED + 1} more"]
    return words[0] if len(words) == 1 else f"{', '.join(words[:-1])} and {words[-1]}"


def damage_said(path, damaged, done):
    """What the DAMAGED stretches (see read_journal) of the journal PATH cost, in words: the
    slices whose entries they were and that are not DONE, which run again, and the bytes that
    are no such entry."""
    lost = sorted({n for _, _, n in damaged if n is not None and n not in done})
    stray = [(a, b) for a, b, n in damaged if n is None or n in done]
    said = []
    if lost:
        said.append(f"slice {lost[0]} is damaged and runs again" if len(lost) == 1
                    else f"slices {listed(lost)} are damaged and run again")
    if stray:
        size = sum(b - a for a, b in stray)
        where = f"at byte {stray[0][0]}" if len(stray) == 1 \
            else f"in {len(stray)} places, the first at byte {stray[0][0]},"
        said.append(f"1 byte {where} belongs to no entry" if size == 1
                    else f"{size} bytes {where} belong to no entry")
    return f"{path}: {', and '.join(said)}"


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


def slice_name(record, number):
    """Slice NUMBER of RECORD as messages name it: "slice 3 of 8 [220, 300]"."""
    a, b = record["slices"][number - 1]
    return f"slice {number} of {len(record['slices'])} [{a}, {b}]"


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


def verdicts_that_stand(record):
    """The verdicts of RECORD's machines found wrong that stand, by login, and a message for
    each one dropped: a verdict that blamed the divisor sum of a pair that holds."""
    kept, cleared = {}, []
    for login, why in record.get("wrong", {}).items():
        found = SUM_VERDICT.fullmatch(why)
        if found is not None:
            name, first, end, n, x = found.groups()
            if checking.wrong_pair(b"  %s  %s\n" % (n.encode(), x.encode()), int(first),
                                   int(end)) is None:
                cleared.append(f"{login} is cleared: the pair ({n}, {x}) that it reported for "
                               f"{name} holds (the check of versions before 1.3.1 took divisor "
                               "sums modulo 2^32); its finished slices stand, and it runs "
                               "slices again")
                continue
        kept[login] = why
    return kept, cleared


def check_again(state, reread=None):
    """Checks every pair that STATE, read from a folder of an older format, keeps: a slice
    whose pairs do not hold is left out of it to run again, and the machines that gave it are
    found wrong in its record; REREAD(logins found wrong) gives (done, who) of the journal read
    again, which leaves out their slices that no second try agreed with too. Notes in STATE
    what it did."""
    state.older = True
    false = {}
    for number, pairs in sorted(state.done.items()):
        wrong = checking.wrong_pair(pairs, *state.record["slices"][number - 1])
        if wrong is not None:
            false[number] = wrong
    found_wrong = False
    for number, wrong in false.items():
        machines = [login for login in state.who.get(number, (None, None))
                    if login not in (None, THIS_MACHINE)]
        name = slice_name(state.record, number)
        for login in machines:
            state.record["wrong"][login] = f"it reported a wrong result for {name}: {wrong}"
            found_wrong = True
        said = f"{name} runs again: its kept result does not hold: {wrong}"
        if machines:
            said += (f"; so do the slices of {' and '.join(machines)} that no second try agreed "
                     "with")
        state.mended.append(said)
    if found_wrong and reread is not None:
        state.done, state.who = reread(state.record["wrong"])
    for number in false:
        state.done.pop(number, None)
        state.who.pop(number, None)
    state.dropped = sorted(false)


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
    time_fields = None
    try:
        time_fields = unsigned((path / TIME).read_bytes())
    except OSError:
        pass
    state = State(record, done, 0, who)
    state.journal_end, state.journal_size = end, len(data)
    if recheck:
        state.older = True
        check_again(state, lambda wrong: read_journal(data, len(record["slices"]), wrong)[:2])
    if damaged:
        state.damage = damage_said(path / JOURNAL, damaged, done)
        if state.finished:
            # Nothing runs again, and a finished run's folder is only read.
            state.warnings.append(f"{state.damage}; the run is finished, and its folder is "
                                  "left as it is")
    try:
        state.spent_ms = int(time_fields["spent_ms"])
        since = time_fields["no_answer_since"]
        state.no_answer_since = float(since) if since is not None else None
        longest = time_fields.get("longest")
        state.longest = (int(longest["slice"]), str(longest["machine"]),
                         float(longest["since"])) if longest else None
        estimate = time_fields.get("estimate")
        if estimate:
            state.pace = float(estimate["pace"]) if estimate["pace"] is not None else None
            state.estimate = (float(estimate["left"]), float(estimate["at"])) \
                if estimate["left"] is not None else None
    except (TypeError, KeyError, ValueError):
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


# Who a run folder's lock file says holds it: the driver's pid, its host and its Slurm job,
# each None where not told.
Holder = collections.namedtuple("Holder", "pid host job", defaults=(None, None, None))


def holder_running(path):
    """Whether the lock of the run folder PATH is held now, whether by the driver that took it
    (else by the searches it started, still ending), and the Holder its file names (None where
    the lock is free). A driver on another host (a file system shared with a Slurm job's node)
    cannot be looked for: a lock held from there is taken as its driver's."""
    try:
        with open(path / LOCK, "rb") as handle:
            try:
                fcntl.flock(handle, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = lock_holder(handle.read(300))
                if holder.host is not None and holder.host != os.uname().nodename:
                    return True, True, holder
                return True, holder.pid is not None and process_alive(holder.pid), holder
            return False, False, None
    except OSError:
        return False, False, None


def holder_said(holder):
    """Who holds a run folder's lock whose file names HOLDER, in words: the driver, with its
    Slurm job where it runs in one, or on this host where it has ended, the searches it
    started."""
    if holder.pid is None:
        return "another quorvane-parallel"
    here = os.uname().nodename
    where = f"pid {holder.pid} on {holder.host or here}"
    if (holder.host is None or holder.host == here) and not process_alive(holder.pid):
        return f"the searches of a quorvane-parallel that has ended ({where}): they end in a moment"
    job = f" in Slurm job {holder.job}" if holder.job is not None else ""
    return f"another quorvane-parallel ({where}{job})"


def lock_holder(data):
    """The Holder that the lock file's DATA names: "PID HOST JOB\n" for a driver in a Slurm
    job, "PID HOST\n" for one outside, or "PID\n" as drivers before 1.3.0 wrote it; an empty
    Holder for anything else."""
    match = re.fullmatch(rb"([0-9]+)(?: ([^\s]+)(?: ([0-9_.]+))?)?\n?", data)
    if match is None:
        return Holder()
    host = match.group(2).decode(errors="replace") if match.group(2) else None
    job = match.group(3).decode() if match.group(3) else None
    return Holder(int(match.group(1)), host, job)


def process_alive(pid):
    """Whether a process PID exists."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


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

    def save_time(self, spent_ms, invocation, no_answer_since, longest=None, estimate=None):
        """Saves the time spent (SPENT_MS in all), the time spent and share done when this
        invocation began (INVOCATION), since when no machine has answered, the try that has
        run LONGEST as (slice, machine, since when in seconds since 1970), and the ESTIMATE as
        (seconds left or None, now in seconds since 1970, pace or None). The save goes into the
        file prepared for it, where there is one, and prepares the next: so a full disk stops
        the run at its journal, the time saved up to then."""
        prepared, self.time_aside = self.time_aside, None
        self.write(TIME, signed(time_fields(spent_ms, invocation, no_answer_since, longest,
                                            estimate)), prepared)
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


def time_fields(spent_ms, invocation=None, no_answer_since=None, longest=None, estimate=None):
    """The fields of the time file: SPENT_MS, INVOCATION as (milliseconds, share) or None,
    NO_ANSWER_SINCE in seconds since 1970 or None, LONGEST as (slice, machine, since when)
    or None, and ESTIMATE as (seconds left, when, pace) or None (a time file without the last
    two, as older drivers wrote, reads as None). INVOCATION is no longer read, but the driver
    of release 1.3.0 takes a time file without it for damaged, so it is still written."""
    fields = {"format": TIME_FORMAT, "spent_ms": spent_ms,
              "invocation": {"spent_ms": invocation[0], "share": invocation[1]}
              if invocation else None,
              "no_answer_since": no_answer_since}
    if longest is not None:
        fields["longest"] = {"slice": longest[0], "machine": longest[1], "since": longest[2]}
    if estimate is not None:
        fields["estimate"] = {"left": estimate[0], "at": estimate[1], "pace": estimate[2]}
    return fields


def open_lock(path):
    """The lock file PATH opened for locking: for writing where it can be (made where missing),
    else for reading, as on a read-only mount; raises UsageError where it cannot be opened."""
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as error:
        if error.errno not in (errno.EROFS, errno.EACCES, errno.EPERM):
            raise UsageError(f"cannot use {path.parent}: {error.strerror}") from None
    try:
        return os.open(path, os.O_RDONLY)
    except OSError as error:
        raise UsageError(f"cannot use {path.parent}: {error.strerror}") from None


def as_path(text):
    """The run folder named TEXT on the command line, as an absolute path."""
    return Path(text).absolute()
