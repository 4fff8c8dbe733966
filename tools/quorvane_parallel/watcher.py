"""A command of the driver's own (a GNU parallel, or the program run here) started under a
watcher: a shell in a session of its own that ends it when the driver ends, however the driver
ends.

sh -c WATCHER watcher ALIVE COMMAND... runs COMMAND with the shell's standard streams and the
locks open, while in the background it reads the pipe ALIVE (a file descriptor, opened by its
path so that any number will do), whose other end only the driver holds. Once that pipe closes
(the driver stops the command, or has been killed), it sends its process group SIGINT. The
watcher catches it, so that the command starts with SIGINT's default action (a signal that a
shell ignores its children would ignore too): SIGINT ends GNU parallel before its first job, and
once its handler is set, GNU parallel ends every job it runs and exits (it ignores SIGTERM before
its first job). Then the watcher kills what is left of its process group: the placeholders that
GNU parallel forks to count the processes it may start (reserve_process in /usr/bin/parallel)
and leaves behind when it is killed, which would hold the locks and the driver's pipes. GNU
parallel's jobs run in process groups of their own and keep the locks until they end. GNU
parallel ends them by its own --termseq, left at its default: TERM, and KILL after at most
350 ms more (wait_and_exit, killall and kill_sleep_seq in /usr/bin/parallel).
"""

import os
import subprocess

from .processes import wait_or_kill

WATCHER = "\n".join([
    "a=$1",
    "shift",
    "trap : INT",
    "{ read -r _ </dev/fd/\"$a\"; kill -INT 0; } 2>/dev/null &",
    "\"$@\"",
    "kill -KILL 0",
])


class Watched:
    """COMMAND run under the watcher, in a session of its own (so that the driver alone decides
    how it stops), with STDIN (subprocess.PIPE or DEVNULL), its standard output and standard
    error piped to the driver, the environment ENV (None: the driver's) in the folder CWD,
    holding the open files LOCKS."""

    def __init__(self, command, stdin, env=None, cwd=None, locks=()):
        alive, self.alive = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["/bin/sh", "-c", WATCHER, "watcher", str(alive), *command], stdin=stdin,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env,
                pass_fds=(*locks, alive), start_new_session=True)
        except OSError:
            os.close(self.alive)
            raise
        finally:
            os.close(alive)

    def let_go(self):
        """Lets the watcher know that the command is to end: it ends it, and what it runs."""
        if self.alive is not None:
            os.close(self.alive)
            self.alive = None

    def stop(self, seconds):
        """Ends the command, and waits SECONDS for it before it kills its session."""
        self.let_go()
        wait_or_kill(self.process, seconds)
