"""GNU parallel kept to itself: the one on the path, how it is started, the environment it runs
in, and its job log.

For a login of more than 9 jobs, GNU parallel first logs in that many times at once, twice
over, to see how many sshd allows (simultaneous_sshlogin_limit in /usr/bin/parallel), in every
GNU parallel and whenever it reads the file of machines anew; sshd's default MaxStartups
(10:30:100) drops some of them at random, and GNU parallel then uses fewer slots than the
machine has. It skips that test for a login whose time to log in it knows, and paces the logins
to such a machine instead, starting a job there no sooner than a fifth of that time after the
last (too_fast_remote_login); only --filter-hosts tells it that time, by asking every machine
whenever it reads the file, blocking while it asks. So the slices' GNU parallel is started with
a Perl module of the driver's own (LOGINS) that gives every login of more than 9 jobs it makes
the time LOGIN_SECONDS: no login test, and ten logins a second to one machine at most, which
keeps sshd's unauthenticated connections well below ten. Inside a Slurm job the "logins" are
job steps, each counted against MaxStepCount: there the test would cost steps of its own. The
driver's other GNU parallels run one job a machine, which GNU parallel never tests.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from .failures import Failure

DEFAULT_SSH = "ssh -o ServerAliveInterval=2 -o ServerAliveCountMax=3 -o ConnectTimeout=5"
# GNU parallel's settings of the user's that would change what it runs or how it writes: --plain
# keeps it from reading $PARALLEL and its configuration files, and these go as well.
USER_SETTINGS = ("PARALLEL", "PARALLEL_CSH", "PARALLEL_ENV")
# How long a login is taken to last: GNU parallel logs in to a machine no more often than every
# fifth of it. Logins of this many jobs or fewer are left as they are: GNU parallel tests no
# such login, and their logins at once are too few for MaxStartups to drop any.
LOGIN_SECONDS = 0.5
PACED_FROM = 9
# The module that gives GNU parallel's logins that time, once they are made (SSHLogin::new in
# /usr/bin/parallel); INIT runs once GNU parallel has been compiled, before it runs.
LOGINS_MODULE = "QuorvaneLogins"
LOGINS = f"""package {LOGINS_MODULE};
INIT {{
    no warnings 'redefine';
    return unless defined &SSHLogin::new and defined &SSHLogin::set_time_to_login;
    my $new = \\&SSHLogin::new;
    *SSHLogin::new = sub {{
        my $login = $new->(@_);
        $login->set_time_to_login({LOGIN_SECONDS})
            if !$login->{{'local'}} and ($login->{{'ncpus'}} // 0) > {PACED_FROM};
        return $login;
    }};
}}
1;
"""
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


def paced(parallel, folder):
    """The command that starts GNU parallel, the program PARALLEL, with its logins paced and
    no login test (see LOGINS), the module written into FOLDER; raises Failure where it cannot
    be written."""
    module = Path(folder) / f"{LOGINS_MODULE}.pm"
    try:
        module.write_text(LOGINS)
    except OSError as error:
        raise Failure(f"cannot write {module}: {error.strerror}") from None
    return ["perl", "-I", str(folder), f"-M{LOGINS_MODULE}", parallel]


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
