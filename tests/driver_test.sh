#!/usr/bin/env bash
# Tests of quorvane-parallel with its standard streams redirected: driver_test.sh CASE DRIVER
# PROGRAM, where DRIVER is the build's copy of the driver and PROGRAM the build's quorvane.
set -euo pipefail

test_case=$1 driver=$2 program=$3
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# A command that fails where the script does not check it ends the test, saying which.
set -E
trap 'echo "FAIL: line $LINENO: status $?: $BASH_COMMAND" >&2' ERR

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# Runs COMMAND... with no input; leaves its output in $work/out and $work/err, its status in
# $status.
run() {
  status=0
  "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
}

# The pair lines of a single run of the program over [FIRST, END]: what it writes between its
# prompts and its time report. Kept for the next comparison over the same interval: a single
# run of [1, 6000000] costs a core some 25 s, which a test would otherwise spend at each.
single_run_pairs() {
  local kept=$work/single.$1-$2
  if [[ ! -e $kept ]]; then
    printf '%s %s\n' "$1" "$2" | "$program" >"$work/single"
    [[ $(sed -n 4p "$work/single") == '  first:     end: ' ]] || fail "single run: no prompts"
    tail -n +5 "$work/single" | head -n -3 >"$kept"
  fi
  cat "$kept"
}

# shellcheck source=tests/expected_output.sh
source "$(dirname "$0")/expected_output.sh"

# Checks that $work/out is one run's output after its prompts (an empty line, pair lines, the
# time report) and writes its pair lines.
driver_pairs() {
  local -a lines
  mapfile -t lines <"$work/out"
  local n=${#lines[@]}
  ((n >= 4)) || fail "output too short: $(od -c "$work/out" | head -5)"
  [[ -z ${lines[0]} && -z ${lines[n - 3]} ]] || fail "no empty lines around the pairs"
  [[ ${lines[n - 2]} =~ $time_line ]] || fail "bad time line: ${lines[n - 2]}"
  [[ ${lines[n - 1]} == "$legend" ]] || fail "bad legend: ${lines[n - 1]}"
  [[ $(tail -c 1 "$work/out" | od -An -c) == *'\n' ]] || fail "output does not end in a newline"
  head -n -3 "$work/out" | tail -n +2
}


# Runs the driver over [FIRST, END] with JOBS and compares its pair lines with a single run's.
expect_single_run_pairs() {
  local first=$1 end=$2 jobs=$3
  run "$driver" "$first" "$end" "$jobs"
  ((status == 0)) || fail "$first $end $jobs: status $status: $(cat "$work/err")"
  [[ ! -s $work/err ]] || fail "$first $end $jobs: standard error: $(cat "$work/err")"
  expect_whole_run "$((first))" "$((end))" "$first $end $jobs"
}

# Checks that the driver's output ($work/out) is one run's over [FIRST, END] (named WHAT in
# messages) after its prompts, byte for byte but for the time.
expect_whole_run() {
  driver_pairs >"$work/driver_pairs"
  single_run_pairs "$1" "$2" >"$work/single_pairs"
  cmp "$work/driver_pairs" "$work/single_pairs" || fail "$3: pair lines differ from a single run's"
}

# A copy of the driver beside a fake quorvane, which reads its bounds and then, for the slice
# holding FAKE_AT (or every slice, with FAKE_AT=all), says so on standard error and behaves as
# FAKE_MODE says (with FAKE_FAILS=N on its first N tries only, the tries counted in $work/tries); it
# passes every other slice to the real program (or, with FAKE_OTHERS=hang, the first three of
# them record their process ids and wait for a minute, leaving a job slot for the tries; with
# FAKE_OTHERS=linger each leaves a child of its own session behind for eight seconds; with
# FAKE_OTHERS=count each adds to $work/concurrency how many ran at once as it started, and then
# sleeps FAKE_OTHERS_SLEEP seconds). With
# FAKE_LOG=FILE every search adds a line "FIRST FOLDER" to FILE, the folder it ran in.
make_fake() {
  mkdir -p "$work/bin"
  ln -s "$(realpath "$driver")" "$work/bin/quorvane-parallel"
  cat >"$work/bin/quorvane" <<EOF
#!/usr/bin/env bash
read -r first end
prompts=\$(printf 'Quorvane\nSearches an interval for amicable pairs by trial division.\nInterval\n  first:     end: \nx')
prompts=\${prompts%x}
[[ -z \${FAKE_LOG:-} ]] || echo "\$first \$PWD" >>"\$FAKE_LOG"
if [[ \${FAKE_AT:-} == all ]] || ((first <= \${FAKE_AT:-0} && \${FAKE_AT:-0} <= end)); then
  echo "\$first" >>"$work/tries"
  if [[ -z \${FAKE_FAILS:-} ]] || ((\$(grep -c "^\$first\$" "$work/tries") <= FAKE_FAILS)); then
    echo "fake: failing on purpose over \$first \$end" >&2
    sleep "\${FAKE_DELAY:-0}"
    case \$FAKE_MODE in
      status) printf '%s %s\n' "\$first" "\$end" | "$program"; exit 3 ;;
      signal) kill -KILL \$\$ ;;
      stop) echo \$\$ >>"$work/pids"; kill -STOP \$\$ ;;
      real) printf '%s %s\n' "\$first" "\$end" | exec "$program" ;;
      cut) printf '%s  \xB1\xB1\xB1' "\$prompts" ;;
      stray)
        printf '%s %s\n' "\$first" "\$end" | "$program" | LC_ALL=C sed '/    end: \$/a note: something'
        ;;
      slow)
        sleep "\${FAKE_SLEEP:-1.1}"
        printf '%s\nTime: 00:00:00:0\n%s\n' "\$prompts" "$legend"
        ;;
    esac
    exit 0
  fi
fi
if [[ \${FAKE_OTHERS:-} == count ]]; then
  mkdir -p "$work/running"
  touch "$work/running/\$\$"
  ls "$work/running" | wc -l >>"$work/concurrency"
  sleep "\${FAKE_OTHERS_SLEEP:-0}"
  printf '%s %s\n' "\$first" "\$end" | "$program"
  status=\$?
  rm "$work/running/\$\$"
  exit \$status
fi
if [[ \${FAKE_OTHERS:-} == linger ]]; then
  setsid sleep 8 </dev/null >/dev/null 2>&1 &
fi
if [[ \${FAKE_OTHERS:-} == hang ]]; then
  for slot in 1 2 3; do
    if mkdir "$work/hang.\$slot" 2>/dev/null; then
      echo \$\$ >>"$work/pids"
      exec sleep 60
    fi
  done
fi
printf '%s %s\n' "\$first" "\$end" | exec "$program"
EOF
  chmod +x "$work/bin/quorvane"
}

# True while any process recorded by a hanging fake is still alive (and not a zombie).
recorded_alive() {
  local pid state
  [[ -f $work/pids ]] || return 1
  while read -r pid; do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || continue
    [[ $state != Z ]] && return 0
  done <"$work/pids"
  return 1
}

# Fails unless every process recorded by a hanging fake has ended within five seconds.
expect_recorded_ended() {
  [[ -s $work/pids ]] || fail "$1: no other slice ran"
  for _ in $(seq 50); do recorded_alive || break; sleep 0.1; done
  ! recorded_alive || fail "$1: slices still running after the driver ended: $(cat "$work/pids")"
}

# The reason that the driver gives for a try that failed as FAKE_MODE=MODE fails.
reason_of() {
  case $1 in
    status) echo 'exit status 3' ;;
    signal) echo 'killed by signal KILL' ;;
    cut) echo 'output cut off before the time report' ;;
  esac
}

# Starts DRIVER ARGUMENTS... in a session of its own, in the background, with no input and its
# output in $work/out and $work/err; sets $pid to its process id, which is also the session's.
# A command in the background of a script starts with SIGINT ignored, which the driver would
# keep; it gets the default action of every signal instead, as on a terminal.
start_in_session() {
  setsid env --default-signal "$@" </dev/null >"$work/out" 2>"$work/err" &
  pid=$!
}

# The processes that hold the file PATH open, one pid a line.
holding() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    if [[ $(readlink "$fd" 2>/dev/null) == "$1" ]]; then
      fd=${fd#/proc/}
      echo "${fd%%/*}"
    fi
  done | sort -u
}

# True when no process holds the run folder's lock file PATH, or there is none: quicker than
# holding, whose walk over /proc takes seconds on a loaded machine.
lock_free() {
  [[ ! -e $1 ]] || flock -n -s "$1" true
}

# Waits up to SECONDS (default 5) for the lock file PATH to be free: lock_freed PATH [SECONDS].
lock_freed() {
  local tenths
  for ((tenths = 0; tenths < ${2:-5} * 10; tenths++)); do
    lock_free "$1" && return 0
    sleep 0.1
  done
  lock_free "$1"
}

# Kills at once every process of the run in folder DIR, as a power cut would: those of session
# $pid and of the sessions of its children (each GNU parallel's watcher, with GNU parallel and
# its jobs), then any left holding the folder's lock, until none is left. The first kill asks
# only pgrep and ps, since a walk over /proc (holding) takes seconds on a loaded machine, in
# which a short run could end.
kill_session() {
  local dir=$1 pids sessions
  sessions=$( (echo "$pid"; ps -o sid= --ppid "$pid") | tr -d ' ' | sort -u | paste -s -d , -)
  pids=$(pgrep -s "$sessions" || true)
  # shellcheck disable=SC2086 # one pid a word
  [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$( (pgrep -s "$pid" || true; holding "$dir/lock") | sort -u)
    [[ -n $pids ]] || break
    # shellcheck disable=SC2086 # one pid a word
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  [[ -z $( (pgrep -s "$pid" || true; holding "$dir/lock") | sort -u) ]] ||
    fail "processes of the run left after the kill"
}

# Stand-ins for Slurm's scontrol, srun and squeue in $work/bin, and the environment of a job on the
# nodes node1 and node2 of two CPUs each: srun runs the step's command here, noting its
# arguments in $work/steps; on a node named in FAKE_BARE the command runs with a file system
# of its own mounted over $work/slow (root only), so that the program is not there.
fake_slurm() {
  mkdir -p "$work/bin"
  cat >"$work/bin/scontrol" <<'EOF'
#!/bin/sh
case "$1 $2 $3" in
  "show hostnames node[1-2]") printf 'node1\nnode2\n' ;;
  "show config ") printf 'MaxJobCount             = 10000\nMaxStepCount            = 36\n' ;;
  "-o show node") printf 'NodeName=node1 CPUTot=2 ThreadsPerCore=1\nNodeName=node2 CPUTot=2 ThreadsPerCore=1\n' ;;
  *) echo "scontrol: $*: not known here" >&2; exit 1 ;;
esac
EOF
  cat >"$work/bin/srun" <<EOF
#!/bin/sh
echo "\$*" >>"$work/steps"
words=\$*
node=
while [ \$# -gt 0 ] && [ "\$1" != /bin/sh ]; do
  [ "\$1" = -w ] && node=\$2
  shift
done
case " \${FAKE_BARE:-} " in
  *" \$node "*) exec unshare --mount --propagation private sh -c \\
    'mount -t tmpfs tmpfs "\$0" && exec "\$@"' "$work/slow" "\$@" ;;
esac
# A try on FAKE_LOST, as over a node that is lost: it ignores SIGTERM and waits for good, its
# search in a process group of its own (pid in $work/stuck), which no signal to the try's group
# reaches.
case "\$node \$words" in "\${FAKE_LOST:-none} "*:slice-*)
  trap '' TERM
  set -m
  sleep 600 &
  echo \$! >>"$work/stuck"
  wait
  exit 1 ;;
esac
[ -n "\${FAKE_CANCEL:-}" ] || exec "\$@"
# As srun cancels its step at SIGTERM: FAKE_CANCEL seconds, noted in $work/cancelled, after
# ending the command; each srun's pid in $work/sruns, and in $work/ended where it ran to its end.
# A check of the program takes FAKE_CHECK_SLEEP seconds first.
echo \$\$ >>"$work/sruns"
trap 'kill -KILL -- -\$child; sleep "\$FAKE_CANCEL"; echo \$\$ >>"$work/cancelled"; exit 143' TERM
case "\$words" in *"-J "*:check*) setsid sleep "\${FAKE_CHECK_SLEEP:-0}" & child=\$!; wait \$child ;; esac
setsid "\$@" &
child=\$!
wait \$child
status=\$?
echo \$\$ >>"$work/ended"
exit \$status
EOF
  # squeue tells the job's time left as FAKE_LEFT says, or fails where it says none.
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\n[ -n "${FAKE_LEFT:-}" ] && echo "$FAKE_LEFT"\n' >"$work/bin/squeue"
  chmod +x "$work/bin/scontrol" "$work/bin/srun" "$work/bin/squeue"
  export PATH=$work/bin:$PATH SLURM_JOB_ID=7 SLURM_JOB_NODELIST='node[1-2]' \
    SLURM_JOB_CPUS_PER_NODE='2(x2)'
}

# Writes $work/ssh, an ssh stand-in for PARALLEL_SSH: it drops ssh's options (those that take
# an argument with it), takes the host and runs the command with sh in a session of its own, in
# a home of the host's own under $work/homes. With LOG, it first appends each call there, with
# the time it started.
ssh_stand_in() {
  mkdir -p "$work/homes"
  {
    echo '#!/bin/sh'
    # shellcheck disable=SC2016 # expanded by the stand-in
    [[ -z ${1:-} ]] || printf 'printf "%%s %%s\\n" "$(date +%%s.%%N)" "$*" >>%q\n' "$1"
    cat <<EOF
while [ \$# -gt 0 ]; do
  case \$1 in
    -[bcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=\$1
shift
[ "\$1" = -- ] && shift
mkdir -p "$work/homes/\$host" && cd "$work/homes/\$host" || exit 255
export SHELL=/bin/sh
exec setsid -w sh -c "\$*"
EOF
  } >"$work/ssh"
  chmod +x "$work/ssh"
}

# Waits until the run folder DIR has at least COUNT slices done, within 300 s (the room a
# machine that others keep busy needs).
wait_for_slices() {
  for _ in $(seq 3000); do
    [[ $("$driver" --status "$1" 2>/dev/null) =~ ^\[[0-9]+,\ [0-9]+\]:\ ([0-9]+)\ of ]] &&
      ((BASH_REMATCH[1] >= $2)) && return 0
    sleep 0.1
  done
  fail "fewer than $2 slices done in $1 after 300 s"
}

# The entries of the journal of run folder DIR, one a line: the offset of the entry, the offset
# of its pair lines, their length, the slice's number and its number of pairs.
journal_entries() {
  /usr/bin/python3 -c 'import re, sys
data = open(sys.argv[1] + "/journal", "rb").read()
at = 0
while at < len(data):
    head = re.match(rb"([0-9]+) ([0-9]+) [0-9a-f]{64}(?: [!-~]+ [!-~]+)?\n", data[at:])
    body = at + head.end()
    length = int(head.group(2))
    print(at, body, length, int(head.group(1)), data[body:body + length].count(b"\n"))
    at = body + length' "$1"
}

# A digest of every file in folder DIR, names and contents.
folder_digest() {
  (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum)
}

# Slices of a few hundredths of a second's work, so that a run over a few million numbers has
# many and the runs below can be stopped halfway.
export QUORVANE_PARALLEL_SLICE_SECONDS=0.03

case $test_case in
  merged_pairs)
    # One job runs the slices in turn; three and eight interleave them.
    for jobs in 1 3 8; do expect_single_run_pairs 1 2000000 "$jobs"; done
    ;;

  small_intervals)
    # More jobs than numbers, the top of the range, the program's notations.
    while read -r first end jobs; do
      expect_single_run_pairs "$first" "$end" "$jobs"
    done <<'EOF'
219 221 8
219 220 4
0 1 16
1 5 100
1000 1200 64
4294967294 4294967295 4
4000783984 4000783985 2
0xDB 0335 2
0XdB 0x10000 3
EOF
    ;;

  partners_beyond_32_bits)
    # Intervals around pairs whose partner lies beyond 4294967295, each cut into some thirty
    # slices: every pair holds by the driver's check as the program computes it, so each run
    # is whole, with nothing on standard error.
    for n in 3331018845 3679922740 4049815250 4282854730; do
      expect_single_run_pairs $((n - 3000)) $((n + 3000)) 7
      grep -q "  $n  " "$work/driver_pairs" || fail "[$((n - 3000)), $((n + 3000))]: no pair of $n"
    done
    ;;

  wide_machine)
    # A machine of 16 jobs, reached through an ssh stand-in that logs each call as it starts:
    # GNU parallel runs all 16 at once without its login test (logging in 16 times at once,
    # twice over, to see how many sshd allows), and its logins there come a tenth of a second
    # apart at least, so that sshd's default MaxStartups (10) drops none.
    ssh_stand_in "$work/ssh.log"
    make_fake
    rm -f "$work/concurrency"
    FAKE_OTHERS=count FAKE_OTHERS_SLEEP=2 PARALLEL_SSH=$work/ssh QUORVANE_PARALLEL_SLICE_SECONDS=0.05 \
      run "$work/bin/quorvane-parallel" -S 16/wide 1 1000000
    ((status == 0)) || fail "status $status: $(cat "$work/err")"
    [[ ! -s $work/err ]] || fail "standard error: $(cat "$work/err")"
    expect_whole_run 1 1000000 "16 jobs on one machine"
    [[ $(sort -n "$work/concurrency" | tail -n 1) == 16 ]] ||
      fail "at most $(sort -n "$work/concurrency" | tail -n 1) searches at once, not 16"
    ! grep -q simultaneouslogin "$work/ssh.log" || fail "GNU parallel tested the logins"
    slice=$(printf 'quorvane-parallel start' | od -An -tx1 | tr -d ' \n')
    (($(tr -d ' ' <"$work/ssh.log" | grep -c "$slice") >= 16)) || fail "fewer than 16 slices logged"
    # The slices' logins to the machine, a tenth of a second apart: GNU parallel paces the
    # starts, and the stand-in logs each a moment after its start, a moment that varies with
    # the machine's load; so the k-th login after another comes k tenths of a second later,
    # less 50 ms. Logins at once come within a few milliseconds of each other.
    awk -v slice="$slice" '{ line = $0; gsub(/ /, "", line) } index(line, slice) { print $1 }' \
      "$work/ssh.log" | sort -n | awk '{ t[NR] = $1 } END {
        for (j = 2; j <= NR; j++) for (i = 1; i < j; i++) if (t[j] - t[i] < 0.1 * (j - i) - 0.05) {
          printf "logins %d and %d: %.3f s apart\n", i, j, t[j] - t[i]; exit 1 } }' ||
      fail "logins to the machine closer than a tenth of a second each"
    ;;

  failing_slice)
    # A slice that fails every try stops the run, named with its last cause and its own
    # error messages; one that fails once is tried again and the run is whole.
    make_fake
    for mode in status signal cut; do
      export FAKE_MODE=$mode FAKE_AT=150000 FAKE_FAILS=''
      rm -f "$work/tries"
      run "$work/bin/quorvane-parallel" 1 1000000 2
      ((status == 1)) || fail "$mode: status $status"
      first_line=$(head -n 1 "$work/err")
      re='^quorvane-parallel: slice ([0-9]+) of ([0-9]+) \[([0-9]+), ([0-9]+)\]: failed 3 tries, the last on this machine: (.*)$'
      [[ $first_line =~ $re ]] || fail "$mode: message: $(cat "$work/err")"
      ((BASH_REMATCH[3] <= FAKE_AT && FAKE_AT <= BASH_REMATCH[4])) ||
        fail "$mode: the message names a slice without $FAKE_AT: $first_line"
      [[ ${BASH_REMATCH[5]} == "$(reason_of "$mode")" ]] || fail "$mode: reason: $first_line"
      grep -qx "fake: failing on purpose over ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}" "$work/err" ||
        fail "$mode: the slice's own error message is not shown: $(cat "$work/err")"
      [[ $(wc -l <"$work/tries") == 3 ]] || fail "$mode: $(wc -l <"$work/tries") tries, not 3"
      ! grep -q 'Time:' "$work/out" || fail "$mode: a time report after a failed slice"
      head -c "$(wc -c <"$work/out")" <(printf '\n'; single_run_pairs 1 1000000) |
        cmp -s - "$work/out" || fail "$mode: the output is not the start of one run's"

      export FAKE_FAILS=1
      rm -f "$work/tries"
      run "$work/bin/quorvane-parallel" 1 1000000 2
      ((status == 0)) || fail "$mode once: status $status: $(cat "$work/err")"
      [[ $(wc -l <"$work/tries") == 2 ]] || fail "$mode once: $(wc -l <"$work/tries") tries, not 2"
      expect_whole_run 1 1000000 "$mode once"
    done
    ;;

  failure_stops_the_rest)
    # Three other slices hang; a slice that fails in any way must end them, and soon.
    make_fake
    for mode in status signal cut; do
      export FAKE_MODE=$mode FAKE_AT=20 FAKE_DELAY=0.5 FAKE_OTHERS=hang
      rm -rf "$work/pids" "$work"/hang.*
      SECONDS=0
      run "$work/bin/quorvane-parallel" 1 100 4
      ((status == 1)) || fail "$mode: status $status: $(cat "$work/err")"
      ((SECONDS < 30)) || fail "$mode: took ${SECONDS}s: the hanging slices were not stopped"
      grep -q "^quorvane-parallel: slice [0-9]* of 16 .*: $(reason_of "$mode")\$" "$work/err" ||
        fail "$mode: message: $(cat "$work/err")"
      expect_recorded_ended "$mode"
    done
    ;;

  whole_run_timed)
    # Slices that each take over a second but report no time: the time is the driver's own.
    make_fake
    export FAKE_MODE=slow FAKE_AT=all
    run "$work/bin/quorvane-parallel" 0 3 1
    ((status == 0)) || fail "status $status: $(cat "$work/err")"
    pairs=$(driver_pairs)
    [[ -z $pairs ]] || fail "pairs: $pairs"
    time_text=$(tail -n 2 "$work/out" | head -n 1)
    [[ $time_text =~ ^Time:\ 00:00:0[2-9]: ]] || fail "not the whole run's time: $time_text"
    ;;

  output_fails)
    # A full standard output: the driver fails at its first write, before any search.
    SECONDS=0
    status=0
    "$driver" 1 100000000 2 </dev/null >/dev/full 2>"$work/err" || status=$?
    ((status == 1)) || fail "full: status $status: $(cat "$work/err")"
    [[ $(cat "$work/err") == 'quorvane-parallel: write error: standard output failed' ]] ||
      fail "full: $(cat "$work/err")"
    ((SECONDS < 30)) || fail "full: took ${SECONDS}s"
    # A reader that goes away after the first byte: the write of the first pair line fails, and
    # the slices still searching (here hanging) are stopped.
    make_fake
    export FAKE_MODE=real FAKE_AT=220 FAKE_DELAY=1 FAKE_OTHERS=hang
    SECONDS=0
    set +o pipefail
    "$work/bin/quorvane-parallel" 220 300 2 </dev/null 2>"$work/err" | head -c 1 >/dev/null
    status=${PIPESTATUS[0]}
    set -o pipefail
    ((status == 1)) || fail "gone: status $status: $(cat "$work/err")"
    [[ $(cat "$work/err") == 'quorvane-parallel: write error: standard output failed' ]] ||
      fail "gone: $(cat "$work/err")"
    ((SECONDS < 30)) || fail "gone: took ${SECONDS}s: the hanging slices were not stopped"
    expect_recorded_ended gone
    ;;

  full_tmpdir)
    # A temporary folder with too little room for GNU parallel's copies of the slices' output
    # (a small file system of the test's own, in a mount namespace of its own): status 1, no time
    # report, and a message that says it is full and where.
    tmp=$work/tmp
    mkdir "$tmp"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private bash -c '
      mount -t tmpfs -o size=64k tmpfs "$1" || exit 9
      dd if=/dev/zero of="$1/filler" bs=1k count=40 2>/dev/null
      TMPDIR=$1 "$2" 1 2000000 3 </dev/null >"$3/out" 2>"$3/err"
      echo $? >"$3/status"
    ' - "$tmp" "$driver" "$work" || fail "the small file system could not be made: status $?"
    status=$(cat "$work/status")
    ((status == 1)) || fail "status $status: $(cat "$work/err")"
    [[ $(head -n 1 "$work/err") =~ ^quorvane-parallel:\ slice\ [0-9]+\ of\ [0-9]+\ \[[0-9]+,\ [0-9]+\]:\ the\ temporary\ folder\ (.*)\ is\ full, &&
      ${BASH_REMATCH[1]} == "$tmp" ]] || fail "the message: $(cat "$work/err")"
    ! grep -q 'Traceback' "$work/err" || fail "a traceback: $(cat "$work/err")"
    ! grep -q 'Time:' "$work/out" || fail "a time report"
    ;;

  stuck_slice)
    # A search that stops for good (SIGSTOP) is raced by a second try once it has run long
    # enough (a minute; here, for the test, twelve seconds), the first whole result counts and
    # the stopped one is ended; the log names the race. Meanwhile --status names it as the try
    # that has run longest.
    make_fake
    export FAKE_MODE=stop FAKE_AT=150000 FAKE_FAILS=1 QUORVANE_PARALLEL_RACE_SECONDS=12
    SECONDS=0
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$work/run" 1 1000000 2
    told='longest: slice ([0-9]+) on this machine for 00:00:(0[4-9]|1[0-9])$'
    for _ in $(seq 400); do
      [[ $("$driver" --status "$work/run" 2>/dev/null | head -n 1) =~ $told ]] && break
      sleep 0.1
    done
    [[ $("$driver" --status "$work/run" | head -n 1) =~ $told ]] ||
      fail "--status names no longest try: $("$driver" --status "$work/run")"
    longest=${BASH_REMATCH[1]}
    status=0
    wait "$pid" || status=$?
    ((status == 0)) || fail "status $status: $(cat "$work/err")"
    expect_whole_run 1 1000000 "a stopped search raced"
    re='^[0-9]{2}:[0-9]{2}:[0-9]{2} quorvane-parallel: slice ([0-9]+) of [0-9]+ \[([0-9]+), ([0-9]+)\] on this machine has run for 1[2-9]s: raced by a second try$'
    [[ $(cat "$work/err") =~ $re ]] || fail "the log: $(cat "$work/err")"
    ((BASH_REMATCH[2] <= FAKE_AT && FAKE_AT <= BASH_REMATCH[3])) || fail "the slice raced: $(cat "$work/err")"
    ((BASH_REMATCH[1] == longest)) || fail "--status named slice $longest as the longest"
    [[ $(wc -l <"$work/tries") == 2 ]] || fail "$(wc -l <"$work/tries") tries, not 2"
    ((SECONDS < 60)) || fail "took ${SECONDS}s"
    expect_recorded_ended "the stopped search"
    ;;

  rejected_interval)
    for bounds in '5 5' '300 1' '0x12C 0454' '4294967295 0'; do
      # shellcheck disable=SC2086
      run "$driver" $bounds
      ((status == 0)) || fail "$bounds: status $status"
      [[ ! -s $work/out ]] || fail "$bounds: standard output: $(cat "$work/out")"
      [[ $(cat "$work/err") == 'Error: interval incorrect!' ]] || fail "$bounds: $(cat "$work/err")"
    done
    ;;

  wrong_arguments)
    # A usage message that names the mistake and status 2, or for a bound or a folder the
    # message that says what is wrong with it. "usage: TEXT" stands for a usage message whose
    # last line says TEXT; "usage" for one that says anything.
    mkdir "$work/empty"
    touch "$work/file"
    unset SLURM_JOB_ID  # --slurm outside a job, even where the tests run in one
    while IFS='|' read -r args expected; do
      eval "set -- $args"
      run "$driver" "$@"
      ((status == 2)) || fail "$args: status $status"
      [[ ! -s $work/out ]] || fail "$args: standard output: $(cat "$work/out")"
      if [[ $expected == usage* ]]; then
        says=${expected#usage}
        says=${says#: }
        [[ $(head -n 1 "$work/err") == 'usage: quorvane-parallel [options] FIRST END [JOBS]' &&
          $(tail -n 1 "$work/err") == "quorvane-parallel: error: $says"* ]] ||
          fail "$args: no usage message that says $says: $(cat "$work/err")"
      else
        [[ $(cat "$work/err") == "quorvane-parallel: $expected" ]] || fail "$args: $(cat "$work/err")"
      fi
    done <<EOF
|usage: give FIRST and END
1|usage: give FIRST and END
1 100 4 5|usage: too many arguments: give FIRST, END and at most JOBS
1 2 0|usage: JOBS "0" is not a number of jobs: give a whole number from 1 to 4096, or cores
1 2 x|usage: JOBS "x" is not a number of jobs
1 2 -3|usage: JOBS "-3" is not a number of jobs
1 2 ''|usage: JOBS "" is not a number of jobs
1 2 1234567|usage: JOBS "1234567" is more jobs than one machine runs
-j 4 1 100 abc|usage: JOBS "abc" is not a number of jobs: give a whole number from 1 to 4096, or cores
-S|usage
-S :|usage: give FIRST and END
-S : 1|usage: give FIRST and END
--sshloginfile|usage
-S : 1 2 3 4|usage: too many arguments
-j 2 1 2 3|usage: give JOBS or -j, not both
-j 0 1 2|usage: argument -j/--jobs: "0" is not a number of jobs
--max-outage 0 1 2|usage: argument --max-outage: "0" is not a positive number of seconds
--status $work/none|$work/none does not exist
--status $work/file|$work/file is not a folder
--status $work/empty|$work/empty holds no run of quorvane-parallel
--run-dir $work/file 1 2|$work/file is not a folder
--run-dir $work/file|$work/file is not a folder
--run-dir|usage
--run-dir d 1|usage
--status|usage
--status d 1 2|usage
--bogus 1 2|usage
--slurm 1 100|--slurm runs inside a Slurm job: submit it with sbatch (see quorvane-parallel(1)), or leave --slurm out
--slurm -S : 1 100|usage: --slurm runs on the job's nodes: give it without -S and --sshloginfile
--slurm --sshloginfile $work/file 1 100|usage: --slurm runs on the job's nodes: give it without -S and --sshloginfile
--slurm 1 100 4|usage: --slurm runs a job on each CPU of the Slurm job: give it without JOBS and -j
--slurm -j cores 1 100|usage: --slurm runs a job on each CPU of the Slurm job: give it without JOBS and -j
--status $work/empty --slurm|usage: --status takes no other arguments
--json 1 100|usage: --json goes with --status
--json --run-dir $work/empty|usage: --json goes with --status
--status $work/empty --json|$work/empty holds no run of quorvane-parallel
--pairs $work/none|$work/none does not exist
--pairs $work/empty --plain|$work/empty holds no run of quorvane-parallel
--pairs $work/empty 1 100|usage: --pairs takes no other arguments but --plain
--pairs $work/empty --status $work/empty|usage: --pairs takes no other arguments but --plain
--pairs $work/empty --json|usage: --pairs takes no other arguments but --plain
--early-signal 60 1 100|usage: --early-signal goes with --slurm
--status $work/empty --early-signal 60|usage: --status takes no other arguments
abc 5|FIRST "abc" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
-1 5|FIRST "-1" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
1 +5|END "+5" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
1 0x|END "0x" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
08 9|FIRST "08" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
'' 9|FIRST "" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
' 1' 9|FIRST " 1" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
1 4294967296|END "4294967296" is above 4294967295
1 040000000000|END "040000000000" is above 4294967295
1 0X100000000|END "0X100000000" is above 4294967295
1 99999999999999999999|END "99999999999999999999" is above 4294967295
EOF
    # The largest bound in each notation is accepted.
    for top in 4294967295 037777777777 0xFFFFFFFF 0x00000000FFFFFFFF; do
      run "$driver" "$top" 1
      ((status == 0)) || fail "$top: status $status: $(cat "$work/err")"
    done
    for help in -h --help '--help 2'; do
      # shellcheck disable=SC2086
      run "$driver" $help
      ((status == 0)) || fail "$help: status $status"
      [[ $(head -n 1 "$work/out") == 'usage: quorvane-parallel [options] FIRST END [JOBS]' ]] ||
        fail "$help: $(cat "$work/out")"
      grep -q -- '--run-dir DIR' "$work/out" || fail "$help: no --run-dir: $(cat "$work/out")"
    done
    run "$driver" --version
    ((status == 0)) || fail "--version: status $status"
    [[ $(cat "$work/out") =~ ^quorvane-parallel\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
      fail "--version: $(cat "$work/out")"
    ;;

  options)
    # -j for JOBS, --plain for files that other programs read.
    run "$driver" -j 3 1 2000000
    ((status == 0)) || fail "-j 3: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "-j 3"
    run "$driver" --plain 1 2000000 4
    ((status == 0)) || fail "--plain: status $status: $(cat "$work/err")"
    single_run_pairs 1 2000000 | LC_ALL=C tr -s '\261 ' ' ' | sed 's/^ //' | cmp - "$work/out" ||
      fail "--plain: not the pairs as two numbers a line: $(head -n 3 "$work/out")"
    [[ $(wc -l <"$work/out") == 56 ]] || fail "--plain: $(wc -l <"$work/out") lines, not 56"
    ;;

  program_lookup)
    # The quorvane beside the driver comes first, else the one on the path, else a message.
    mkdir -p "$work/alone" "$work/path"
    ln -s "$(realpath "$driver")" "$work/alone/quorvane-parallel"
    printf '#!/bin/sh\ntouch "%s/used"\nexec "%s"\n' "$work/path" "$program" >"$work/path/quorvane"
    chmod +x "$work/path/quorvane"
    PATH=$work/path:$PATH run "$work/alone/quorvane-parallel" 1 300 2
    ((status == 0)) || fail "on the path: status $status: $(cat "$work/err")"
    [[ -e $work/path/used && $(driver_pairs | wc -l) == 1 ]] || fail "the path's quorvane unused"

    rm "$work/path/used"
    make_fake
    PATH=$work/path:$PATH run "$work/bin/quorvane-parallel" 1 300 2
    ((status == 0)) || fail "beside: status $status: $(cat "$work/err")"
    [[ ! -e $work/path/used ]] || fail "the path's quorvane used, not the one beside the driver"

    mkdir "$work/tools"
    run env PATH="$work/tools" /usr/bin/python3 "$work/alone/quorvane-parallel" 1 300 2
    ((status == 1)) || fail "none: status $status"
    [[ $(cat "$work/err") == "quorvane-parallel: no quorvane in $work/alone or on the path" ]] ||
      fail "none: $(cat "$work/err")"
    # From a source tree, where to build it.
    mkdir -p "$work/src/tools" && touch "$work/src/CMakeLists.txt"
    ln -s "$(realpath "$driver")" "$work/src/tools/quorvane-parallel"
    run env PATH="$work/tools" /usr/bin/python3 "$work/src/tools/quorvane-parallel" 1 300 2
    ((status == 1)) || fail "source tree: status $status"
    grep -q 'build it with make and run build/quorvane-parallel$' "$work/err" ||
      fail "source tree: $(cat "$work/err")"

    # A parallel that is not GNU parallel.
    printf '#!/bin/sh\necho "parallel [OPTIONS] command -- arguments"\nexit 1\n' >"$work/tools/parallel"
    chmod +x "$work/tools/parallel"
    run env PATH="$work/tools:$PATH" "$driver" 1 300 2
    ((status == 1)) || fail "not GNU parallel: status $status"
    [[ $(cat "$work/err") == "quorvane-parallel: $work/tools/parallel is not GNU parallel (Debian package: parallel)" ]] ||
      fail "not GNU parallel: $(cat "$work/err")"
    [[ ! -s $work/out ]] || fail "not GNU parallel: standard output: $(cat "$work/out")"
    ;;

  sshlogin_here)
    # This machine named as GNU parallel names it, given as a machine to run on.
    run "$driver" -S : 1 2000000 3
    ((status == 0)) || fail "-S :: status $status: $(cat "$work/err")"
    [[ ! -s $work/err ]] || fail "-S :: standard error: $(cat "$work/err")"
    expect_whole_run 1 2000000 "-S :"
    # A file of machines named from the folder the driver starts in.
    printf '# this machine, twice over\n\n2/:\n' >"$work/logins"
    cd "$work"
    run "$driver" --sshloginfile logins -S 1/: 1 2000000
    ((status == 0)) || fail "--sshloginfile: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "--sshloginfile"

    # A slice that fails is tried three times here too, then stops the rest and is named.
    make_fake
    export FAKE_MODE=status FAKE_AT=150000
    run "$work/bin/quorvane-parallel" -S 2/: 1 1000000
    ((status == 1)) || fail "-S : status: status $status"
    grep -q '^quorvane-parallel: slice [0-9]* of [0-9]* \[[0-9]*, [0-9]*\]: failed 3 tries, the last on this machine: exit status 3$' "$work/err" ||
      fail "-S : status: message: $(cat "$work/err")"
    [[ $(wc -l <"$work/tries") == 3 ]] || fail "-S : status: $(wc -l <"$work/tries") tries"

    # With a machine that never answers among them (an ssh that logs its call and fails as
    # ssh does), a try sent there is not one of the slice's three: a slice that fails twice here
    # still gets its third try, and the run is whole.
    printf '#!/bin/sh\necho "$*" >>"%s"\necho "ssh: connect to host: timed out" >&2\nexit 255\n' \
      "$work/ssh.log" >"$work/lost-ssh"
    chmod +x "$work/lost-ssh"
    export FAKE_FAILS=2
    rm -f "$work/tries"
    PARALLEL_SSH=$work/lost-ssh run "$work/bin/quorvane-parallel" -S 2/:,1/nohost.invalid 1 1000000
    ((status == 0)) || fail "a lost machine: status $status: $(cat "$work/err")"
    [[ $(wc -l <"$work/tries") == 3 ]] || fail "a lost machine: $(wc -l <"$work/tries") tries"
    expect_whole_run 1 1000000 "a lost machine"
    grep -q '^nohost.invalid -- exec perl' "$work/ssh.log" || fail "no try was sent to the lost machine"

    # A machine that answers when asked and takes its copy, but turns every slice away (an ssh
    # stand-in that runs every other command here, in a home of its own, and refuses the
    # slices): its slices come back untried only so often, then they count as failures of that
    # machine, which is set aside; the run is whole.
    mkdir "$work/refusing-home"
    cat >"$work/refusing-ssh" <<EOF
#!/bin/sh
case "\$*" in *$(printf 'quorvane-parallel start' | od -An -tx1 | tr -d ' \n')*) exit 255 ;; esac
shift
[ "\$1" = -- ] && shift
cd "$work/refusing-home" || exit 255
exec sh -c "\$*"
EOF
    chmod +x "$work/refusing-ssh"
    unset FAKE_FAILS FAKE_AT
    PARALLEL_SSH=$work/refusing-ssh run "$work/bin/quorvane-parallel" -S 1/:,1/refusing 1 1000000
    ((status == 0)) || fail "a refusing machine: status $status: $(cat "$work/err")"
    expect_whole_run 1 1000000 "a refusing machine"
    grep -Eq '^[0-9:]{8} quorvane-parallel: refusing is set aside: ' "$work/err" ||
      fail "a refusing machine: not set aside: $(cat "$work/err")"
    [[ -z $(ls -A "$work/refusing-home/.quorvane-parallel" 2>/dev/null) ]] ||
      fail "a refusing machine: its copy was left: $(ls -A "$work/refusing-home/.quorvane-parallel")"
    ;;

  resume_after_kill)
    # A run killed at once with everything it started, at several points, then given again:
    # the whole result, as one run writes it.
    for point in 2 9 30; do
      dir=$work/run-$point
      start_in_session "$driver" --run-dir "$dir" 1 4000000 2
      wait_for_slices "$dir" "$point"
      kill_session "$dir"
      run "$driver" --status "$dir"
      ((status == 0)) || fail "after $point: --status: status $status"
      grep -q '^stopped: ' "$work/out" || fail "after $point: --status: $(cat "$work/out")"
      run "$driver" --run-dir "$dir" 1 4000000 3
      ((status == 0)) || fail "after $point: resumed: status $status: $(cat "$work/err")"
      [[ ! -s $work/err ]] || fail "after $point: resumed: standard error: $(cat "$work/err")"
      expect_whole_run 1 4000000 "killed after $point slices and resumed"
    done
    # A finished run given again writes the whole result again without searching, and so does
    # its folder alone; --status tells it is finished.
    cp "$work/out" "$work/finished"
    run "$driver" --run-dir "$dir" --plain
    ((status == 0)) || fail "finished, --plain: status $status"
    [[ $(wc -l <"$work/out") == $(wc -l <"$work/single_pairs") ]] ||
      fail "finished, --plain: $(cat "$work/out")"
    run "$driver" --run-dir "$dir"
    cmp "$work/out" "$work/finished" || fail "a finished run given again wrote other output"
    run "$driver" --status "$dir"
    [[ $(tail -n 1 "$work/out") == finished && $(head -n 1 "$work/out") == '[1, 4000000]: '* ]] ||
      fail "finished: --status: $(cat "$work/out")"
    ;;

  damaged_record)
    # A run killed after some slices, one bit flipped in the length of the journal's second
    # entry: --status still counts the entries after it, and the resume runs that slice again
    # and the slices not done, no other; the journal as found is kept aside, its bytes as they
    # were, and the message names both files. Each search records its first bound.
    make_fake
    export FAKE_MODE=real FAKE_AT=all
    dir=$work/run
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" 1 6000000 2
    wait_for_slices "$dir" 40
    kill_session "$dir"
    journal_entries "$dir" >"$work/entries"
    count=$(wc -l <"$work/entries")
    read -r at _ _ flipped _ < <(sed -n 2p "$work/entries")
    /usr/bin/python3 -c 'import sys
path, at = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, "rb").read())
length_at = data.index(b" ", at) + 1
data[length_at] ^= 1
open(path, "wb").write(data)' "$dir/journal" "$at"
    cp "$dir/journal" "$work/journal.found"
    before=$(folder_digest "$dir")
    run "$driver" --status "$dir"
    [[ $(head -n 1 "$work/out") == "[1, 6000000]: $((count - 1)) of "* ]] ||
      fail "a flipped length: --status: $(cat "$work/out") ($count entries)"
    [[ $(folder_digest "$dir") == "$before" ]] || fail "a flipped length: --status changed the folder"
    # The first bound of every slice to run again: the one damaged and those not in the journal.
    /usr/bin/python3 -c 'import json, sys
cut = json.load(open(sys.argv[1]))["fields"]["slices"]
done = {int(line.split()[3]) for line in open(sys.argv[2])} - {int(sys.argv[3])}
print("\n".join(str(a) for k, (a, _) in enumerate(cut, 1) if k not in done))' \
      "$dir/record.json" "$work/entries" "$flipped" | sort >"$work/to_run"
    (($(wc -l <"$work/to_run") > 1)) || fail "the run was done before its kill"
    rm -f "$work/tries"
    run "$work/bin/quorvane-parallel" --run-dir "$dir" 1 6000000
    ((status == 0)) || fail "a flipped length: status $status: $(cat "$work/err")"
    expect_whole_run 1 6000000 "a flipped length"
    [[ $(cat "$work/err") == "quorvane-parallel: $dir/journal: slice $flipped is damaged and runs again; the journal as found is kept as $dir/journal.damaged-1" ]] ||
      fail "a flipped length: $(cat "$work/err")"
    sort "$work/tries" | cmp -s - "$work/to_run" ||
      fail "a flipped length: the slices run again are not slice $flipped and those not done: $(sort "$work/tries" | comm -3 - "$work/to_run" | head)"
    cmp "$dir/journal.damaged-1" "$work/journal.found" || fail "the journal as found was changed"
    unset FAKE_MODE FAKE_AT

    # A digit changed in the pair lines of an entry, and the start of an entry left at the end as
    # a crash in the middle of an append leaves it: the first is named, and both slices run
    # again, the journal kept aside under the next free name; the journal is whole again
    # afterwards, every slice in it once.
    read -r _ body length changed _ < <(journal_entries "$dir" | awk '$5 > 0' | head -n 1)
    [[ -n $body ]] || fail "no entry with pairs to damage"
    /usr/bin/python3 -c 'import sys
path, at, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = bytearray(open(path, "rb").read())
data[at:at + length] = data[at:at + length].replace(b"2", b"3", 1)
open(path, "wb").write(data + b"9 120 " + b"0" * 64 + b"\n  ")' "$dir/journal" "$body" "$length"
    run "$driver" --run-dir "$dir" 1 6000000
    ((status == 0)) || fail "damaged entries: status $status: $(cat "$work/err")"
    expect_whole_run 1 6000000 "damaged entries"
    [[ $(cat "$work/err") == "quorvane-parallel: $dir/journal: slice $changed is damaged and runs again; the journal as found is kept as $dir/journal.damaged-2" ]] ||
      fail "damaged entries: $(cat "$work/err")"
    cmp -s "$dir/journal.damaged-1" "$work/journal.found" || fail "an earlier journal kept was changed"
    total=$("$driver" --status "$dir" | sed -n 's/.* of \([0-9]*\) slices done.*/\1/p')
    [[ $(journal_entries "$dir" | awk '{ print $4 }' | sort -n | uniq | wc -l) == "$total" &&
       $(journal_entries "$dir" | wc -l) == "$total" ]] ||
      fail "damaged entries: the journal does not hold every slice once: $(journal_entries "$dir")"

    # Bytes that are no entry in the middle of a finished run's journal: the entries after them
    # are found again, the run is still finished, and its journal is left as it is.
    read -r at _ < <(journal_entries "$dir" | sed -n 10p)
    /usr/bin/python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
at = int(sys.argv[2])
open(sys.argv[1], "wb").write(data[:at] + b"not an entry\n" + data[at:])' "$dir/journal" "$at"
    cp "$dir/journal" "$work/journal.garbage"
    run "$driver" --run-dir "$dir" 1 6000000
    ((status == 0)) || fail "garbage: status $status: $(cat "$work/err")"
    expect_whole_run 1 6000000 "garbage in the journal"
    [[ $(cat "$work/err") == "quorvane-parallel: $dir/journal: 13 bytes at byte $at belong to no entry; the run is finished, and its folder is left as it is" ]] ||
      fail "garbage: $(cat "$work/err")"
    cmp -s "$dir/journal" "$work/journal.garbage" ||
      fail "garbage: a finished run's journal changed"
    [[ ! -e $dir/journal.damaged-3 ]] || fail "garbage: a finished run's journal was kept aside"
    run "$driver" --status "$dir"
    [[ $(tail -n 1 "$work/out") == finished ]] || fail "garbage: --status: $(cat "$work/out")"

    # Another interval, a record that cannot be read, a folder that is not a run's: status 2
    # and nothing changed.
    before=$(folder_digest "$dir")
    run "$driver" --run-dir "$dir" 1 5000000
    ((status == 2)) || fail "another interval: status $status"
    grep -q 'holds the run of \[1, 6000000\], not of \[1, 5000000\]' "$work/err" ||
      fail "another interval: $(cat "$work/err")"
    [[ $(folder_digest "$dir") == "$before" ]] || fail "another interval: the folder changed"
    cp "$dir/record.json" "$work/record.json"
    sed -i 's/"end":6000000/"end":6000001/' "$dir/record.json"
    ! cmp -s "$dir/record.json" "$work/record.json" || fail "the record was not changed"
    before=$(folder_digest "$dir")
    for args in "--run-dir $dir 1 6000000" "--run-dir $dir" "--status $dir"; do
      # shellcheck disable=SC2086
      run "$driver" $args
      ((status == 2)) || fail "a damaged record, $args: status $status"
      grep -q 'record.json is damaged' "$work/err" || fail "a damaged record: $(cat "$work/err")"
    done
    [[ $(folder_digest "$dir") == "$before" ]] || fail "a damaged record: the folder changed"
    mkdir "$work/other" && touch "$work/other/notes"
    run "$driver" --run-dir "$work/other" 1 300
    ((status == 2)) || fail "not a run's folder: status $status"
    [[ $(ls "$work/other") == notes ]] || fail "not a run's folder: it changed: $(ls "$work/other")"
    ;;

  slurm_steps)
    # Inside a Slurm job (as stand-ins for scontrol and srun make it, srun running the step's
    # command here), every try is a step of one task on one CPU of a node of the job, named for
    # the run and the slice, with the program at its path, which a step on each node checks
    # first; a job that comes within 16 steps of MaxStepCount (36 here) starts no more, and once
    # those have ended it stops with status 75 and the stop line, for the next job to go on;
    # the last job writes the whole result.
    mkdir "$work/slow"
    # The program, beside a link to the driver, sleeps first: the first run is stopped before
    # any slice is done.
    ln -s "$driver" "$work/slow/quorvane-parallel"
    printf '#!/bin/sh\nsleep 0.2\nexec %s\n' "$program" >"$work/slow/quorvane"
    chmod +x "$work/slow/quorvane"
    dir=$work/run
    QUORVANE_PARALLEL_SLICE_SECONDS=0.08 start_in_session "$work/slow/quorvane-parallel" \
      --run-dir "$dir" -j 2 1 2000000
    for _ in $(seq 600); do [[ -e $dir/record.json ]] && break; sleep 0.05; done
    kill -TERM "$pid"
    wait "$pid" || true
    # 59 slices, which take four jobs of 20 steps, 18 tries and the 2 nodes' checks each.
    [[ $("$driver" --status "$dir" | head -n 1) == "[1, 2000000]: 0 of 59 slices done"* ]] ||
      fail "the first run: $("$driver" --status "$dir")"
    fake_slurm
    for job in 1 2 3; do
      : >"$work/steps"
      run "$work/slow/quorvane-parallel" --slurm --check 0 --run-dir "$dir"
      ((status == 75)) || fail "job $job: status $status: $(cat "$work/err")"
      [[ $(grep -c . "$work/steps") == 20 ]] || fail "job $job: $(grep -c . "$work/steps") steps"
      [[ $(tail -n 2 "$work/err") =~ ^"quorvane-parallel: this job has started 20 steps: 18 tries and 2 checks of the program, as many as Slurm's MaxStepCount leaves room for: the next job goes on"$'\n'"quorvane-parallel: stopped with "([0-9]+)" of 59 slices done" ]] ||
        fail "job $job: $(cat "$work/err")"
      ((BASH_REMATCH[1] >= 16 * job)) || fail "job $job: ${BASH_REMATCH[1]} slices done"
      # One task on one CPU of either node, the job's memory left to every step, each named.
      if grep -v -E -- '^--quiet --exact -N1 -n1 -c1 --mem=0 --export=ALL -J run:(slice-[0-9]+|check) -w node[12] /bin/sh -c ' \
        "$work/steps"; then
        fail "job $job: a step not of one task on one CPU of a node"
      fi
      [[ $(grep -c -- '-J run:check -w ' "$work/steps") == 2 ]] ||
        fail "job $job: not one check of the program on each node"
      for node in node1 node2; do
        grep -q -- "-w $node " "$work/steps" || fail "job $job: no step on $node"
      done
    done
    run "$work/slow/quorvane-parallel" --slurm --check 0 --run-dir "$dir"
    ((status == 0)) || fail "the last job: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "the last job"
    ;;

  slurm_bare_node)
    # Inside a Slurm job whose node2 does not share the program's folder: the check of the
    # program there, its one step, finds none and says so, it is set aside, and node1 does the
    # whole run.
    mkdir -p "$work/slow"
    cp "$program" "$work/slow/quorvane"
    ln -s "$driver" "$work/slow/quorvane-parallel"
    fake_slurm
    export FAKE_BARE=node2
    QUORVANE_PARALLEL_SLICE_SECONDS=0.1 run "$work/slow/quorvane-parallel" --slurm 1 2000000
    ((status == 0)) || fail "status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "node2 without the program"
    grep -q "^[0-9:]* quorvane-parallel: node2 is set aside: the program is not at $work/slow/quorvane there: the nodes must share its folder$" \
      "$work/err" || fail "node2 not set aside as it should be: $(cat "$work/err")"
    [[ $(grep -c -- '-w node2 ' "$work/steps") == 1 ]] || fail "not one step on node2"
    ;;

  slurm_window)
    # A run made inside a job cuts no slice longer than a quarter of what the job has before
    # its early signal (3 s here: 24 s left, the signal 12 s before the end), whatever the
    # least slice of a job: the 9 s of work of [1, 3000000] in 3 slices, not one; a later job
    # of less time than a slice left says so at its start and goes on to the whole result.
    unset QUORVANE_PARALLEL_SLICE_SECONDS
    mkdir "$work/slow"
    ln -s "$driver" "$work/slow/quorvane-parallel"
    printf '#!/bin/sh\nsleep 0.3\nexec %s\n' "$program" >"$work/slow/quorvane"
    chmod +x "$work/slow/quorvane"
    fake_slurm
    dir=$work/run
    FAKE_LEFT=0:24 start_in_session "$work/slow/quorvane-parallel" --slurm --check 0 \
      --early-signal 12 --run-dir "$dir" 1 3000000
    for _ in $(seq 600); do [[ -e $dir/record.json ]] && break; sleep 0.05; done
    kill -TERM "$pid"
    wait "$pid" || true
    [[ $("$driver" --status "$dir" | head -n 1) == "[1, 3000000]: 0 of 3 slices done"* ]] ||
      fail "the first job: $("$driver" --status "$dir")"
    FAKE_LEFT=0:03 run "$work/slow/quorvane-parallel" --slurm --check 0 --early-signal 2 \
      --run-dir "$dir"
    ((status == 0)) || fail "the second job: status $status: $(cat "$work/err")"
    grep -q -E "^quorvane-parallel: this job has 1s before its early signal, less than slice [123] of 3 \[[0-9]+, [0-9]+\] takes, about 2s of one CPU: it may end before that slice does; jobs given more time finish it$" \
      "$work/err" || fail "the second job does not tell of its window: $(cat "$work/err")"
    expect_whole_run 1 3000000 "the second job"
    ;;

  slurm_stop)
    # A stop of the driver inside a Slurm job gives each step's srun the seconds it takes to
    # cancel its step (one here) before anything is killed: during the tries, and during the
    # checks of the program on the nodes. Every srun started runs to its end or cancels.
    mkdir "$work/slow"
    ln -s "$driver" "$work/slow/quorvane-parallel"
    printf '#!/bin/sh\nsleep 20\nexec %s\n' "$program" >"$work/slow/quorvane"
    chmod +x "$work/slow/quorvane"
    fake_slurm
    export FAKE_CANCEL=1
    for phase in tries checks; do
      rm -f "$work/sruns"
      : >"$work/cancelled"
      : >"$work/ended"
      [[ $phase == checks ]] && export FAKE_CHECK_SLEEP=20
      start_in_session "$work/slow/quorvane-parallel" --slurm --check 0 1 2000000
      # Both checks of the program, and in the first phase the 4 tries after them, are under way.
      want=$([[ $phase == tries ]] && echo 6 || echo 2)
      for _ in $(seq 300); do
        [[ -f $work/sruns ]] && (($(wc -l <"$work/sruns") >= want)) && break
        sleep 0.05
      done
      sleep 0.5
      kill -TERM "$pid"
      status=0
      wait "$pid" || status=$?
      ((status == 143)) || fail "$phase: status $status: $(cat "$work/err")"
      sort "$work/sruns" >"$work/sruns.sorted"
      sort "$work/cancelled" "$work/ended" >"$work/over.sorted"
      (($(wc -l <"$work/sruns.sorted") >= want)) || fail "$phase: $(wc -l <"$work/sruns") sruns"
      cmp -s "$work/sruns.sorted" "$work/over.sorted" ||
        fail "$phase: sruns killed before they had cancelled their steps:" \
          "$(comm -23 "$work/sruns.sorted" "$work/over.sorted" | paste -s -d ' ')"
      [[ -s $work/cancelled ]] || fail "$phase: no step cancelled"
    done
    ;;

  slurm_lost)
    # Tries on a node that is lost ignore SIGTERM and wait for good, parts of them beyond any
    # signal to their process group: the other node races them and the run is whole, and once
    # the driver has ended nothing of those tries is left.
    make_fake
    fake_slurm
    rm -f "$work/stuck"
    FAKE_LOST=node2 QUORVANE_PARALLEL_RACE_SECONDS=2 QUORVANE_PARALLEL_SLICE_SECONDS=0.05 \
      run "$work/bin/quorvane-parallel" --slurm --check 0 1 1000000
    ((status == 0)) || fail "status $status: $(cat "$work/err")"
    expect_whole_run 1 1000000 "tries on a lost node raced"
    [[ -s $work/stuck ]] || fail "no try ran on the lost node"
    # Gone, or ended and not yet reaped by init (a zombie).
    left=
    while read -r stuck; do
      state=$(sed 's/.*) \(.\).*/\1/' "/proc/$stuck/stat" 2>/dev/null) || continue
      [[ $state == Z ]] || left+=" $stuck"
    done <"$work/stuck"
    # shellcheck disable=SC2086 # a list of pids
    [[ -z $left ]] || { kill -KILL $left; fail "left running after the driver ended:$left"; }
    ;;

  estimate_kept)
    # The estimate of the time left: a new run shows none before a wave of slices has ended
    # (two here, as many as run at once), and a resume shows one from its start, from the pace
    # the run had, before any of its own slices has ended.
    make_fake
    export FAKE_MODE=slow FAKE_AT=all QUORVANE_PARALLEL_SLICE_SECONDS=0.05
    dir=$work/run
    FAKE_SLEEP=2 start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" -j 2 1 3000000
    seen_none=0 seen_left=0
    for _ in $(seq 3000); do
      line=$("$driver" --status "$dir" 2>/dev/null | head -n 1) || true
      if [[ $line =~ ^\[1,\ 3000000\]:\ ([0-9]+)\ of ]]; then
        if ((BASH_REMATCH[1] == 0)); then
          [[ $line != *" left"* ]] || fail "a new run: a figure before any slice ended: $line"
          seen_none=1
        elif [[ $line == *", about "*" left"* ]]; then
          seen_left=1
          break
        fi
      fi
      sleep 0.1
    done
    ((seen_none && seen_left)) || fail "a new run: no estimate seen, or none before it: $line"
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    lock_freed "$dir/lock" || true
    done_before=$("$driver" --status "$dir" | sed -n 's/^\[[^]]*\]: \([0-9]*\) of .*/\1/p')
    FAKE_SLEEP=5 start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir"
    for _ in $(seq 3000); do
      line=$("$driver" --status "$dir" 2>/dev/null | head -n 1) || true
      [[ $line == *", about "*" left"* ]] && break
      sleep 0.1
    done
    [[ $line =~ ^\[1,\ 3000000\]:\ ([0-9]+)\ of && $line == *", about "*" left"* ]] ||
      fail "a resume: no estimate: $line"
    ((BASH_REMATCH[1] == done_before)) ||
      fail "a resume: its estimate came only after its slices: $line ($done_before done before)"
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    lock_freed "$dir/lock" || true
    ;;

  folder_in_use)
    # A second driver on a folder in use is turned away, told the Slurm job of the first (whose
    # lock names it), and --status --json names it too; the first goes on to the whole result.
    dir=$work/run
    SLURM_JOB_ID=4711 start_in_session "$driver" --run-dir "$dir" 1 6000000 2
    first_pid=$pid
    wait_for_slices "$dir" 2
    status=0
    "$driver" --run-dir "$dir" 1 6000000 2 </dev/null >"$work/second.out" 2>"$work/second.err" ||
      status=$?
    ((status == 2)) || fail "second driver: status $status"
    [[ $(cat "$work/second.err") == "quorvane-parallel: $dir is in use by another quorvane-parallel (pid $first_pid on $(uname -n) in Slurm job 4711)" ]] ||
      fail "second driver: $(cat "$work/second.err")"
    "$driver" --status "$dir" --json >"$work/status.json"
    /usr/bin/python3 -c 'import json, sys
status = json.load(open(sys.argv[1]))
assert status["state"] == "running", status
assert status["holder"] == {"pid": int(sys.argv[2]), "host": sys.argv[3], "job": "4711"}, status
assert (status["first"], status["end"]) == (1, 6000000), status
assert status["resume"].endswith(f" --run-dir {sys.argv[4]} > FILE"), status
assert 2 <= status["done"] < status["slices"] and 0 < status["share"] < 1, status' \
      "$work/status.json" "$first_pid" "$(uname -n)" "$dir" ||
      fail "--status --json: $(cat "$work/status.json")"
    # --status tells the time left once the time spent has been saved, every few seconds.
    for _ in $(seq 1200); do
      status=0
      "$driver" --status "$dir" >"$work/status.out" || status=$?
      ((status == 0)) || fail "--status while it runs: status $status"
      grep -q ', about [0-9:]* left' "$work/status.out" && break
      sleep 0.1
    done
    grep -q ', about [0-9:]* left' "$work/status.out" ||
      fail "--status while it runs: no time left: $(cat "$work/status.out")"
    grep -q '^a driver is running it now$' "$work/status.out" ||
      fail "--status while it runs: not running: $(cat "$work/status.out")"
    wait "$first_pid" || fail "the first driver failed: $(cat "$work/err")"
    expect_whole_run 1 6000000 "the first driver"
    "$driver" --status "$dir" --json >"$work/status.json"
    /usr/bin/python3 -c 'import json, sys
status = json.load(open(sys.argv[1]))
assert (status["state"], status["holder"], status["resume"]) == ("finished", None, None), status
assert status["done"] == status["slices"] and status["share"] == 1, status' "$work/status.json" ||
      fail "--status --json after: $(cat "$work/status.json")"
    ;;

  pairs_so_far)
    # --pairs writes the pair lines of the slices done so far, in the order of the interval,
    # while a driver runs the run (a slice held back here) and once it has stopped, changing
    # nothing in the run folder; once the run is whole, a single run's pair lines, from a folder
    # that holds no more than a finished run needs.
    make_fake
    export FAKE_MODE=real FAKE_AT=2000000 FAKE_DELAY=60
    dir=$work/run
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" 1 3000000 3
    wait_for_slices "$dir" 20
    # (The running driver writes to $work/out.)
    status=0
    "$driver" --pairs "$dir" </dev/null >"$work/so_far" 2>"$work/pairs_err" || status=$?
    ((status == 0)) || fail "while it runs: status $status: $(cat "$work/pairs_err")"
    kill -TERM "$pid"
    wait "$pid" || true
    single_run_pairs 1 3000000 >"$work/single_pairs"
    [[ -s $work/so_far ]] || fail "no pairs so far"
    ! LC_ALL=C grep -a -F -x -v -f "$work/single_pairs" "$work/so_far" ||
      fail "lines that a single run does not write"
    LC_ALL=C sed 's/[^0-9][^0-9]*/ /g; s/^ //; s/ $//' "$work/so_far" >"$work/so_far_plain"
    LC_ALL=C sed 's/[^0-9][^0-9]*/ /g; s/^ //; s/ $//' "$work/single_pairs" >"$work/single_plain"
    digest=$(folder_digest "$dir")
    run "$driver" --pairs "$dir" --plain
    ((status == 0)) || fail "stopped, --plain: status $status: $(cat "$work/err")"
    [[ $(folder_digest "$dir") == "$digest" ]] || fail "--pairs changed the run folder"
    # The stopped run has the slices done before, and perhaps a few more.
    sort -n -c "$work/out" || fail "--plain: not in order: $(cat "$work/out")"
    ! grep -F -x -v -f "$work/out" "$work/so_far_plain" || fail "--plain: pairs lost"
    ! grep -F -x -v -f "$work/single_plain" "$work/out" || fail "--plain: pairs not found"
    unset FAKE_MODE FAKE_AT FAKE_DELAY
    run "$driver" --run-dir "$dir"
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    run "$driver" --pairs "$dir"
    ((status == 0)) || fail "whole: status $status: $(cat "$work/err")"
    cmp "$work/out" "$work/single_pairs" || fail "the whole run's pairs differ from a single run's"
    # A finished run's folder holds only what it needs: no room kept for a later save.
    left=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | paste -s -d ' ')
    [[ $left == 'journal lock record.json time' ]] || fail "a finished run's folder: $left"
    ;;

  stops)
    # SIGINT, SIGTERM and SIGHUP each stop every slice at once and end the driver by that
    # signal; the run then goes on where it stopped.
    make_fake
    for sig in INT TERM HUP; do
      dir=$work/run-$sig
      rm -f "$work/pids"
      export FAKE_MODE=real FAKE_AT=3000000 FAKE_OTHERS=''
      start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" 1 4000000 3
      wait_for_slices "$dir" 10
      kill -s "$sig" "$pid"
      SECONDS=0
      status=0
      wait "$pid" || status=$?
      ((status == 128 + $(kill -l "$sig"))) || fail "$sig: status $status: $(cat "$work/err")"
      lock_freed "$dir/lock" || fail "$sig: still running: $(holding "$dir/lock")"
      ((SECONDS < 10)) || fail "$sig: took ${SECONDS}s"
      ! grep -q 'Time:' "$work/out" || fail "$sig: a time report after a stop"
      # One line says how far the run came and how to go on with it.
      [[ $(cat "$work/err") =~ ^quorvane-parallel:\ stopped\ with\ ([0-9]+)\ of\ 441\ slices\ done,\ [0-9]+\.[0-9]%\ of\ the\ work:\ (.*)\ goes\ on\ with\ it$ ]] ||
        fail "$sig: the line of the stop: $(cat "$work/err")"
      ((BASH_REMATCH[1] >= 10)) || fail "$sig: $(cat "$work/err")"
      [[ ${BASH_REMATCH[2]} == "$work/bin/quorvane-parallel --run-dir $dir > FILE" ]] ||
        fail "$sig: the command that goes on: ${BASH_REMATCH[2]}"
      run "$work/bin/quorvane-parallel" --run-dir "$dir" 1 4000000 3
      ((status == 0)) || fail "$sig: resumed: status $status: $(cat "$work/err")"
      expect_whole_run 1 4000000 "$sig and resumed"
    done
    # Under nohup the hang-up is ignored, and stays so: the run goes on to its end.
    dir=$work/run-nohup
    setsid nohup "$driver" --run-dir "$dir" 1 4000000 3 </dev/null >"$work/out" 2>"$work/err" &
    pid=$!
    wait_for_slices "$dir" 10
    kill -s HUP "$pid"
    status=0
    wait "$pid" || status=$?
    ((status == 0)) || fail "nohup: status $status: $(cat "$work/err")"
    expect_whole_run 1 4000000 "nohup and a hang-up"
    ;;

  jobs_kept)
    # A resume runs with the jobs the run ran with, or those given again; its stop line and
    # --status name the command that goes on with it as a shell takes it. Each search records
    # how many ran at once as it started.
    make_fake
    export FAKE_OTHERS=count QUORVANE_PARALLEL_SLICE_SECONDS=0.2
    dir="$work/a run"
    most() { sort -n "$work/concurrency" | tail -n 1; }
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" -j 5 1 10000000
    wait_for_slices "$dir" 10
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    ran=$(most)
    [[ $(tail -n 1 "$work/err") =~ ^quorvane-parallel:\ stopped\ with\ .*:\ (.*)\ goes\ on\ with\ it$ ]] ||
      fail "no stop line: $(cat "$work/err")"
    command=${BASH_REMATCH[1]}
    # Its output went to a file: so must the resumed run's, the whole result again.
    [[ $command == "$work/bin/quorvane-parallel --run-dir '$dir' > FILE" ]] ||
      fail "the command: $command"
    [[ $("$driver" --status "$dir" | tail -n 1) == "stopped: $driver --run-dir '$dir' > FILE goes on with it" ]] ||
      fail "--status: $("$driver" --status "$dir")"
    command=${command% > FILE}
    ((ran == 5)) || fail "the run ran $ran searches at once, not 5"
    lock_freed "$dir/lock" || true
    rm -rf "$work/concurrency" "$work/running"
    start_in_session bash -c "$command"
    wait_for_slices "$dir" 60
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    (($(most) == 5)) || fail "the command that goes on ran $(most) at once, not 5"
    lock_freed "$dir/lock" || true
    rm -rf "$work/concurrency" "$work/running"
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" -j 2
    wait_for_slices "$dir" 100
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    (($(most) == 2)) || fail "-j 2 given again ran $(most) at once"
    lock_freed "$dir/lock" || true
    # Kept from the last invocation; -j cores asks for the default again.
    rm -rf "$work/concurrency" "$work/running"
    run bash -c "$command"
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    (($(most) == 2)) || fail "the jobs of the last invocation: $(most) at once, not 2"
    expect_whole_run 1 10000000 "stopped three times and resumed"
    cores=$(nproc)
    if ((cores > 2)); then
      rm -rf "$dir" "$work/concurrency" "$work/running"
      start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" -j 2 1 3000000
      wait_for_slices "$dir" 3
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
      lock_freed "$dir/lock" || true
      run "$work/bin/quorvane-parallel" --run-dir "$dir" -j cores
      [[ $(/usr/bin/python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["fields"]["jobs"])' "$dir/record.json") == None ]] ||
        fail "-j cores did not ask for the default again: $(head -c 300 "$dir/record.json")"
    fi
    # A run with --plain goes on with --plain.
    rm -rf "$dir"
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" --plain -j 2 1 3000000
    wait_for_slices "$dir" 1
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    [[ $(tail -n 1 "$work/err") == *": $work/bin/quorvane-parallel --run-dir '$dir' --plain > FILE goes on with it" ]] ||
      fail "--plain: $(tail -n 1 "$work/err")"
    lock_freed "$dir/lock" || true
    # Without a run folder nothing is kept, and the line says so.
    start_in_session "$driver" 1 10000000 2
    sleep 2
    kill -INT "$pid"
    wait "$pid" 2>/dev/null || true
    [[ $(cat "$work/err") == 'quorvane-parallel: stopped; nothing was kept: with --run-dir DIR a run is kept to go on with' ]] ||
      fail "without a run folder: $(cat "$work/err")"
    ;;

  full_folder)
    # A run folder whose disk fills up mid-run (a small file system of the test's own, in a
    # mount namespace of its own, filled once some slices are kept): a message that names the
    # file it could not write and status 1, no time report, and the time spent saved up to the
    # failure, as --status tells it then; once there is room again the run goes on to the whole
    # result.
    dir=$work/run
    mkdir "$dir"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private bash -c '
      mount -t tmpfs -o size=256k tmpfs "$1" || exit 9
      "$2" --run-dir "$1" 1 4000000 2 </dev/null >"$3/out" 2>"$3/err" &
      driver=$!
      for _ in $(seq 600); do
        [ "$(stat -c %s "$1/journal" 2>/dev/null || echo 0)" -ge 1000 ] && break
        sleep 0.1
      done
      "$2" --status "$1" >"$3/before" 2>&1
      dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null
      wait "$driver"
      echo $? >"$3/status"
      "$2" --status "$1" >"$3/after" 2>&1
      rm "$1/filler"
      tar -C "$1" -cf "$3/left.tar" .
    ' - "$dir" "$driver" "$work" || fail "the small file system could not be made: status $?"
    status=$(cat "$work/status")
    ((status == 1)) || fail "full: status $status: $(cat "$work/err")"
    first_line=$(head -n 1 "$work/err")
    [[ $first_line == "quorvane-parallel: cannot write $dir/journal: No space left on device" ||
      $first_line == "quorvane-parallel: cannot write $dir/time: No space left on device" ]] ||
      fail "full: $(cat "$work/err")"
    # A run that fails says as a stopped one does how far it came and how to go on with it.
    [[ $(tail -n 1 "$work/err") =~ ^quorvane-parallel:\ stopped\ with\ [0-9]+\ of\ [0-9]+\ slices\ done,\ .*:\ (.*)\ goes\ on\ with\ it$ &&
      ${BASH_REMATCH[1]} == "$driver --run-dir $dir > FILE" ]] || fail "full: the last line: $(cat "$work/err")"
    ! grep -q 'Time:' "$work/out" || fail "full: a time report"
    spent() {
      [[ $(head -n 1 "$1") =~ ,\ ([0-9]{2}):([0-9]{2}):([0-9]{2})\ spent ]] ||
        fail "full: --status: $(cat "$1")"
      echo $((10#${BASH_REMATCH[1]} * 3600 + 10#${BASH_REMATCH[2]} * 60 + 10#${BASH_REMATCH[3]}))
    }
    before=$(spent "$work/before") after=$(spent "$work/after")
    ((after > 0 && after >= before)) ||
      fail "full: --status after the failure: $(head -n 1 "$work/after"), before it: $(head -n 1 "$work/before")"
    tar -C "$dir" -xf "$work/left.tar"
    run "$driver" --run-dir "$dir" 1 4000000
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    expect_whole_run 1 4000000 "full and resumed"
    ;;

  old_python)
    # Under Python 3.6 to 3.8, which still read the launcher, one line says what is needed.
    # Skipped (status 77) where this machine has none of them, on the path or under pyenv.
    found=()
    for version in 3.8 3.7 3.6; do
      for candidate in "$(command -v "python$version" || true)" \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        [[ -x $candidate ]] && "$candidate" -c pass 2>/dev/null && found+=("$candidate")
      done
    done
    ((${#found[@]})) || { echo "no Python 3.6 to 3.8 here"; exit 77; }
    for python in "${found[@]}"; do
      run "$python" "$driver" 1 300
      version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
      ((status == 2)) || fail "$python: status $status: $(cat "$work/err")"
      [[ $(cat "$work/err") == "quorvane-parallel: this is Python $version, and the driver needs Python 3.9 or later" &&
        ! -s $work/out ]] || fail "$python: $(cat "$work/out" "$work/err")"
    done
    ;;

  shells)
    # GNU parallel runs its jobs in the shell it was started from, or without one among its
    # ancestors in $SHELL; the driver's run in /bin/sh whatever that is, and the user's own
    # settings of GNU parallel stay out of them.
    for shell in tcsh fish; do
      command -v "$shell" >/dev/null || fail "no $shell (Debian package $shell)"
    done
    run tcsh -c "$(printf '%q ' "$driver" 1 2000000 3)"
    ((status == 0)) || fail "tcsh -c: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "tcsh -c"
    # shellcheck disable=SC2016 # fish's own variable
    run fish -c '$argv' "$driver" 1 2000000 3
    ((status == 0)) || fail "fish -c: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "fish -c"
    # setsid -f leaves the driver with no shell among its ancestors.
    SHELL=$(command -v fish) PARALLEL_SHELL=$(command -v fish) \
      setsid -f "$driver" --run-dir "$work/alone" 1 2000000 3 </dev/null >"$work/out" 2>"$work/err"
    for _ in $(seq 3000); do
      [[ $("$driver" --status "$work/alone" 2>/dev/null | tail -n 1) == finished ]] &&
        lock_free "$work/alone/lock" && break
      sleep 0.1
    done
    expect_whole_run 1 2000000 "SHELL=fish under setsid -f"
    mkdir -p "$work/home/.parallel"
    printf -- '--ungroup\n' >"$work/home/.parallel/config"
    HOME=$work/home PARALLEL=--tag run "$driver" 1 2000000 3
    ((status == 0)) || fail "PARALLEL=--tag, --ungroup in the config: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "PARALLEL=--tag, --ungroup in the config"
    ;;

  limits)
    # More than 100000 slices, or more than 4096 jobs on one machine: a message, status 2, and
    # nothing written.
    while IFS='|' read -r setting args expected; do
      eval "set -- $args"
      status=0
      env ${setting:+"$setting"} "$driver" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
      ((status == 2)) || fail "$args: status $status: $(cat "$work/err")"
      [[ $(tail -n 1 "$work/err") == *"$expected" ]] || fail "$args: $(cat "$work/err")"
      [[ ! -e $work/run && ! -s $work/out ]] || fail "$args: something was written"
    done <<END
|--run-dir $work/run 1 4294967295 4097|JOBS "4097" is more jobs than one machine runs: give a whole number from 1 to 4096, or cores
|--run-dir $work/run -j 99999 1 300|"99999" is more jobs than one machine runs: give a whole number from 1 to 4096, or cores
|--run-dir $work/run -S 4097/: 1 300|quorvane-parallel: "4097/:" asks for 4097 jobs: give from 1 to 4096 on one machine
|--run-dir $work/run -S 2/:,0/: 1 300|quorvane-parallel: "0/:" asks for 0 jobs: give from 1 to 4096 on one machine
QUORVANE_PARALLEL_SLICE_SECONDS=0.02|--run-dir $work/run 1 4294967295 2|quorvane-parallel: [1, 4294967295] on 2 jobs would make 23221686 slices, more than 100000: give fewer jobs
QUORVANE_PARALLEL_SLICE_SECONDS=60|--run-dir $work/run -S 4096/:,4096/a,4096/b,4096/c,4096/d,4096/e,4096/f 1 4294967295|quorvane-parallel: [1, 4294967295] on 28672 jobs would make 172032 slices, more than 100000: give fewer jobs
END
    # The largest allowed is run.
    run "$driver" 1 300 4096
    ((status == 0)) || fail "4096 jobs: status $status: $(cat "$work/err")"
    expect_whole_run 1 300 "4096 jobs"
    ;;

  folder_of_1_2_0)
    # A run folder that version 1.2.0 left when it was killed (a record of format 1, the pair
    # lines of five slices, four of them trusted by the record): --status reads it without
    # writing, and the run goes on with it, its time counted.
    cp -r "$(dirname "$0")/fixtures/run-1.2.0" "$work/run"
    before=$(folder_digest "$work/run")
    run "$driver" --status "$work/run"
    ((status == 0)) || fail "--status: status $status: $(cat "$work/err")"
    [[ $(head -n 1 "$work/out") == '[1, 3000000]: 4 of 9 slices done, 44.4% of the work, 55 pairs found, 00:00:06 spent' ]] ||
      fail "--status: $(cat "$work/out")"
    [[ $(folder_digest "$work/run") == "$before" ]] || fail "--status changed the folder"
    run "$driver" --run-dir "$work/run"
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    [[ ! -s $work/err ]] || fail "resumed: standard error: $(cat "$work/err")"
    expect_whole_run 1 3000000 "a folder of 1.2.0 resumed"
    [[ $(tail -n 2 "$work/out" | head -n 1) =~ ^Time:\ 00:00:(0[5-9]|[1-5][0-9]): ]] ||
      fail "the time of 1.2.0's invocation is not counted: $(tail -n 2 "$work/out")"
    [[ ! -e $work/run/slices && -s $work/run/journal ]] ||
      fail "the folder is not in the new form: $(ls "$work/run")"
    run "$driver" --status "$work/run"
    [[ $(tail -n 1 "$work/out") == finished ]] || fail "--status after: $(cat "$work/out")"
    ;;

  folder_of_1_3_0)
    # Run folders that release 1.3.0 left, each made by its driver over machines reached through
    # an ssh stand-in like the one here. In "cleared", h1 and h2 each reported the true pair
    # (3331018845, 4356521379), whose partner lies beyond 4294967295, and 1.3.0's check, which
    # took divisor sums modulo 2^32, found both wrong: it set them aside, disowned the 10
    # slices they had finished, and stopped with none done. In "false-pair", the host bad
    # reported the false pair (3460593024, 4141719680), which holds only modulo 2^32, and 1.3.0
    # kept it and finished. Each is checked again as it is read: --status counts what stands,
    # and a resume clears h1 and h2 and runs none of their slices again, but runs bad's false
    # slice again, with bad's other slices, away from bad; both results exact.
    ssh_stand_in
    make_fake
    export PARALLEL_SSH=$work/ssh FAKE_LOG=$work/searches
    while read -r name first end kept count ran said; do
      cp -r "$(dirname "$0")/fixtures/run-1.3.0-$name" "$work/$name"
      before=$(folder_digest "$work/$name")
      run "$driver" --status "$work/$name"
      [[ $(head -n 1 "$work/out") == "[$first, $end]: $kept of $count slices done, "* ]] ||
        fail "$name: --status: $(cat "$work/out")"
      [[ $(folder_digest "$work/$name") == "$before" ]] || fail "$name: --status changed the folder"
      rm -f "$work/searches"
      run "$work/bin/quorvane-parallel" --run-dir "$work/$name"
      ((status == 0)) || fail "$name: resumed: status $status: $(cat "$work/err")"
      expect_whole_run "$first" "$end" "$name: resumed"
      [[ $(sed -E 's/^[0-9:]{8} //' "$work/err") == "$(printf '%b' "$said")" ]] ||
        fail "$name: resumed: $(cat "$work/err")"
      # The slices that ran, by their first numbers as the record cuts them, and where.
      searched=$(/usr/bin/python3 -c 'import json, sys
slices = json.load(open(sys.argv[1]))["fields"]["slices"]
starts = {a: k for k, (a, _) in enumerate(slices, 1)}
print(*sorted(starts[int(line.split()[0])] for line in open(sys.argv[2])))' \
        "$work/$name/record.json" "$work/searches")
      [[ $searched == "${ran//,/ }" ]] || fail "$name: the slices run again: $searched, not $ran"
      ! grep -q "/homes/bad/" "$work/searches" || fail "$name: bad ran: $(cat "$work/searches")"
      run "$driver" --status "$work/$name"
      [[ $(tail -n 1 "$work/out") == finished ]] || fail "$name: --status after: $(cat "$work/out")"
    done <<'END'
cleared 3331010000 3331030000 10 16 8,11,12,14,15,16 quorvane-parallel: h1 is cleared: the pair (3331018845, 4356521379) that it reported for slice 8 of 16 [3331018750, 3331019999] holds (the check of versions before 1.3.1 took divisor sums modulo 2^32); its finished slices stand, and it runs slices again\nquorvane-parallel: h2 is cleared: the pair (3331018845, 4356521379) that it reported for slice 8 of 16 [3331018750, 3331019999] holds (the check of versions before 1.3.1 took divisor sums modulo 2^32); its finished slices stand, and it runs slices again
false-pair 3460583000 3460603000 7 12 6,7,9,10,12 quorvane-parallel: slice 7 of 12 [3460593000, 3460594666] runs again: its kept result does not hold: (3460593024, 4141719680): the divisor sum of 3460593024 is 8436686976; so do the slices of bad that no second try agreed with\nquorvane-parallel: bad is set aside: found wrong earlier in this run: it reported a wrong result for slice 7 of 12 [3460593000, 3460594666]: (3460593024, 4141719680): the divisor sum of 3460593024 is 8436686976
END
    unset PARALLEL_SSH FAKE_LOG
    ;;

  read_only_folder)
    # A finished run's folder on a read-only mount (a bind mount of the test's own, in a mount
    # namespace of its own; as root, file modes alone would not stop a write) still gives its
    # result; an unfinished one says it cannot be written, and is left as it is.
    run "$driver" --run-dir "$work/done" 1 2000000 3
    ((status == 0)) || fail "the run: status $status: $(cat "$work/err")"
    cp "$work/out" "$work/first"
    start_in_session "$driver" --run-dir "$work/part" 1 4000000 2
    wait_for_slices "$work/part" 5
    kill_session "$work/part"
    before=$(folder_digest "$work/part")
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private bash -c '
      for dir in "$1/done" "$1/part"; do
        mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" || exit 9
      done
      touch "$1/done/x" 2>/dev/null && exit 8
      "$2" --run-dir "$1/done" </dev/null >"$1/ro.out" 2>"$1/ro.err"
      echo $? >"$1/ro.status"
      "$2" --run-dir "$1/part" </dev/null >"$1/part.out" 2>"$1/part.err"
      echo $? >"$1/part.status"
    ' - "$work" "$driver" || fail "the read-only mounts could not be made: status $?"
    [[ $(cat "$work/ro.status") == 0 && ! -s $work/ro.err ]] ||
      fail "finished, read-only: status $(cat "$work/ro.status"): $(cat "$work/ro.err")"
    cmp -s "$work/ro.out" "$work/first" || fail "finished, read-only: not the run's result"
    [[ $(cat "$work/part.status") == 1 ]] || fail "unfinished, read-only: status $(cat "$work/part.status")"
    [[ $(cat "$work/part.err") == "quorvane-parallel: cannot write $work/part/journal: Read-only file system" ]] ||
      fail "unfinished, read-only: $(cat "$work/part.err")"
    [[ $(folder_digest "$work/part") == "$before" ]] || fail "unfinished, read-only: the folder changed"
    ;;

  killed_group)
    # A SIGKILL of the driver's process group: what it started ends (its searches within a
    # second or so); until the last process of the run has ended (here a search's child that
    # left its process group, and lingers eight seconds) --status does not say the run stopped
    # and a resume is turned away. Then the run goes on to the whole result, and the next run
    # removes the temporary folder left.
    export TMPDIR=$work/tmp
    mkdir "$TMPDIR"
    make_fake
    export FAKE_OTHERS=linger
    dir=$work/run
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" 1 4000000 3
    wait_for_slices "$dir" 3
    kill -KILL -- "-$pid"
    wait "$pid" 2>/dev/null || true
    SECONDS=0
    turned_away=0
    until lock_free "$dir/lock"; do
      run "$driver" --status "$dir"
      [[ $status == 0 && $(tail -n 1 "$work/out") != stopped* ]] || lock_free "$dir/lock" ||
        fail "--status while the run's processes end: $status: $(cat "$work/out" "$work/err")"
      run "$driver" --run-dir "$dir"
      if [[ $status == 2 && $(cat "$work/err") == *" is in use by the searches of a quorvane-parallel that has ended (pid $pid on $(uname -n)): they end in a moment" ]]; then
        turned_away=$((turned_away + 1))
      elif ((status == 0)); then
        # The run's last process had just ended: this resume took the folder and ran the rest,
        # which on a loaded machine may take longer than the time allowed below.
        break
      else
        fail "a resume beside the run's processes: $status: $(cat "$work/err")"
      fi
      ((SECONDS < 30)) || fail "the run's processes outlived it: $(holding "$dir/lock")"
      sleep 0.2
    done
    ((turned_away > 0)) || fail "no resume was turned away"
    ! pgrep -f "$work/bin/quorvane" >/dev/null || fail "searches left: $(pgrep -a -f "$work/bin/quorvane")"
    unset FAKE_OTHERS
    left=$(ls "$TMPDIR")
    [[ $left == quorvane-parallel.* ]] || fail "no temporary folder left: $left"
    touch -d '2 minutes ago' "$TMPDIR/$left/lock"
    run "$driver" --run-dir "$dir"
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    expect_whole_run 1 4000000 "killed by group and resumed"
    [[ -z $(ls "$TMPDIR") ]] || fail "temporary folders left: $(ls "$TMPDIR")"
    ;;

  kill_loop)
    # SIGKILLs at moments drawn from a seed (QUORVANE_TEST_SEED, else the time): at the start,
    # while the time or a slice is saved, mid-run. Every resume writes what one run writes, or
    # the start of it where it is killed, and the last one the whole of it.
    seed=${QUORVANE_TEST_SEED:-$(date +%s)}
    echo "seed $seed"
    RANDOM=$seed
    dir=$work/run
    single_run_pairs 1 3000000 >"$work/single_pairs"
    for round in $(seq 12); do
      start_in_session "$driver" --run-dir "$dir" 1 3000000 3
      sleep "$((RANDOM % 2)).$(printf '%03d' $((RANDOM % 1000)))"
      kill -KILL -- "-$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      lock_freed "$dir/lock" 30 || fail "round $round: the run's searches did not end"
      if [[ $(tail -n 1 "$work/out") == "$legend" ]]; then
        expect_whole_run 1 3000000 "round $round, not killed in time"
      else
        head -c "$(wc -c <"$work/out")" <(printf '\n'; cat "$work/single_pairs") |
          cmp -s - "$work/out" || fail "round $round: the output is not the start of one run's"
      fi
    done
    run "$driver" --run-dir "$dir" 1 3000000
    ((status == 0)) || fail "the last resume: status $status: $(cat "$work/err")"
    expect_whole_run 1 3000000 "12 kills and resumes (seed $seed)"
    ;;

  time_counted)
    # A resumed run's time report counts the time of the invocations before it.
    make_fake
    export FAKE_MODE=slow FAKE_AT=all
    dir=$work/run
    start_in_session "$work/bin/quorvane-parallel" --run-dir "$dir" 1 2000000 2
    sleep 6
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    [[ $("$driver" --status "$dir" | head -n 1) =~ ,\ 00:00:([0-9]{2})\ spent$ ]] ||
      fail "the stopped run: $("$driver" --status "$dir")"
    before=$((10#${BASH_REMATCH[1]}))
    ((before >= 3)) || fail "the stopped run spent ${before}s"
    unset FAKE_MODE FAKE_AT
    SECONDS=0
    run "$work/bin/quorvane-parallel" --run-dir "$dir"
    own=$SECONDS
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    [[ $(tail -n 2 "$work/out" | head -n 1) =~ ^Time:\ 00:([0-9]{2}):([0-9]{2}): ]] ||
      fail "no time report: $(tail -n 2 "$work/out")"
    reported=$((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}))
    ((reported >= before + own - 3 && reported <= before + own + 1)) ||
      fail "${reported}s reported for ${before}s before and ${own}s now"
    ;;

  journal_writes)
    # The driver's own writes (its wchar) do not grow with the slices done: over the whole
    # range, cut into 7741 slices, two windows of ten seconds write about the same, a few
    # hundred bytes for each slice done, although the second comes after three times as many.
    make_fake
    export FAKE_MODE=slow FAKE_AT=all FAKE_SLEEP=0.1
    unset QUORVANE_PARALLEL_SLICE_SECONDS
    dir=$work/run
    "$work/bin/quorvane-parallel" --run-dir "$dir" 1 4294967295 4 </dev/null >/dev/null 2>&1 &
    pid=$!
    readings=()
    sleep 5
    for at in 0 10 20 30; do
      readings+=("$(awk '$1 == "wchar:" { print $2 }' "/proc/$pid/io") $("$driver" --status "$dir" | sed -n 's/^[^:]*: \([0-9]*\) of .*/\1/p')")
      ((at < 30)) && sleep 10
    done
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    read -r w0 d0 <<<"${readings[0]}"
    read -r w1 d1 <<<"${readings[1]}"
    read -r w2 d2 <<<"${readings[2]}"
    read -r w3 d3 <<<"${readings[3]}"
    first=$((w1 - w0)) last=$((w3 - w2))
    echo "wchar: $first bytes over $((d1 - d0)) slices, then $last over $((d3 - d2)); $d3 done"
    ((d1 - d0 > 50 && d2 > 3 * d0)) || fail "too few slices done: ${readings[*]}"
    ((first < 400 * (d1 - d0) + 20000 && last < 400 * (d3 - d2) + 20000)) ||
      fail "more than a few hundred bytes a slice: ${readings[*]}"
    ;;

  stray_output)
    # A try whose output holds a line that the program never writes is a wrong result of its
    # machine, here this one: the run stops at once, naming the slice and the line, and what it
    # wrote is never journaled.
    make_fake
    export FAKE_MODE=stray FAKE_AT=150000 FAKE_FAILS=''
    rm -f "$work/tries"
    run "$work/bin/quorvane-parallel" --run-dir "$work/stray" 1 1000000 2
    ((status == 1)) || fail "stray: status $status: $(cat "$work/err")"
    re='^quorvane-parallel: slice ([0-9]+) of ([0-9]+) \[([0-9]+), ([0-9]+)\]: a wrong result on this machine: its output holds "note: something", which the program never writes$'
    [[ $(head -n 1 "$work/err") =~ $re ]] || fail "stray: message: $(cat "$work/err")"
    ((BASH_REMATCH[3] <= FAKE_AT && FAKE_AT <= BASH_REMATCH[4])) ||
      fail "stray: the message names a slice without $FAKE_AT: $(head -n 1 "$work/err")"
    [[ $(wc -l <"$work/tries") == 1 ]] || fail "stray: $(wc -l <"$work/tries") tries, not 1"
    ! grep -q 'note: something' "$work/stray/journal" || fail "stray: the line was journaled"
    unset FAKE_MODE FAKE_AT FAKE_FAILS

    # A finished run's journal given by hand an entry (its checksum right) whose pair lines end
    # in such a line: --status does not count it, and the slice runs again, with the message of
    # a damaged entry, to the exact whole result, written as asked.
    run "$driver" --run-dir "$work/run" 1 2000000 3
    ((status == 0)) || fail "the run: status $status: $(cat "$work/err")"
    read -r at _ _ number _ < <(journal_entries "$work/run" | awk '$5 > 0' | sed -n 2p)
    [[ -n $number ]] || fail "no second entry with pairs"
    /usr/bin/python3 -c 'import hashlib, re, sys
path, at = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
head = re.compile(rb"([0-9]+) ([0-9]+) [0-9a-f]{64}( [!-~]+ [!-~]+)?\n").match(data, at)
number, end = int(head.group(1)), head.end() + int(head.group(2))
names = head.group(3) or b""
pairs = data[head.end():end] + b"note: something\n"
digest = hashlib.sha256(b"%d%s\n" % (number, names) + pairs).hexdigest().encode()
entry = b"%d %d %s%s\n" % (number, len(pairs), digest, names) + pairs
open(path, "wb").write(data[:at] + entry + data[end:])' "$work/run/journal" "$at"
    grep -q 'note: something' "$work/run/journal" || fail "the entry was not written"
    total=$(journal_entries "$work/run" | wc -l)
    run "$driver" --status "$work/run"
    [[ $(head -n 1 "$work/out") == "[1, 2000000]: $((total - 1)) of $total slices done, "* ]] ||
      fail "--status: $(cat "$work/out")"
    cp -r "$work/run" "$work/plain"
    run "$driver" --run-dir "$work/run"
    ((status == 0)) || fail "resumed: status $status: $(cat "$work/err")"
    expect_whole_run 1 2000000 "an entry that is no pair lines, resumed"
    [[ $(cat "$work/err") == "quorvane-parallel: $work/run/journal: slice $number is damaged and runs again; the journal as found is kept as $work/run/journal.damaged-1" ]] ||
      fail "resumed: $(cat "$work/err")"
    run "$driver" --run-dir "$work/plain" --plain
    ((status == 0)) || fail "--plain: status $status: $(cat "$work/err")"
    single_run_pairs 1 2000000 | LC_ALL=C tr -s '\261 ' ' ' | sed 's/^ //' | cmp - "$work/out" ||
      fail "--plain: not the pairs as two numbers a line: $(cat "$work/out")"
    ;;

  *) fail "no test case $test_case" ;;
esac
echo "PASS $test_case"
