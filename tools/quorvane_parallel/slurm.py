"""Runs inside a Slurm job (--slurm): the job's nodes and CPUs as machines, each slice a step of
the job, and Slurm's limit on the steps of one job.

GNU parallel reaches every node through STEP_COMMAND, given as its ssh command: where it would
run "ssh NODE -- exec COMMAND", srun starts COMMAND as a step of the job on NODE, one task on one
CPU (--exact: per srun(1), a step without it takes every CPU of its nodes), with --mem=0, which
keeps the job's memory open to every other step (srun(1), --mem). So each slice is placed,
accounted and ended by Slurm, and GNU parallel's job slots for a node are its CPUs in the job.
The nodes are not watched by the driver's streams: Slurm watches its nodes, and ends a job
whose node fails. A node is set aside by taking it out of GNU parallel's file of machines, a
stuck slice is raced and a checked slice given its second opinion on another node by the host
group of that node (--hostgroups), which becomes srun's -w.
"""

import re
import subprocess

from .failures import UsageError
from .logins import Machine, name_groups

# Slices are never shorter than this much of one core's work: step launches stay few a second
# whatever the job's size.
LEAST_SLICE_SECONDS = 10.0
# Slurm's default MaxStepCount, where scontrol does not tell.
DEFAULT_MAX_STEPS = 40000
# Steps kept back from MaxStepCount: a run stops handing out slices this far from it.
STEP_MARGIN = 16
# What GNU parallel runs as "ssh": STEP_COMMAND NODE -- WORDS... runs WORDS joined with blanks in
# /bin/sh on NODE, as sshd hands a command to the login shell. GNU parallel's remote wrapper
# starts the job in $SHELL. --quiet keeps srun's own notes (a step waiting for a CPU that a step
# just ended has not given back yet) out of the try's output. The step is named for the run
# (QUORVANE_RUN) and its slice, which perl reads from the job that GNU parallel hands its remote
# wrapper, hex-coded ("slice-12"; "check" for a node's program check). QUORVANE_STEP_OPTIONS
# holds what the job's nodes need besides (see step_options).
NAME_OF_STEP = ('$_ = pack "H*", join "", grep /^[0-9a-f]+$/, @ARGV; '
                'print /q=.([0-9]+) / ? "slice-$1" : "check"')
STEP_COMMAND = ("sh -c 'n=$1; shift 2; s=$(perl -e '\\''" + NAME_OF_STEP + "'\\'' \"$@\"); "
                "SHELL=/bin/sh exec srun --quiet --exact $QUORVANE_STEP_OPTIONS -N1 -n1 -c1 "
                "--mem=0 --export=ALL -J \"$QUORVANE_RUN:$s\" -w \"$n\" /bin/sh -c \"$*\"' "
                "quorvane-parallel-step")
# How GNU parallel ends a step at a stop: SIGTERM to its srun, which cancels the step, and a
# few seconds for that before SIGKILL (which would leave the step running until the job ends).
STEP_TERMSEQ = "TERM,5000,KILL,25"
# How long a stop waits for the steps to be cancelled so.
STEP_END_SECONDS = 6.0


def in_job(environ):
    """Whether ENVIRON is that of a Slurm job (or one of its steps)."""
    return bool(environ.get("SLURM_JOB_ID"))


def cpus_per_node(text):
    """The CPUs of each node, in order, from SLURM_JOB_CPUS_PER_NODE TEXT, whose form is like
    "72(x2),36" (two nodes of 72 and one of 36); raises ValueError for another form."""
    counts = []
    for item in text.split(","):
        match = re.fullmatch(r"([0-9]+)(?:\(x([0-9]+)\))?", item.strip())
        if match is None or int(match.group(1)) == 0:
            raise ValueError(text)
        counts += [int(match.group(1))] * int(match.group(2) or 1)
    return counts


def scontrol(*words):
    """What scontrol WORDS writes; raises UsageError where it cannot be run or fails."""
    try:
        done = subprocess.run(["scontrol", *words], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as error:
        raise UsageError(f"--slurm: scontrol {' '.join(words)} could not be run: "
                         f"{getattr(error, 'strerror', None) or error}") from None
    if done.returncode != 0:
        words_said = done.stderr.strip().split("\n")[-1] if done.stderr.strip() else \
            f"status {done.returncode}"
        raise UsageError(f"--slurm: scontrol {' '.join(words)} failed: {words_said}")
    return done.stdout


def job_machines(environ):
    """The nodes of the job of ENVIRON as machines, each with its CPUs in the job as its number of
    jobs and a host group of its own, known to answer and needing no copy; raises UsageError
    outside a job or where the job's nodes cannot be told."""
    if not in_job(environ):
        raise UsageError("--slurm runs inside a Slurm job: submit it with sbatch (see "
                         "quorvane-parallel(1)), or leave --slurm out")
    nodelist = environ.get("SLURM_JOB_NODELIST") or environ.get("SLURM_NODELIST")
    cpus = environ.get("SLURM_JOB_CPUS_PER_NODE")
    if not nodelist or not cpus:
        raise UsageError("--slurm: SLURM_JOB_NODELIST and SLURM_JOB_CPUS_PER_NODE do not tell "
                         "the job's nodes")
    nodes = scontrol("show", "hostnames", nodelist).split()
    try:
        counts = cpus_per_node(cpus)
    except ValueError:
        raise UsageError(f'--slurm: SLURM_JOB_CPUS_PER_NODE "{cpus}" is not a list of CPUs '
                         "a node") from None
    if len(counts) != len(nodes):
        raise UsageError(f'--slurm: SLURM_JOB_CPUS_PER_NODE "{cpus}" names {len(counts)} '
                         f"nodes, SLURM_JOB_NODELIST {len(nodes)}")
    machines = [Machine("", count, node, watched=False) for node, count in zip(nodes, counts)]
    name_groups(machines)
    return machines


def max_steps(config_text):
    """MaxStepCount as `scontrol show config` CONFIG_TEXT tells it, else DEFAULT_MAX_STEPS."""
    match = re.search(r"^MaxStepCount\s*=\s*([0-9]+)", config_text, re.M)
    return int(match.group(1)) if match else DEFAULT_MAX_STEPS


def step_budget(config_text):
    """How many steps one job may start: Slurm's MaxStepCount, as `scontrol show config`
    CONFIG_TEXT tells it, less STEP_MARGIN."""
    return max(1, max_steps(config_text) - STEP_MARGIN)


def step_options(config_text, nodes_text):
    """What srun needs besides for a step of one CPU on the job's nodes, as `scontrol show
    config` CONFIG_TEXT and `scontrol -o show node` NODES_TEXT tell them: where Slurm hands out
    whole cores (CR_Core, CR_Socket) of more than one thread, a step of one CPU takes a core and
    half the CPUs would stay idle, so the steps overlap (--overlap), as many at once on a node
    as it has CPUs in the job, which GNU parallel's job slots keep to."""
    select = re.search(r"^SelectTypeParameters\s*=\s*(\S+)", config_text, re.M)
    by_core = select is not None and re.search(r"CR_(CORE|SOCKET)", select.group(1), re.I)
    threads = [int(t) for t in re.findall(r"\bThreadsPerCore=([0-9]+)", nodes_text)]
    return "--overlap" if by_core and any(t > 1 for t in threads) else ""


def time_left(text):
    """The seconds that `squeue -o %L` TEXT gives a job ("[DAYS-][HOURS:]MINUTES:SECONDS"), or
    None where it has no limit or does not tell."""
    found = re.fullmatch(r"\s*(?:([0-9]+)-)?(?:([0-9]+):)?([0-9]+):([0-9]+)\s*", text)
    if found is None:
        return None
    days, hours, minutes, seconds = (int(g or 0) for g in found.groups())
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds


def squeue(*words):
    """What squeue WORDS writes, or None where it cannot be run or fails."""
    try:
        done = subprocess.run(["squeue", *words], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout if done.returncode == 0 else None


class Job:
    """The Slurm job of ENVIRON, as the driver runs in it: its nodes as machines, the steps it
    may start, the options its steps need, and the seconds left to it when it was read (None:
    no limit, or not told); raises UsageError outside a job or where its nodes cannot be
    told."""

    def __init__(self, environ):
        self.machines = job_machines(environ)
        config = scontrol("show", "config")
        self.steps = step_budget(config)
        names = ",".join(m.login for m in self.machines)
        self.step_options = step_options(config, scontrol("-o", "show", "node", names))
        self.left = time_left(squeue("-h", "-j", environ["SLURM_JOB_ID"], "-o", "%L") or "")

