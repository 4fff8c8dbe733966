#!/bin/bash
# A search for amicable pairs with quorvane-parallel as a chain of Slurm jobs. Copy this file,
# edit the settings below and the #SBATCH lines, and submit it once:
#   sbatch quorvane-parallel.sbatch
# Each job goes on with the run kept in RUN_DIR, on every CPU it was given (each slice a step of
# the job). Shortly before its time limit, Slurm's early signal (USR1) stops the run, which
# keeps its place, and the job submits the next one, which starts once this one has ended. The
# chain ends by itself when the run is whole (its output in PAIRS), when it fails, or when a
# job finished no slice; scancel of a job stops the chain, its run kept (submit again to go
# on). Each job writes what it did to its log (--output); docs/slurm.md says more. The nodes
# must be allowed to submit jobs (sbatch), as the login node is.
#SBATCH --job-name=quorvane
#SBATCH --nodes=2
#SBATCH --exclusive
# A node that fails is set aside by the driver, and the job goes on with the others.
#SBATCH --no-kill
#SBATCH --time=01:00:00
#SBATCH --signal=B:USR1@120
#SBATCH --output=quorvane-%j.log

# The settings: the interval, the run folder and the file for the result, on a file system that
# every node and the login node share (a chain has a run folder of its own; a second chain on
# the same one is turned away); what each job runs first to set up what the driver needs (a
# shell command line, such as: module load python/3.11); the driver, as the words that start
# it (its path, or an interpreter and its path; its quorvane beside it, or on the path, at the
# same path on every node) and its options: --plain writes two numbers a pair line, and
# nothing else; without it PAIRS holds what one quorvane run writes, time report and all.
FIRST=1
END=4294967295
RUN_DIR=$HOME/quorvane-run
PAIRS=$RUN_DIR.pairs.txt
SETUP=
DRIVER=(quorvane-parallel)
OPTIONS=(--plain)

set -u

# say TEXT: a line of the job's log, with the time.
say() {
  printf '%s %s: %s\n' "$(date +%H:%M:%S)" "job $SLURM_JOB_ID" "$1" >&2
}

# run_status: the run's status as one line of JSON (--status --json), or nothing for a run
# folder that holds no run yet. field NAME JSON: the field NAME of JSON, a number or a string.
run_status() {
  "${DRIVER[@]}" --status "$RUN_DIR" --json 2>/dev/null
}
field() {
  sed -n -e "s/.*\"$1\": \"\([^\"]*\)\".*/\1/p" -e "s/.*\"$1\": \([0-9][0-9.]*\).*/\1/p" \
    <<<"$2"
}

# bound TEXT: the value of TEXT where it is a bound as the driver reads it (decimal, octal with
# a leading 0, hexadecimal with 0x), else nothing, for the driver to say what is wrong.
bound() {
  [[ $1 =~ ^(0[xX][0-9a-fA-F]{1,8}|0[0-7]{0,11}|[1-9][0-9]{0,9})$ ]] && echo $(($1))
}

# An interval that holds nothing to search ends the chain at once.
first=$(bound "$FIRST") end=$(bound "$END")
if [ -n "$first" ] && [ -n "$end" ] && [ "$first" -ge "$end" ]; then
  say "FIRST ($FIRST) is not below END ($END): there is nothing to search, and the chain ends"
  exit 1
fi

if [ -n "$SETUP" ]; then
  eval "$SETUP" || {
    say "the set-up ($SETUP) failed with status $?: the chain ends"
    exit 1
  }
fi

# A run folder that another driver holds (another chain's job, or a run started by hand) is
# left as it is: this job changes nothing and the chain ends. The searches of a driver that has
# ended are waited for a minute.
run=$(run_status)
for _ in $(seq 60); do
  [ "$(field state "$run")" = ending ] || break
  sleep 1
  run=$(run_status)
done
case $(field state "$run") in
  running | ending)
    holder="pid $(field pid "$run") on $(field host "$run")"
    [ -n "$(field job "$run")" ] && holder="job $(field job "$run") ($holder)"
    say "$RUN_DIR is in use by $holder: this job changes nothing there, and the chain ends"
    exit 1
    ;;
esac
before=$(field "done" "$run")
before=${before:-0}

# The job's own temporary folder, for the driver's and GNU parallel's files: they stay on this
# node and go with the job. (The next job is submitted with TMPDIR as it was.)
job_tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-job$SLURM_JOB_ID.XXXXXX") || exit 1
trap 'rm -rf -- "$job_tmp"' EXIT

# USR1 (the time limit is near) and TERM (scancel, or the limit itself) stop the driver as any
# stop does; which came decides whether the chain goes on.
why=
driver_pid=
# shellcheck disable=SC2317 # called by the traps
stop_driver() {
  [ -n "$why" ] || say "$1: the run stops"
  why=${why:-$1}
  [ -n "$driver_pid" ] && kill -TERM "$driver_pid" 2>/dev/null
}
trap 'stop_driver "the time limit is near"' USR1
trap 'stop_driver "the job was cancelled"' TERM INT

say "going on with [$FIRST, $END] in $RUN_DIR, $before slices done before; the pairs found so \
far: ${DRIVER[*]} --pairs $RUN_DIR"
# The driver fits a new run's slices to the time before the early signal, which the #SBATCH
# --signal line above gives.
early=$(sed -n 's/^#SBATCH --signal=[^@]*@\([0-9][0-9]*\).*/\1/p' "$0" | head -n 1)
# The driver's output goes into a file of this job's own beside PAIRS, which no other job
# writes, and becomes PAIRS once the run is whole.
part=$PAIRS.part-$SLURM_JOB_ID
: >"$part" || {
  say "cannot write $part: the chain ends"
  exit 1
}
TMPDIR=$job_tmp "${DRIVER[@]}" --slurm ${early:+--early-signal "$early"} "${OPTIONS[@]}" \
  --run-dir "$RUN_DIR" "$FIRST" "$END" >"$part" &
driver_pid=$!
# A trapped signal ends wait early; the driver is waited for until it has ended.
status=0
wait "$driver_pid" || status=$?
while kill -0 "$driver_pid" 2>/dev/null; do
  status=0
  wait "$driver_pid" || status=$?
done
after=$(field "done" "$(run_status)")
after=${after:-0}

if [ "$status" -eq 0 ]; then
  if ! mv -f -T -- "$part" "$PAIRS"; then
    say "the run is whole, but its output could not be moved to $PAIRS (see above): the chain \
ends; ${DRIVER[*]} --run-dir $RUN_DIR > FILE writes it again"
    exit 1
  fi
  say "the run is whole: its output is in $PAIRS; the chain ends"
  exit 0
fi
rm -f -- "$part"
# 75: the job started as many steps as Slurm allows one job.
if [ "$why" = "the time limit is near" ] || { [ -z "$why" ] && [ "$status" -eq 75 ]; }; then
  if [ "$after" -le "$before" ]; then
    say "no slice was finished in this job ($after done): the chain ends; give the jobs more time"
    exit 1
  fi
  say "stopped ($why) with $after slices done, $((after - before)) of them in this job"
  next=$(sbatch --parsable --job-name="$SLURM_JOB_NAME" --dependency="afterany:$SLURM_JOB_ID" \
    "$0") || {
    say "the next job could not be submitted: the chain ends; submit this script again to go on"
    exit 1
  }
  say "job $next goes on once this one has ended"
  exit 0
fi
if [ -n "$why" ]; then
  say "stopped ($why) with $after slices done: the chain ends; submit this script again to go on"
else
  say "quorvane-parallel failed with status $status (see above): the chain ends"
fi
exit 1
