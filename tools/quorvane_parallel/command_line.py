"""The command line: the interval, the jobs, the machines, the run folder and the options."""

import argparse
import re

from .constants import LIMIT, MOST_JOBS, NAME
from .failures import UsageError

# With no machine answering for this long, the run gives up (--max-outage).
MAX_OUTAGE_SECONDS = 900.0
# The share of slices run twice on a run of two machines or more, unless --check says.
DEFAULT_CHECK = 0.02
# Tries a second that the driver and GNU parallel start over ssh, as measured here (bench/parallel
# over three test hosts of 16 jobs each: 2381 tries in 54 s, some 44 a second): a new run's
# slices are cut so that its slots ask for no more (--start-rate).
START_RATE = 40.0
# The word for the default number of jobs, one for each core.
CORES = "cores"
JOBS_HELP = f"a whole number from 1 to {MOST_JOBS}, or {CORES}"


def jobs_value(text):
    """JOBS or -j read from TEXT: a whole decimal number from 1 to MOST_JOBS, or CORES (one job
    for each core, the default); raises argparse.ArgumentTypeError saying what is wrong."""
    if text == CORES:
        return CORES
    if not re.fullmatch(r"[0-9]+", text) or int(text) == 0:
        raise argparse.ArgumentTypeError(f'"{text}" is not a number of jobs: give {JOBS_HELP}')
    if int(text) > MOST_JOBS:
        raise argparse.ArgumentTypeError(
            f'"{text}" is more jobs than one machine runs: give {JOBS_HELP}')
    return int(text)


def share_value(text):
    """A share read from TEXT: a decimal fraction from 0 to 1 ("0.05", "1", ".5"); raises
    argparse.ArgumentTypeError saying what is wrong."""
    if not re.fullmatch(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)", text) or float(text) > 1:
        raise argparse.ArgumentTypeError(f'"{text}" is not a share: give a fraction from 0 to 1, '
                                         "such as 0.05")
    return float(text)


def positive(text):
    """TEXT read as a positive finite number, or None where it is none."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if 0 < value < float("inf") else None


def seconds_setting(environ, name, default):
    """The value of the test setting NAME in ENVIRON, a positive number of seconds, else DEFAULT;
    raises UsageError for one that is no positive number."""
    text = environ.get(name)
    if text is None:
        return default
    seconds = positive(text)
    if seconds is None:
        raise UsageError(f'{name} "{text}" is not a positive number')
    return seconds


def rate_value(text):
    """A positive number of tries a second read from TEXT; raises argparse.ArgumentTypeError."""
    rate = positive(text)
    if rate is None:
        raise argparse.ArgumentTypeError(f'"{text}" is not a positive number of tries a second')
    return rate


def seconds_value(text):
    """A positive number of seconds read from TEXT; raises argparse.ArgumentTypeError."""
    seconds = positive(text)
    if seconds is None:
        raise argparse.ArgumentTypeError(f'"{text}" is not a positive number of seconds')
    return seconds


def make_parser(version):
    """The argument parser, with the usage line and help text of the command; --version shows
    VERSION."""
    parser = argparse.ArgumentParser(
        prog=NAME,
        usage=f"{NAME} [options] FIRST END [JOBS]\n"
        f"       {NAME} [options] --run-dir DIR\n"
        f"       {NAME} --status DIR [--json]\n"
        f"       {NAME} --pairs DIR [--plain]",
        description="Searches the interval [FIRST, END] for amicable pairs with many quorvane "
        "processes at once, run by GNU parallel, and writes what one quorvane run over the "
        "interval writes after its prompts. FIRST and END are decimal, octal with a leading 0 "
        f"or hexadecimal with 0x, at most {LIMIT}.",
        epilog="The program is sent to other machines through ssh and rsync, and removed at the "
        "end. A run stopped with --run-dir goes on where it stopped, with its jobs and machines, "
        f"when {NAME} --run-dir DIR is given again; see quorvane-parallel(1).")
    parser.add_argument("bounds", nargs="*", metavar="FIRST END [JOBS]",
                        help="the interval, and the number of jobs at once (default: one for "
                        f"each core, which {CORES} asks for again)")
    parser.add_argument("-j", "--jobs", type=jobs_value, metavar="N",
                        help="run N jobs at once, as JOBS does")
    parser.add_argument("-S", "--sshlogin", action="append", default=[], metavar="SSHLOGINS",
                        help="run on these machines, in GNU parallel's syntax: 2/user@host for "
                        "two jobs there, : for this machine, several separated by commas")
    parser.add_argument("--sshloginfile", action="append", default=[], metavar="FILE",
                        help="the same, one machine a line")
    parser.add_argument("--run-dir", metavar="DIR",
                        help="keep the run's record in DIR, and go on with the run recorded "
                        "there")
    parser.add_argument("--status", metavar="DIR",
                        help="tell how far the run recorded in DIR has come, and stop")
    parser.add_argument("--pairs", metavar="DIR",
                        help="write the pairs found so far in the run recorded in DIR, and stop "
                        "(it changes nothing there)")
    parser.add_argument("--json", action="store_true",
                        help="with --status: tell it as one line of JSON, for scripts")
    parser.add_argument("--max-outage", type=seconds_value, default=MAX_OUTAGE_SECONDS,
                        metavar="SECONDS",
                        help="give up when no machine has answered for SECONDS (default: "
                        f"{MAX_OUTAGE_SECONDS:.0f})")
    parser.add_argument("--check", type=share_value, metavar="SHARE",
                        help="run this share of the slices (0 to 1) a second time on another "
                        "machine and compare the results (default: "
                        f"{DEFAULT_CHECK:g} on two machines or more, 0 on this one alone)")
    parser.add_argument("--start-rate", type=rate_value, metavar="TRIES",
                        help="cut a new run's slices long enough that its slots start at most "
                        "about TRIES tries a second in all (default: "
                        f"{START_RATE:g}, what GNU parallel keeps up with over ssh)")
    parser.add_argument("--slurm", action="store_true",
                        help="inside a Slurm job: run each slice as a step of the job, on every "
                        "CPU it was given, with the program at its path here")
    parser.add_argument("--early-signal", type=seconds_value, metavar="SECONDS",
                        help="with --slurm: the job's early signal comes SECONDS before its time "
                        "limit (--signal=B:USR1@SECONDS); a new run's slices fit a quarter of "
                        "what is left before it")
    parser.add_argument("--plain", action="store_true",
                        help="write each pair as its two numbers, one pair a line, and nothing "
                        "else")
    parser.add_argument("--version", action="version", version=f"{NAME} {version}")
    return parser


def parse(argv, version):
    """Reads the command line ARGV into a namespace: bounds read into first and end (None for
    a resume without them), jobs None where neither JOBS nor -j is given; exits 2 with a usage
    message where it is wrong, or raises UsageError for a bound that is not one."""
    parser = make_parser(version)
    args = parser.parse_args(argv)
    bounds = args.bounds
    if args.pairs is not None:
        if args.status is not None or bounds or args.run_dir or args.sshlogin or \
                args.sshloginfile or args.jobs or args.check is not None or args.slurm or \
                args.start_rate is not None or args.early_signal is not None or args.json:
            parser.error("--pairs takes no other arguments but --plain")
        return args
    if args.status is not None:
        if bounds or args.run_dir or args.sshlogin or args.sshloginfile or args.jobs or \
                args.plain or args.check is not None or args.slurm:
            parser.error("--status takes no other arguments")
        if args.start_rate is not None or args.early_signal is not None:
            parser.error("--status takes no other arguments")
        return args
    if args.json:
        parser.error("--json goes with --status")
    if args.early_signal is not None and not args.slurm:
        parser.error("--early-signal goes with --slurm")
    if args.slurm and (args.sshlogin or args.sshloginfile):
        parser.error("--slurm runs on the job's nodes: give it without -S and --sshloginfile")
    if len(bounds) > 3:
        parser.error("too many arguments: give FIRST, END and at most JOBS")
    if len(bounds) == 1 or (not bounds and not args.run_dir):
        parser.error("give FIRST and END" + (", or neither with --run-dir" if args.run_dir
                                              else ""))
    if len(bounds) == 3:
        try:
            jobs = jobs_value(bounds[2])
        except argparse.ArgumentTypeError as error:
            parser.error(f"JOBS {error}")
        if args.jobs is not None:
            parser.error("give JOBS or -j, not both")
        args.jobs = jobs
    if args.slurm and args.jobs is not None:
        parser.error("--slurm runs a job on each CPU of the Slurm job: give it without JOBS "
                     "and -j")
    args.first = read_bound("FIRST", bounds[0]) if bounds else None
    args.end = read_bound("END", bounds[1]) if bounds else None
    return args


def read_bound(what, text):
    """The value of TEXT, a bound named WHAT in messages, written in decimal, in octal with a
    leading 0 or in hexadecimal with 0x/0X, whole and without a sign; raises UsageError saying
    why when it is not one or is above LIMIT."""
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        value = int(text[2:], 16)
    elif re.fullmatch(r"0[0-7]*", text):
        value = int(text, 8)
    elif re.fullmatch(r"[1-9][0-9]*", text):
        value = int(text)
    else:
        raise UsageError(f'{what} "{text}" is not a number: write it in decimal, in octal with a '
                         "leading 0 or in hexadecimal with 0x, without a sign")
    if value > LIMIT:
        raise UsageError(f'{what} "{text}" is above {LIMIT}')
    return value
