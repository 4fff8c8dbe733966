"""Files written whole or not at all, synced, and files that carry their own checksum: what a
run folder is made of, so that a crash at any moment leaves one that can be read.
"""

import errno
import hashlib
import json
import os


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
