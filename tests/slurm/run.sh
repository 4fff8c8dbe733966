#!/usr/bin/env bash
# The driver on a real Slurm cluster made on this machine (cluster.sh: munge, a slurmctld and
# three slurmd, all of the test's own): the shipped batch script, copied and edited as a user
# would, runs a search as a chain of jobs of a minute each, each stopped by its time limit's
# early signal and submitting the next, until the run is whole. Checked: the chain ran to its end
# by itself, over three jobs or more stopped by their limit, each of which left the driver's stop
# line in its log; the result is one run's pairs byte for byte; every job ended COMPLETED; no
# step, process or temporary folder is left. Then chains side by side: one cancelled with
# scancel, which ends for good with its run kept to go on with, one whose slices outlast its
# job, which ends after its first job, saying that no slice was finished, and one whose program
# fails; a chain whose tries on one node are raced; and a chain whose job starts while another
# chain's holds its run folder, which names that job and changes nothing, beside one whose result
# cannot be moved into place, which says so and ends with status 1.
# Usage: run.sh BUILD_DIR, as root (slurmd runs as root); skipped otherwise, with status 77.
# shellcheck disable=SC2317 # the checks and traps call the functions below
set -uo pipefail

build=$(cd "${1:-build}" && pwd) || exit 1
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../tools/quorvane-parallel.sbatch
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the Slurm tests need root, to start slurmd"
  exit 77
fi
for file in "$build/quorvane-parallel" "$build/quorvane"; do
  [ -x "$file" ] || { echo "no $file: build first" >&2; exit 1; }
done

# shellcheck source=tests/slurm/cluster.sh
source "$here/cluster.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/qvs$$.XXXXXX") || exit 1
# shellcheck disable=SC2317 # called by the traps
end_all() {
  cluster_down
  rm -rf -- "$dir"
}
trap end_all EXIT
trap 'exit 130' INT TERM

failed=0
# check NAME COMMAND...: COMMAND (a test) passed or failed, under NAME.
check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    failed=1
  fi
}

started=$SECONDS
mkdir "$dir/cluster" && cluster_up "$dir/cluster" || exit 1
echo "the cluster is up in $((SECONDS - started)) s"

# The folder the nodes share: the driver, and as its quorvane a script that sleeps SECONDS first
# (made by slow_program SECONDS), so that a few slices last long without keeping the cores busy.
slow_program() {
  mkdir -p "$dir/slow$1"
  ln -s "$build/quorvane-parallel" "$dir/slow$1/quorvane-parallel"
  printf '#!/bin/sh\nsleep %s\nexec %s\n' "$1" "$build/quorvane" >"$dir/slow$1/quorvane"
  chmod +x "$dir/slow$1/quorvane"
}
slow_program 2
slow_program 200
# slow0: a program that fails at once, so that the run fails.
slow_program 0
printf '#!/bin/sh\necho "broken on purpose" >&2\nexit 3\n' >"$dir/slow0/quorvane"
# slow3: as slow2, but 30 s on n2, where each try is raced and ended once its race is won.
slow_program 3
# shellcheck disable=SC2016 # expanded by the program's shell
printf '#!/bin/sh\n[ "$SLURMD_NODENAME" = n2 ] && exec sleep 30\nsleep 1\nexec %s\n' \
  "$build/quorvane" >"$dir/slow3/quorvane"

# The pairs of [1, END] as the driver writes them with --plain, from one run of the program.
expected_pairs() {
  printf '1 %s\n' "$1" | "$build/quorvane" | sed -n '/    end: $/,$p' | LC_ALL=C tr -d '\261' |
    awk '$1 ~ /^[0-9]+$/ && NF == 2 { print $1, $2 }'
}

# chain NAME NODES SECONDS END SIGNAL [TIME]: submits the batch script, copied into $dir/NAME and edited
# there as its user would: the search of [1, END] with the program that sleeps SECONDS, on NODES
# nodes, in jobs of TIME minutes (default 1) that are signalled SIGNAL seconds before their
# limit, their logs in $dir/NAME; the run folder $dir/NAME/run (or RUN_OF's, another chain's)
# and the result in $dir/NAME/pairs.txt (or PAIRS_AT). Each job's temporary folder is made in
# $dir/tmp. Slices hold SLICE_SECONDS of work (default 0.004: some 400 slices of [1, 10^6]).
# Writes the first job's id.
chain() {
  local name=$1 nodes=$2 seconds=$3 end=$4 signal=$5 time=${6:-1}
  local run_dir=$dir/${RUN_OF:-$name}/run pairs=${PAIRS_AT:-$dir/$1/pairs.txt}
  mkdir -p "$dir/$name" "$dir/tmp"
  sed -e "s|^#SBATCH --job-name=.*|#SBATCH --job-name=$name|" \
    -e "s|^#SBATCH --nodes=.*|#SBATCH --nodes=$nodes|" \
    -e "s|^#SBATCH --time=.*|#SBATCH --time=$time|" \
    -e "s|^#SBATCH --signal=.*|#SBATCH --signal=B:USR1@$signal|" \
    -e "s|^#SBATCH --output=.*|#SBATCH --output=$dir/$name/job-%j.log|" \
    -e "s|^END=.*|END=$end|" -e "s|^RUN_DIR=.*|RUN_DIR=$run_dir|" \
    -e "s|^PAIRS=.*|PAIRS=$pairs|" \
    -e "s|^DRIVER=.*|DRIVER=$dir/slow$seconds/quorvane-parallel|" \
    "$script" >"$dir/$name/chain.sbatch"
  cmp -s "$script" "$dir/$name/chain.sbatch" && { echo "the script was not edited" >&2; return 1; }
  (cd "$dir/$name" && TMPDIR=$dir/tmp QUORVANE_PARALLEL_SLICE_SECONDS=${SLICE_SECONDS:-0.004} \
    QUORVANE_PARALLEL_RACE_SECONDS=3 sbatch --parsable chain.sbatch)
}

# chain_over NAME SECONDS: waits up to SECONDS for the jobs named NAME to be gone from the
# queue, none pending or running.
chain_over() {
  local until=$((SECONDS + $2))
  while [ -n "$(squeue -h -n "$1" -o %i)" ]; do
    [ "$SECONDS" -lt "$until" ] || { echo "  $1: still queued after $2 s"; return 1; }
    sleep 1
  done
}

# The ids of the jobs of chain NAME, in order, from their logs.
jobs_of() {
  find "$dir/$1" -name 'job-*.log' -printf '%f\n' | sed 's/job-\([0-9]*\)\.log/\1/' | sort -n
}

# The state of job ID as Slurm's job completion log has it.
job_state() {
  sed -n "s/^JobId=$1 .* JobState=\([A-Z_]*\) .*/\1/p" "$dir/cluster/jobcomp.log"
}

# A table of the jobs of chain NAME: each with its start and end, its state and how its log
# ends, and the driver's stop line where it left one.
job_table() {
  local id line
  for id in $(jobs_of "$1"); do
    line=$(grep "^JobId=$id " "$dir/cluster/jobcomp.log")
    printf '  job %s: %s to %s, %s; %s\n' "$id" \
      "$(sed -n 's/.* StartTime=[^T]*T\([^ ]*\) .*/\1/p' <<<"$line")" \
      "$(sed -n 's/.* EndTime=[^T]*T\([^ ]*\) .*/\1/p' <<<"$line")" "$(job_state "$id")" \
      "$(tail -n 1 "$dir/$1/job-$id.log")"
    grep -h -e '^quorvane-parallel: stopped' -e ': the run stops$' "$dir/$1/job-$id.log" |
      sed 's/^/    /'
  done
}

# Each of chain NAME's jobs ended in STATE.
all_jobs() {
  local id state ok=0
  for id in $(jobs_of "$1"); do
    state=$(job_state "$id")
    [ "$state" = "$2" ] || { echo "  job $id: $state, not $2"; ok=1; }
  done
  return "$ok"
}

# The jobs of chain NAME stopped by their time limit, each with the driver's stop line in its
# log, are AT_LEAST in number.
stopped_by_limit() {
  local id count=0 ok=0
  for id in $(jobs_of "$1"); do
    grep -q 'stopped (the time limit is near)' "$dir/$1/job-$id.log" || continue
    count=$((count + 1))
    grep -q '^quorvane-parallel: stopped with [0-9]* of [0-9]* slices done' \
      "$dir/$1/job-$id.log" || { echo "  job $id: no stop line"; ok=1; }
  done
  echo "  $1: $count jobs stopped by their limit"
  [ "$count" -ge "$2" ] && return "$ok"
}

# No step of any job, no process that runs a program of the test's or that a job of this
# cluster started (another cluster's may run beside it), and no temporary folder are left.
nothing_left() {
  local steps pids pid
  steps=$(squeue -h -s -o %i)
  [ -z "$steps" ] || { echo "  steps left: $steps"; return 1; }
  pids=
  for pid in $(ps -e -o pid=); do
    [ "$pid" = $$ ] && continue
    if grep -qs -z -x "SLURM_CLUSTER_NAME=$CLUSTER_NAME" "/proc/$pid/environ" ||
      tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "$dir/slow"; then
      pids+=" $pid"
    fi
  done
  [ -z "$pids" ] || { echo "  left running:$pids"; ps -o pid,args -p "${pids# }"; return 1; }
  [ -z "$(ls -A "$dir/tmp")" ] || { echo "  left in the temporary folder: $(ls -A "$dir/tmp")"; return 1; }
}

# The chain over [1, 10^6]: slices of some 700 numbers, each some 2 s, on 6 CPUs.
end=1000000
expected_pairs "$end" >"$dir/expected.txt"
[ "$(wc -l <"$dir/expected.txt")" -ge 40 ] || { echo "no expected pairs"; exit 1; }
first=$(chain whole 3 2 "$end" 10) || exit 1
echo "chain whole: first job $first"
chain_over whole 720
check "whole: the chain ran to its end by itself" \
  grep -q 'the run is whole' "$dir/whole/job-$(jobs_of whole | tail -n 1).log"
job_table whole
check "whole: the result is one run's pairs, byte for byte" \
  cmp "$dir/expected.txt" "$dir/whole/pairs.txt"
check "whole: three jobs or more stopped by their limit, each with its stop line" \
  stopped_by_limit whole 3
check "whole: every job ended COMPLETED" all_jobs whole COMPLETED
check "whole: nothing left behind" nothing_left

# Side by side: a chain cancelled once a slice is done, one whose slices outlast its job, and
# one whose program fails.
cancelled=$(chain cancelled 1 2 "$end" 30) || exit 1
chain stuck 1 200 "$end" 50 >/dev/null || exit 1
chain failing 1 0 "$end" 30 >/dev/null || exit 1
until_done=$((SECONDS + 60))
until "$dir/slow2/quorvane-parallel" --status "$dir/cancelled/run" 2>/dev/null |
  grep -q '^\[1, [0-9]*\]: [1-9][0-9]* of'; do
  [ "$SECONDS" -lt "$until_done" ] || break
  sleep 0.5
done
scancel "$cancelled"
chain_over cancelled 60
chain_over stuck 150
chain_over failing 60
job_table cancelled
job_table stuck
job_table failing
check "cancelled: one job, whose log says the chain ends" \
  test "$(jobs_of cancelled)" = "$cancelled" -a \
  -n "$(grep 'stopped (the job was cancelled) with [1-9][0-9]* slices done: the chain ends' \
    "$dir/cancelled/job-$cancelled.log")"
check "cancelled: the run is kept, to go on with" \
  grep -q '^stopped: .* goes on with it$' \
  <("$dir/slow2/quorvane-parallel" --status "$dir/cancelled/run")
check "stuck: one job, whose log says no slice was finished" \
  test "$(jobs_of stuck | wc -l)" = 1 -a \
  -n "$(grep -h 'no slice was finished in this job' "$dir"/stuck/job-*.log)"
check "failing: one job, whose log says the run failed and the chain ends" \
  test "$(jobs_of failing | wc -l)" = 1 -a \
  -n "$(grep -h 'quorvane-parallel failed with status 1 (see above): the chain ends' \
    "$dir"/failing/job-*.log)"
check "side by side: nothing left behind" nothing_left

# A chain of one job on every node, where n2 takes 30 s for a try: each of its tries is raced
# on another node, and ended as a step once the race is won, long before its 30 s.
SLICE_SECONDS=0.02 chain raced 3 3 "$end" 10 5 >/dev/null || exit 1
oldest=0
while [ -n "$(squeue -h -n raced -o %i)" ]; do
  # The tries' sleeps of this cluster's steps, not any other sleep of the machine.
  for pid in $(ps -C sleep -o pid=,args= | awk '$3 == 30 { print $1 }'); do
    grep -qs -z -x "SLURM_CLUSTER_NAME=$CLUSTER_NAME" "/proc/$pid/environ" || continue
    age=$(ps -o etimes= -p "$pid" | tr -d ' ')
    [ -n "$age" ] || continue
    [ "$age" -gt "$oldest" ] && oldest=$age
  done
  sleep 0.5
done
job_table raced
check "raced: the run is whole, its result one run's pairs" cmp "$dir/expected.txt" "$dir/raced/pairs.txt"
check "raced: tries on n2 were raced" grep -q 'slice [0-9]* of [0-9]* .* on n2 has run for' \
  "$dir"/raced/job-*.log
echo "  raced: the oldest try on n2 ran for $oldest s"
check "raced: a try ended by its race ended as a step, within 20 s" \
  test "$oldest" -gt 0 -a "$oldest" -lt 20
check "raced: nothing left behind" nothing_left

# Two chains on one run folder: the job of the second, which starts while a job of the first
# holds the folder, names that job, changes nothing there and ends its chain with status 1.
# Beside them, a chain whose result cannot be moved into place, its folder gone while the job
# ran: its job ends with status 1, saying so, not as whole.
# The held chain's jobs last three minutes, so that the early signal, which Slurm may send up
# to a minute early, comes long after the intruder has come and gone.
held=$(chain held 1 2 "$end" 30 3) || exit 1
until_held=$((SECONDS + 60))
until [ -e "$dir/held/pairs.txt.part-$held" ] &&
  "$dir/slow2/quorvane-parallel" --status "$dir/held/run" 2>/dev/null | grep -q 'running it now'; do
  [ "$SECONDS" -lt "$until_held" ] || break
  sleep 0.5
done
check "held: its job holds the run folder" test -e "$dir/held/pairs.txt.part-$held"
# The held job's output file and record, and who holds the folder, as they stand: the job
# goes on writing the first and the journal, but nothing else writes any of them.
held_files() {
  stat -c '%n %i' "$dir/held/pairs.txt.part-$held" "$dir/held/run/lock"
  sha256sum "$dir/held/run/record.json"
  cat "$dir/held/run/lock"
}
before=$(held_files)
RUN_OF=held PAIRS_AT=$dir/held/pairs.txt chain intruder 1 2 "$end" 30 >/dev/null || exit 1
mkdir "$dir/unmovable.out"
PAIRS_AT=$dir/unmovable.out/pairs.txt SLICE_SECONDS=0.0005 chain unmovable 1 2 30000 10 3 \
  >/dev/null || exit 1
until_part=$((SECONDS + 60))
until [ -n "$(ls "$dir/unmovable.out" 2>/dev/null)" ] || [ "$SECONDS" -ge "$until_part" ]; do
  sleep 0.2
done
rm -rf "$dir/unmovable.out"
chain_over intruder 60
after=$(held_files)
scancel "$held"
chain_over held 60
chain_over unmovable 120
job_table intruder
job_table unmovable
echo "  the log of unmovable's job:"
sed 's/^/    /' "$dir"/unmovable/job-*.log
intruder=$(jobs_of intruder)
check "intruder: its job names the job that holds the folder, and ends the chain" \
  grep -q "$dir/held/run is in use by job $held (pid [0-9]* on [^)]*): this job changes nothing there, and the chain ends" \
  "$dir/intruder/job-$intruder.log"
check "intruder: its job ended FAILED" all_jobs intruder FAILED
echo "  held: $before"
check "intruder: the held job's output file, record and lock as they were" \
  test "$before" = "$after"
check "intruder: no output file of its own, and no result" \
  test -z "$(find "$dir/held" -maxdepth 1 -name "*part-$intruder" -o -name pairs.txt)"
check "unmovable: one job, which says that its output could not be moved" \
  test "$(jobs_of unmovable | wc -l)" = 1 -a \
  -n "$(grep -h 'the run is whole, but its output could not be moved to' "$dir"/unmovable/job-*.log)"
check "unmovable: its job ended FAILED" all_jobs unmovable FAILED
check "unmovable: the run is finished, its result kept in the folder" \
  grep -qx finished <("$dir/slow2/quorvane-parallel" --status "$dir/unmovable/run")
check "two chains: nothing left behind" nothing_left

echo "the Slurm tests took $((SECONDS - started)) s"
exit $failed
