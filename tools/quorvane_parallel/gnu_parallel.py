"""GNU parallel kept to itself: the one on the path, the environment it runs in, and its job log.
"""

import os
import re
import shutil
import subprocess

from .failures import Failure

DEFAULT_SSH = "ssh -o ServerAliveInterval=2 -o ServerAliveCountMax=3 -o ConnectTimeout=5"
# GNU parallel's settings of the user's that would change what it runs or how it writes: --plain
# keeps it from reading $PARALLEL and its configuration files, and these go as well.
USER_SETTINGS = ("PARALLEL", "PARALLEL_CSH", "PARALLEL_ENV")
# A line of GNU parallel's job log: Seq, Host, Starttime, JobRuntime, Send, Receive, Exitval,
# Signal, Command.
JOBLOG_LINE = re.compile(
    rb"([0-9]+)\t([^\t\n]*)\t[0-9.]+\t *[0-9.]+\t[0-9]+\t-?[0-9]+\t(-?[0-9]+)\t([0-9]+)\t")


def find():
    """The GNU parallel on the path; raises Failure where there is none, or where the parallel
    found is another program of the same name (another Debian package installs one)."""
    found = shutil.which("parallel")
    if not found:
        raise Failure("GNU parallel is missing (Debian package: parallel)")
    env = {k: v for k, v in os.environ.items() if k not in USER_SETTINGS}
    try:
        first_line = subprocess.run([found, "--plain", "--version"], stdin=subprocess.DEVNULL,
                                    capture_output=True, env=env, timeout=60).stdout
        first_line = first_line.split(b"\n")[0]
    except (OSError, subprocess.SubprocessError):
        first_line = b""
    if not first_line.startswith(b"GNU parallel"):
        raise Failure(f"{found} is not GNU parallel (Debian package: parallel)")
    return found


def environment(environ, home, program, temporary=None):
    """The environment GNU parallel runs in: the user's ENVIRON without GNU parallel's settings
    of theirs, with the home folder HOME of its own, /bin/sh for the jobs whatever the user's
    shell (GNU parallel otherwise takes the shell it was started from, such as tcsh or fish),
    the program to run here, and the user's ssh command or one that notices a lost machine.
    With TEMPORARY (the driver's temporary folder), GNU parallel keeps its files there, so
    that the files of one killed in the middle of making them go with that folder."""
    env = {k: v for k, v in environ.items() if k not in USER_SETTINGS}
    env.update(PARALLEL_SHELL="/bin/sh", PARALLEL_HOME=str(home), LC_ALL="C",
               QUORVANE_PROGRAM=program)
    if temporary is not None:
        env["TMPDIR"] = str(temporary)
    env.setdefault("PARALLEL_SSH", DEFAULT_SSH)
    return env


def joblog_entry(line):
    """The (sequence number, login, exit status, signal) of LINE, a line of GNU parallel's job
    log, or None for its header or any other line."""
    found = JOBLOG_LINE.match(line)
    if found is None:
        return None
    return (int(found.group(1)), found.group(2).decode(errors="replace"), int(found.group(3)),
            int(found.group(4)))
