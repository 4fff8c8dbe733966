#!/usr/bin/env bash
# The driver on real Slurm clusters made on this machine (cluster.sh: munge, a slurmctld and
# three slurmd, all of the test's own), in three parts, each on a cluster of its own.
#
# Nodes of 2 CPUs: the shipped batch script, copied and edited as a user would, runs a real
# search on one node as a chain of jobs of a minute each, each stopped by its time limit's early
# signal and submitting the next, until the run is whole. Checked: the chain ran to its end by
# itself, over two jobs or more stopped by their limit (two to four as the signal falls: Slurm
# sends it up to a minute early), each of which left the driver's stop line in its log; no slice
# holds more than a quarter of a job's time before its signal; the result is one run's pairs
# byte for byte; every job ended COMPLETED; no step, process or temporary folder is left. Then
# chains side by side: one cancelled with scancel, which ends for good with its run kept to go on
# with, one whose slices outlast its job, which ends after its first job, saying that no slice
# was finished, and one whose program fails; a chain whose tries on one node are raced; and a
# chain whose job starts while another chain's holds its run folder, which names that job and
# changes nothing, beside one whose result cannot be moved into place, which says so and ends
# with status 1.
#
# Nodes of 16 CPUs (as many as the nodes claim; the searches sleep a few seconds first, and mark
# themselves busy meanwhile): a job of the driver alone over all 48 CPUs, stopped by the early
# signal once all are busy, leaves no step 5 s after the driver has ended; a chain with --check
# 0.1, cancelled with scancel once all 48 are busy, leaves nothing; submitted again, it goes on
# to the whole run: exact, COMPLETED, and every step that the slurmd logs show is a try or a
# check of the program that the driver counted, no more than the slices left, their second
# opinions, the races and retries it reports and one check a node.
#
# Nodes of 8 cores of 2 threads, handed out by core (CR_Core): the same whole chain, all 48 CPUs
# busy at once; then a node lost mid-job (its slurmd and step daemons killed by pid, with a short
# SlurmdTimeout): it is set aside and named, the job goes on with the other nodes, and the run is
# exact.
#
# Usage: run.sh BUILD_DIR [PART...], as root (slurmd runs as root); skipped otherwise, with
# status 77. The parts are small, wide and threads, all of them unless named.
# shellcheck disable=SC2317 # the checks and traps call the functions below
set -uo pipefail

build=$(cd "${1:-build}" && pwd) || exit 1
shift
parts=("$@")
((${#parts[@]})) || parts=(small wide threads)
for part in "${parts[@]}"; do
  case $part in
    small | wide | threads) ;;
    *) echo "no part $part: the parts are small, wide and threads" >&2; exit 2 ;;
  esac
done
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

# program NAME BODY: the folder $dir/programs/NAME that the nodes share: the driver, and as its
# quorvane a shell script of BODY, which reads the slice from its input as the program does.
program() {
  mkdir -p "$dir/programs/$1"
  ln -s "$build/quorvane-parallel" "$dir/programs/$1/quorvane-parallel"
  printf '#!/bin/sh\n%s\n' "$2" >"$dir/programs/$1/quorvane"
  chmod +x "$dir/programs/$1/quorvane"
}
program real "exec $build/quorvane"
# Programs that sleep first, so that a few slices last long without keeping the cores busy.
program slow2 "sleep 2; exec $build/quorvane"
program slow200 "sleep 200; exec $build/quorvane"
# One that fails at once, so that the run fails.
program broken 'echo "broken on purpose" >&2; exit 3'
# As slow2, but 30 s on n2, where each try is raced and ended once its race is won.
# shellcheck disable=SC2016 # expanded by the program's shell
program raced "[ \"\$SLURMD_NODENAME\" = n2 ] && exec sleep 30; sleep 1; exec $build/quorvane"
# One that marks itself busy in $dir/busy for the 4 s it sleeps, and notes how many searches
# were marked as it began: the most at once is how many CPUs ran a search at once. Stopped by
# SIGTERM, it takes a second to end, as a search on a loaded node may.
program busy "mark=$dir/busy/\$SLURMD_NODENAME-\$\$; : >\"\$mark\"; ls $dir/busy | wc -l >>$dir/busy.log
trap 'sleep 1; exit 143' TERM
sleep 4 & wait \$!
rm -f \"\$mark\"; exec $build/quorvane"

# busy_reset: forgets the searches marked busy before. most_busy: the most marked at once.
busy_reset() {
  rm -rf "$dir/busy" "$dir/busy.log"
  mkdir "$dir/busy"
  : >"$dir/busy.log"
}
most_busy() {
  sort -n "$dir/busy.log" | tail -n 1
}
# until_busy COUNT SECONDS: waits up to SECONDS until COUNT searches have been busy at once.
until_busy() {
  local until=$((SECONDS + $2))
  until [ "$(most_busy)" -ge "$1" ] 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] || { echo "  not $1 busy at once after $2 s: $(most_busy)"; return 1; }
    sleep 0.2
  done
}

# The pairs of [1, END] as the driver writes them with --plain, from one run of the program.
expected_pairs() {
  printf '1 %s\n' "$1" | "$build/quorvane" | sed -n '/    end: $/,$p' | LC_ALL=C tr -d '\261' |
    awk '$1 ~ /^[0-9]+$/ && NF == 2 { print $1, $2 }'
}

# chain NAME NODES PROGRAM END SIGNAL [TIME]: writes the batch script, copied into $dir/NAME and
# edited there as its user would: the search of [1, END] with the program of $dir/programs/PROGRAM,
# on NODES nodes, in jobs of TIME minutes (default 1) that are signalled SIGNAL seconds before
# their limit, their logs in $dir/NAME, with the driver's options --plain and CHAIN_OPTIONS; the
# run folder $dir/NAME/run (or RUN_OF's, another chain's) and the result in $dir/NAME/pairs.txt
# (or PAIRS_AT). Then submits it (see submit) and writes the first job's id.
chain() {
  local name=$1 nodes=$2 program=$3 end=$4 signal=$5 time=${6:-1}
  local run_dir=$dir/${RUN_OF:-$name}/run pairs=${PAIRS_AT:-$dir/$1/pairs.txt}
  mkdir -p "$dir/$name" "$dir/tmp"
  sed -e "s|^#SBATCH --job-name=.*|#SBATCH --job-name=$name|" \
    -e "s|^#SBATCH --nodes=.*|#SBATCH --nodes=$nodes|" \
    -e "s|^#SBATCH --time=.*|#SBATCH --time=$time|" \
    -e "s|^#SBATCH --signal=.*|#SBATCH --signal=B:USR1@$signal|" \
    -e "s|^#SBATCH --output=.*|#SBATCH --output=$dir/$name/job-%j.log|" \
    -e "s|^END=.*|END=$end|" -e "s|^RUN_DIR=.*|RUN_DIR=$run_dir|" \
    -e "s|^PAIRS=.*|PAIRS=$pairs|" \
    -e "s|^DRIVER=.*|DRIVER=($dir/programs/$program/quorvane-parallel)|" \
    -e "s|^OPTIONS=.*|OPTIONS=(--plain ${CHAIN_OPTIONS:-})|" \
    "$script" >"$dir/$name/chain.sbatch"
  cmp -s "$script" "$dir/$name/chain.sbatch" && { echo "the script was not edited" >&2; return 1; }
  submit "$name"
}

# submit NAME: submits chain NAME's script (again), each job's temporary folder made in
# $dir/tmp, and writes the job's id. Slices hold SLICE_SECONDS of work (default 0.004: some 400
# slices of [1, 10^6]; empty: the cut's own).
submit() {
  local slice=${SLICE_SECONDS-0.004}
  (cd "$dir/$1" && env TMPDIR="$dir/tmp" QUORVANE_PARALLEL_RACE_SECONDS=3 \
    ${slice:+QUORVANE_PARALLEL_SLICE_SECONDS="$slice"} sbatch --parsable chain.sbatch)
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

# The state of job ID as Slurm's job completion log has it last (a job that lost a node is
# logged as RESIZING first).
job_state() {
  sed -n "s/^JobId=$1 .* JobState=\([A-Z_]*\) .*/\1/p" "$dir/cluster/jobcomp.log" | tail -n 1
}

# A table of the jobs of chain NAME: each with its start and end, its state and how its log
# ends, and the driver's stop line where it left one.
job_table() {
  local id line
  for id in $(jobs_of "$1"); do
    line=$(grep "^JobId=$id " "$dir/cluster/jobcomp.log" | tail -n 1)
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

# The steps of job ID that are running, but for its batch and extern steps.
steps_of() {
  squeue -h -s -j "$1" -o %i 2>/dev/null | grep -v -e '\.batch$' -e '\.extern$'
}

# The processes that run a program of the test's (a search, or its driver), or that a job of
# this cluster started (another cluster's may run beside it), but for this shell.
test_processes() {
  local pid
  for pid in $(ps -e -o pid=); do
    [ "$pid" = $$ ] && continue
    if grep -qs -z -x "SLURM_CLUSTER_NAME=$CLUSTER_NAME" "/proc/$pid/environ" ||
      tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "$dir/programs/"; then
      echo "$pid"
    fi
  done
}

# No step of any job, no process of the test's (see test_processes) and no temporary folder are
# left. A job leaves the queue while its last processes may still be ending: what has not ended
# 10 s later is left behind.
nothing_left() {
  local steps pids until=$((SECONDS + 10))
  steps=$(squeue -h -s -o %i)
  [ -z "$steps" ] || { echo "  steps left: $steps"; return 1; }
  while pids=$(test_processes | paste -s -d ' ') && [ -n "$pids" ] && [ "$SECONDS" -lt "$until" ]; do
    sleep 1
  done
  [ -z "$pids" ] || { echo "  left running: $pids"; ps -o pid,ppid,stat,args -p "${pids// /,}"; return 1; }
  [ -z "$(ls -A "$dir/tmp")" ] || { echo "  left in the temporary folder: $(ls -A "$dir/tmp")"; return 1; }
}

# steps_counted NAME ID NODES: the steps that job ID of chain NAME started, as the slurmd logs
# have them, are those its driver says it started, tries and checks of the program (GNU
# parallel's login test, were it run, would add steps of its own); its checks are
# one a node (NODES), and its tries no fewer than the slices left at its start and no more than
# those, their second opinions and the races and retries the run reports.
steps_counted() {
  local log=$dir/$1/job-$2.log nodes=$3 launched said tries checks slices before twice extra
  launched=$(cat "$dir"/cluster/slurmd-n*.log | grep -c "launch task StepId=$2\.[0-9]* ")
  said=$(sed -n 's/^quorvane-parallel: this job has started \([0-9]*\) steps: \([0-9]*\) tries and \([0-9]*\) checks of the program$/\1 \2 \3/p' "$log")
  read -r said tries checks <<<"$said"
  slices=$(sed -n 's/^quorvane-parallel: \([0-9]*\) of \([0-9]*\) slices checked twice.*/\2/p' "$log")
  twice=$(sed -n 's/^quorvane-parallel: \([0-9]*\) of \([0-9]*\) slices checked twice.*/\1/p' "$log")
  before=$(sed -n 's/.*going on with .*, \([0-9]*\) slices done before;.*/\1/p' "$log")
  extra=$(grep -c -e 'raced by a second try' -e ': its try on .* failed: ' "$log")
  echo "  job $2: $launched steps in the slurmd logs; the driver says $said: $tries tries and" \
    "$checks checks, for $((slices - before)) slices left, $twice checked twice in the run" \
    "and $extra races and retries"
  [ -n "$said" ] && [ "$launched" = "$said" ] && [ "$checks" = "$nodes" ] &&
    [ "$tries" -ge $((slices - before)) ] && [ "$tries" -le $((slices - before + twice + extra)) ]
}

# pairs_so_far NAME ID: the command that the log of job ID of chain NAME gives for the pairs
# found so far writes, with --plain, as many as --status counts, all of them true pairs.
pairs_so_far() {
  local command count
  command=$(sed -n 's/.*; the pairs found so far: \(.* --pairs .*\)$/\1/p' "$dir/$1/job-$2.log")
  [ -n "$command" ] || { echo "  no command for the pairs found so far"; return 1; }
  read -r -a command <<<"$command"
  "${command[@]}" --plain >"$dir/$1/so-far.txt" || return 1
  count=$("${command[0]}" --status "${command[-1]}" | sed -n 's/.* \([0-9]*\) pairs found.*/\1/p')
  echo "  $1: $(wc -l <"$dir/$1/so-far.txt") pairs found so far, --status says $count"
  [ "$(wc -l <"$dir/$1/so-far.txt")" = "$count" ] &&
    ! grep -F -x -v -f "$dir/expected.txt" "$dir/$1/so-far.txt"
}

# node_daemons NODE: the pids of NODE's slurmd and step daemons, which hold its log open.
node_daemons() {
  local fd target
  for fd in /proc/[0-9]*/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    [ "$target" = "$dir/cluster/slurmd-$1.log" ] || continue
    fd=${fd#/proc/}
    echo "${fd%%/*}"
  done | sort -u
}

# Part small: nodes of 2 CPUs.
part_small() {
  local end first cancelled until_done oldest pid age held until_held before after intruder
  local until_part reference
  mkdir "$dir/cluster" && cluster_up "$dir/cluster" || exit 1
  echo "small: the cluster is up in $((SECONDS - started)) s"

  # The chain of a real search of [1, 2.4 * 10^7], some 190 s of a core's work by the cut's
  # model, on one node of 2 CPUs, its slices cut by the cut's own rules: no more than a quarter
  # of the 50 s that a job of a minute has before its signal, where its 10-s floor and its 2
  # CPUs alone would cut 8 slices of 24 s. One run of the program gives the truth meanwhile.
  expected_pairs 24000000 >"$dir/expected-real.txt" &
  reference=$!
  first=$(SLICE_SECONDS='' chain whole 1 real 24000000 10) || exit 1
  echo "chain whole: first job $first"
  chain_over whole 720
  check "whole: the chain ran to its end by itself" \
    grep -q 'the run is whole' "$dir/whole/job-$(jobs_of whole | tail -n 1).log"
  job_table whole
  wait "$reference"
  check "whole: the result is one run's pairs, byte for byte" \
    cmp "$dir/expected-real.txt" "$dir/whole/pairs.txt"
  check "whole: no slice holds more than a quarter of a job's 50 s before its signal" \
    python3 - "$here/../../tools" "$dir/whole/run/record.json" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
from quorvane_parallel import slices
cut = json.load(open(sys.argv[2]))["fields"]["slices"]
seconds = [slices.PACE * (slices.work(b) - slices.work(a - 1)) for a, b in cut]
print(f"  whole: {len(cut)} slices, the longest {max(seconds):.1f} s of a core's work")
sys.exit(0 if max(seconds) <= 50 / 4 else 1)
PY
  check "whole: two jobs or more stopped by their limit, each with its stop line" \
    stopped_by_limit whole 2
  check "whole: every job ended COMPLETED" all_jobs whole COMPLETED
  check "whole: nothing left behind" nothing_left

  # The chains below search [1, 10^6]: slices of some 700 numbers, each some 2 s, on 2 CPUs.
  end=1000000
  expected_pairs "$end" >"$dir/expected.txt"
  [ "$(wc -l <"$dir/expected.txt")" -ge 40 ] || { echo "no expected pairs"; exit 1; }

  # Side by side: a chain cancelled once a slice is done, one whose slices outlast its job, and
  # one whose program fails.
  # Jobs of 2 minutes: Slurm may send the early signal up to a minute before it is due (sbatch(1),
  # --signal), which in a job of one minute can be at its start.
  cancelled=$(chain cancelled 1 slow2 "$end" 30 2) || exit 1
  chain stuck 1 slow200 "$end" 50 2 >/dev/null || exit 1
  chain failing 1 broken "$end" 30 2 >/dev/null || exit 1
  until_done=$((SECONDS + 60))
  until "$build/quorvane-parallel" --status "$dir/cancelled/run" 2>/dev/null |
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
    <("$build/quorvane-parallel" --status "$dir/cancelled/run")
  check "cancelled: its log tells how to read the pairs found so far, which that shows" \
    pairs_so_far cancelled "$cancelled"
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
  SLICE_SECONDS=0.02 chain raced 3 raced "$end" 10 5 >/dev/null || exit 1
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
  check "raced: the run is whole, its result one run's pairs" \
    cmp "$dir/expected.txt" "$dir/raced/pairs.txt"
  check "raced: tries on n2 were raced" grep -q 'slice [0-9]* of [0-9]* .* on n2 has run for' \
    "$dir"/raced/job-*.log
  echo "  raced: the oldest try on n2 ran for $oldest s"
  check "raced: a try ended by its race ended as a step, within 20 s" \
    test "$oldest" -gt 0 -a "$oldest" -lt 20
  check "raced: nothing left behind" nothing_left

  # Two chains on one run folder: the job of the second, which starts while a job of the first
  # holds the folder, names that job, changes nothing there and ends its chain with status 1.
  # Beside them, a chain whose result cannot be moved into place, its folder gone while the job
  # ran: its job ends with status 1, saying so, not as whole. The held chain's jobs last three
  # minutes, so that the early signal, which Slurm may send up to a minute early, comes long
  # after the intruder has come and gone.
  held=$(chain held 1 slow2 "$end" 30 3) || exit 1
  until_held=$((SECONDS + 60))
  until [ -e "$dir/held/pairs.txt.part-$held" ] &&
    "$build/quorvane-parallel" --status "$dir/held/run" 2>/dev/null | grep -q 'running it now'; do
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
  RUN_OF=held PAIRS_AT=$dir/held/pairs.txt chain intruder 1 slow2 "$end" 30 >/dev/null || exit 1
  mkdir "$dir/unmovable.out"
  PAIRS_AT=$dir/unmovable.out/pairs.txt SLICE_SECONDS=0.0005 chain unmovable 1 slow2 30000 10 3 \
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
    grep -qx finished <("$build/quorvane-parallel" --status "$dir/unmovable/run")
  check "two chains: nothing left behind" nothing_left

  # A chain given an interval with nothing in it ends at once, with status 1, saying so.
  sed -e 's|^FIRST=.*|FIRST=0x10|' -e 's|^END=.*|END=16|' "$dir/whole/chain.sbatch" \
    >"$dir/whole/empty.sbatch"
  (cd "$dir/whole" && sbatch --parsable -J empty -o "$dir/whole/empty.log" empty.sbatch) \
    >"$dir/empty.id" || exit 1
  chain_over empty 60
  check "empty: FIRST not below END ends the chain at once, FAILED" \
    test "$(job_state "$(cat "$dir/empty.id")")" = FAILED -a \
    -n "$(grep -h 'FIRST (0x10) is not below END (16): there is nothing to search, and the chain ends' \
      "$dir/whole/empty.log")"
  cluster_down || failed=1
}

# Part wide: nodes of 16 CPUs, as cluster nodes are, in CPUs that the nodes claim; the searches
# of [1, 10^6] sleep 4 s each, in some 200 slices.
part_wide() {
  local job until_stop first again
  CLUSTER_CPUS=16
  mkdir "$dir/cluster" && cluster_up "$dir/cluster" || exit 1
  echo "wide: the cluster is up"
  expected_pairs 1000000 >"$dir/expected.txt"

  # The driver alone in a job of all three nodes, stopped by the early signal (sent by hand)
  # once all 48 CPUs are busy; the job lives on 5 s after the driver has ended, and then notes
  # the steps and searches left.
  busy_reset
  mkdir -p "$dir/alone" "$dir/tmp"
  cat >"$dir/alone/job.sbatch" <<JOB
#!/bin/bash
#SBATCH --job-name=alone --nodes=3 --exclusive --time=10 --output=$dir/alone/job.log
trap 'kill -TERM \$pid' USR1
TMPDIR=$dir/tmp QUORVANE_PARALLEL_SLICE_SECONDS=0.008 $dir/programs/busy/quorvane-parallel \\
  --slurm --check 0.1 --run-dir $dir/alone/run 1 1000000 >$dir/alone/out 2>$dir/alone/err &
pid=\$!
status=0
wait \$pid || status=\$?
while kill -0 \$pid 2>/dev/null; do status=0; wait \$pid || status=\$?; done
echo "the driver ended with status \$status"
sleep 5
squeue -h -s -j \$SLURM_JOB_ID -o %i | grep -v -e '\.batch\$' -e '\.extern\$' >$dir/alone/steps-after
ps -e -o pid=,args= | grep -F -- "$dir/programs/" | grep -v -e grep >$dir/alone/searches-after
JOB
  job=$(sbatch --parsable "$dir/alone/job.sbatch") || exit 1
  check "alone: all 48 CPUs of the job busy at once" until_busy 48 60
  echo "  alone: $(most_busy) searches busy at once"
  until_stop=$SECONDS
  scancel --signal=USR1 --batch "$job"
  chain_over alone 60
  echo "  alone: the job ended $((SECONDS - until_stop)) s after its signal;" \
    "$(cat "$dir/alone/job.log")"
  check "alone: the driver stopped by the signal, with its stop line" \
    grep -q '^quorvane-parallel: stopped with [0-9]* of [0-9]* slices done' "$dir/alone/err"
  check "alone: no step of the job left 5 s after the driver ended" \
    test -e "$dir/alone/steps-after" -a ! -s "$dir/alone/steps-after"
  check "alone: no search left 5 s after the driver ended" \
    test -e "$dir/alone/searches-after" -a ! -s "$dir/alone/searches-after"
  check "alone: nothing left behind" nothing_left

  # The chain with --check 0.1 over all three nodes, cancelled with scancel once all 48 CPUs are
  # busy, then submitted again: it goes on to the whole run.
  busy_reset
  first=$(CHAIN_OPTIONS='--check 0.1' SLICE_SECONDS=0.008 chain wide 3 busy 1000000 30 10) || exit 1
  check "wide: all 48 CPUs busy at once" until_busy 48 60
  scancel "$first"
  chain_over wide 60
  check "wide: cancelled, nothing left behind" nothing_left
  again=$(SLICE_SECONDS=0.008 submit wide) || exit 1
  chain_over wide 300
  job_table wide
  check "wide: cancelled, then whole in the job submitted again, COMPLETED" \
    test "$(job_state "$first")/$(job_state "$again")" = CANCELLED/COMPLETED -a \
    -n "$(grep 'the run is whole' "$dir/wide/job-$again.log")"
  check "wide: the result is one run's pairs, byte for byte" \
    cmp "$dir/expected.txt" "$dir/wide/pairs.txt"
  check "wide: every step a try or a check that the driver counted, no more than it needs" \
    steps_counted wide "$again" 3
  check "wide: nothing left behind" nothing_left
  cluster_down || failed=1
}

# Part threads: nodes of 8 cores of 2 threads, handed out by core; nodes lost after 10 s
# without an answer.
part_threads() {
  local job pids pid environ until_n3
  CLUSTER_CPUS=16 CLUSTER_THREADS=2 CLUSTER_SELECT=CR_Core CLUSTER_CONF_EXTRA=SlurmdTimeout=10
  mkdir "$dir/cluster" && cluster_up "$dir/cluster" || exit 1
  echo "threads: the cluster is up"
  expected_pairs 1000000 >"$dir/expected.txt"

  busy_reset
  job=$(CHAIN_OPTIONS='--check 0.1' SLICE_SECONDS=0.008 chain threads 3 busy 1000000 30 10) ||
    exit 1
  check "threads: all 48 CPUs busy at once" until_busy 48 60
  chain_over threads 300
  job_table threads
  check "threads: the run whole in one job, COMPLETED" \
    test "$(job_state "$job")" = COMPLETED -a -n "$(grep 'the run is whole' "$dir/threads/job-$job.log")"
  check "threads: the result is one run's pairs, byte for byte" \
    cmp "$dir/expected.txt" "$dir/threads/pairs.txt"
  check "threads: every step a try or a check that the driver counted, no more than it needs" \
    steps_counted threads "$job" 3
  check "threads: nothing left behind" nothing_left

  # n3 lost once its searches run: its slurmd and step daemons (which hold its log open) killed,
  # and the searches they leave, by pid.
  busy_reset
  job=$(SLICE_SECONDS=0.008 chain lost 3 busy 1000000 30 10) || exit 1
  until_n3=$((SECONDS + 60))
  until compgen -G "$dir/busy/n3-*" >/dev/null || [ "$SECONDS" -ge "$until_n3" ]; do
    sleep 0.2
  done
  pids=$(node_daemons n3 | paste -s -d ' ')
  echo "  lost: n3's slurmd and step daemons: $pids"
  # shellcheck disable=SC2086 # a list of pids
  kill -KILL $pids
  pids=
  for environ in /proc/[0-9]*/environ; do
    if grep -qs -z -x "SLURM_CLUSTER_NAME=$CLUSTER_NAME" "$environ" &&
      grep -qs -z -x 'SLURMD_NODENAME=n3' "$environ"; then
      pid=${environ#/proc/}
      pids+=" ${pid%/environ}"
    fi
  done
  echo "  lost: the processes of n3's steps:$pids"
  # shellcheck disable=SC2086 # a list of pids
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  chain_over lost 300
  job_table lost
  sed -n '/n3/p' "$dir/lost/job-$job.log" | head -n 8 | sed 's/^/    /'
  check "lost: n3 set aside and named, the run whole in its job, COMPLETED" \
    test -n "$(grep 'quorvane-parallel: n3 is set aside: ' "$dir/lost/job-$job.log")" -a \
    -n "$(grep 'the run is whole' "$dir/lost/job-$job.log")" -a "$(job_state "$job")" = COMPLETED
  check "lost: the result is one run's pairs, byte for byte" \
    cmp "$dir/expected.txt" "$dir/lost/pairs.txt"
  check "lost: nothing left behind" nothing_left
  cluster_down || failed=1
}

for part in "${parts[@]}"; do
  rm -rf "$dir/cluster" "$dir/tmp"
  "part_$part"
done
echo "the Slurm tests took $((SECONDS - started)) s"
exit $failed
