"""The journal of a run folder: an entry appended for each finished slice, synced before the
slice counts as done, and read back, trusted whole or not at all.

An entry is a line "NUMBER LENGTH SHA256 BY AGREED" and the slice's LENGTH bytes of pair lines,
the checksum taken over "NUMBER BY AGREED\\n" and those bytes; BY is the login of the machine
whose result it is and AGREED that of the machine whose second try agreed, or "-", each
percent-encoded (":" is this machine). An entry of format 2 names no machine ("NUMBER LENGTH
SHA256", the checksum over "NUMBER\\n" and the pair lines). A torn last entry is ignored, and cut
off before the next append; a damaged entry costs its own slice alone: the entries after it are
found again by their checksums.
"""

import re
import urllib.parse

from .amicable import only_pair_lines
from .durable import checksum
from .messages import listed

ENTRY_HEAD = re.compile(
    rb"([1-9][0-9]{0,8}) ([0-9]{1,10}) ([0-9a-f]{64})(?: ([!-~]{1,4096}) ([!-~]{1,4096}))?\n")
# The start of a head, as an append cut off by a crash leaves it.
HEAD_START = re.compile(rb"[1-9][0-9]{0,8}(?: (?:[0-9]{1,10}(?: (?:[0-9a-f]{0,64}"
                        rb"(?: (?:[!-~]{0,4096}(?: [!-~]{0,4096})?)?)?)?)?)?)?")
# How an entry names no machine that agreed (and, in an entry of format 2, none at all).
NOBODY = "-"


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
