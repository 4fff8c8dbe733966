"""The names and numbers that several layers of the driver share, at the bottom of them all."""

NAME = "quorvane-parallel"
# The largest bound, and the most jobs on one machine (JOBS, -j, or the number before a
# machine's slash).
LIMIT = 4294967295
MOST_JOBS = 4096
# GNU parallel's name for this machine, which the journal and the record use as well.
HERE = ":"
# The key of a try that ran where no machine of the run is: on a login that GNU parallel made of
# a host group (see loop.Carrier.machine_key).
STRAY = "?"
# ssh's exit status when it could not connect or lost its connection.
SSH_FAILED = 255
# The exit status of a try whose output was cut off although its program exited 0.
CUT_STATUS = 75
# The exit status of a try that found no copy of the program on its machine, and what it says;
# on a node of a Slurm job, which runs the program by its path here, what it says where the
# program is not at that path.
NO_COPY_STATUS = 126
NO_COPY_MARKER = "quorvane-parallel: no copy of the program on "
NO_PROGRAM_MARKER = "quorvane-parallel: no program at "
# The exit status of a run that stopped before its Slurm job ran out of steps: the next job
# goes on.
OUT_OF_STEPS_STATUS = 75
