"""The watcher: the parent of one GNU parallel, outside the driver's process group, that ends it
when the driver ends, however the driver ends.

    watcher.py ALIVE LOCKS COMMAND...

runs COMMAND (GNU parallel) with this process's standard streams and the open files LOCKS (file
descriptors, separated by commas), and waits. Once the pipe ALIVE (a file descriptor whose other
end only the driver holds) is closed, because the driver stops GNU parallel or has been killed,
it sends GNU parallel SIGINT, which GNU parallel heeds at any moment (before its first job it
ignores SIGTERM): GNU parallel then ends every job it runs and exits. Once GNU parallel has
ended, the watcher kills what is left in its process group: the placeholder processes that GNU
parallel forks to count the processes it may start (reserve_process in /usr/bin/parallel) and
leaves behind when it is killed, which hold the locks and the driver's pipes. GNU parallel's
jobs run in process groups of their own and keep the locks until they end.
"""

import os
import select
import signal
import subprocess
import sys

# How long GNU parallel may take to end its jobs once asked.
STOP_SECONDS = 10


def main(argv):
    """Runs the watcher over ARGV (see the module's text)."""
    alive = int(argv[0])
    locks = [int(fd) for fd in argv[1].split(",") if fd]
    parallel = subprocess.Popen(argv[2:], pass_fds=locks)
    for fd in locks:
        os.close(fd)
    poller = select.poll()
    poller.register(alive, select.POLLIN | select.POLLHUP)
    while parallel.poll() is None:
        if poller.poll(500):
            parallel.send_signal(signal.SIGINT)
            try:
                parallel.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                parallel.kill()
            break
    parallel.wait()
    os.killpg(os.getpgrp(), signal.SIGKILL)  # this process among them


if __name__ == "__main__":
    main(sys.argv[1:])
