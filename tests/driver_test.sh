#!/usr/bin/env bash
# Tests of quorvane-parallel with its standard streams redirected: driver_test.sh CASE DRIVER
# PROGRAM, where DRIVER is the build's copy of the driver and PROGRAM the build's quorvane.
set -euo pipefail

test_case=$1 driver=$2 program=$3
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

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
# prompts and its time report.
single_run_pairs() {
  printf '%s %s\n' "$1" "$2" | "$program" >"$work/single"
  [[ $(sed -n 4p "$work/single") == '  first:     end: ' ]] || fail "single run: no prompts"
  tail -n +5 "$work/single" | head -n -3
}

readonly time_line='^Time: [0-9]{2,}:[0-5][0-9]:[0-5][0-9]:(0|[1-9][0-9]{0,2})$'
readonly legend='      ^H ^M ^S ^Milliseconds'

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
  driver_pairs >"$work/driver_pairs"
  single_run_pairs "$((first))" "$((end))" >"$work/single_pairs"
  cmp "$work/driver_pairs" "$work/single_pairs" ||
    fail "$first $end $jobs: pair lines differ from a single run's"
}

# A copy of the driver beside a fake quorvane, which reads its bounds and then behaves as
# FAKE_MODE says for the slice holding FAKE_AT (or every slice, with FAKE_AT=all) and passes every other slice to the real program
# (or, with FAKE_OTHERS=hang, records its process id and waits for a minute).
make_fake() {
  mkdir -p "$work/bin"
  cp "$driver" "$work/bin/quorvane-parallel"
  cat >"$work/bin/quorvane" <<EOF
#!/usr/bin/env bash
read -r first end
if [[ \${FAKE_AT:-} == all ]] || ((first <= \${FAKE_AT:-0} && \${FAKE_AT:-0} <= end)); then
  sleep "\${FAKE_DELAY:-0}"
  case \$FAKE_MODE in
    status) printf '%s %s\n' "\$first" "\$end" | "$program"; exit 3 ;;
    signal) kill -KILL \$\$ ;;
    real) printf '%s %s\n' "\$first" "\$end" | exec "$program" ;;
    cut) printf 'Quorvane\ncredit\nInterval\n  first:     end: \n  \xB1\xB1\xB1' ;;
    slow)
      sleep 1.1
      printf 'Quorvane\ncredit\nInterval\n  first:     end: \n\nTime: 00:00:00:0\n%s\n' "$legend"
      ;;
  esac
  exit 0
fi
if [[ \${FAKE_OTHERS:-} == hang ]]; then
  echo \$\$ >>"$work/pids"
  exec sleep 60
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

  failing_slice)
    make_fake
    for mode in status signal cut; do
      export FAKE_MODE=$mode FAKE_AT=150000
      run "$work/bin/quorvane-parallel" 1 1000000 2
      ((status == 1)) || fail "$mode: status $status"
      msg=$(cat "$work/err")
      [[ $msg =~ ^quorvane-parallel:\ slice\ ([0-9]+)\ of\ 8\ \[([0-9]+),\ ([0-9]+)\]:\ (.*)$ ]] ||
        fail "$mode: message: $msg"
      ((BASH_REMATCH[2] <= FAKE_AT && FAKE_AT <= BASH_REMATCH[3])) ||
        fail "$mode: the message names a slice without $FAKE_AT: $msg"
      case $mode in
        status) expected='exit status 3' ;;
        signal) expected='killed by signal KILL' ;;
        cut) expected='output cut off before the time report' ;;
      esac
      [[ ${BASH_REMATCH[4]} == "$expected" ]] || fail "$mode: reason: $msg"
      ! grep -q 'Time:' "$work/out" || fail "$mode: a time report after a failed slice"
    done
    ;;

  failure_stops_the_rest)
    # Every other slice hangs; the failure must end them all, and soon.
    make_fake
    export FAKE_MODE=status FAKE_AT=20 FAKE_DELAY=0.5 FAKE_OTHERS=hang
    SECONDS=0
    run "$work/bin/quorvane-parallel" 1 100 4
    ((status == 1)) || fail "status $status: $(cat "$work/err")"
    ((SECONDS < 30)) || fail "took ${SECONDS}s: the hanging slices were not stopped"
    grep -q '^quorvane-parallel: slice [0-9]* of 16 .*: exit status 3$' "$work/err" ||
      fail "message: $(cat "$work/err")"
    [[ -s $work/pids ]] || fail "no other slice ran"
    for _ in $(seq 50); do recorded_alive || break; sleep 0.1; done
    ! recorded_alive || fail "slices still running after the driver ended: $(cat "$work/pids")"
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
    [[ -s $work/pids ]] || fail "gone: no other slice ran"
    for _ in $(seq 50); do recorded_alive || break; sleep 0.1; done
    ! recorded_alive || fail "gone: slices still running after the driver ended"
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
    usage='usage: quorvane-parallel [-S SSHLOGINS | --sshloginfile FILE]... FIRST END [JOBS]'
    while IFS='|' read -r args expected; do
      eval "set -- $args"
      run "$driver" "$@"
      ((status == 2)) || fail "$args: status $status"
      [[ ! -s $work/out ]] || fail "$args: standard output: $(cat "$work/out")"
      [[ $(cat "$work/err") == "${expected:-$usage}" ]] || fail "$args: $(cat "$work/err")"
    done <<'EOF'
|
1|
1 2 3 4|
1 2 0|
1 2 x|
1 2 -3|
1 2 ''|
-S|
-S :|
-S : 1|
--sshloginfile|
-S : 1 2 3 4|
--help 2|quorvane-parallel: FIRST "--help" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
abc 5|quorvane-parallel: FIRST "abc" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
-1 5|quorvane-parallel: FIRST "-1" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
1 +5|quorvane-parallel: END "+5" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
1 0x|quorvane-parallel: END "0x" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
08 9|quorvane-parallel: FIRST "08" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
'' 9|quorvane-parallel: FIRST "" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
' 1' 9|quorvane-parallel: FIRST " 1" is not a number: write it in decimal, in octal with a leading 0 or in hexadecimal with 0x, without a sign
1 4294967296|quorvane-parallel: END "4294967296" is above 4294967295
1 040000000000|quorvane-parallel: END "040000000000" is above 4294967295
1 0X100000000|quorvane-parallel: END "0X100000000" is above 4294967295
1 99999999999999999999|quorvane-parallel: END "99999999999999999999" is above 4294967295
EOF
    # The largest bound in each notation is accepted.
    for top in 4294967295 037777777777 0xFFFFFFFF 0x00000000FFFFFFFF; do
      run "$driver" "$top" 1
      ((status == 0)) || fail "$top: status $status: $(cat "$work/err")"
    done
    run "$driver" --help
    ((status == 0)) || fail "--help: status $status"
    [[ $(head -n 1 "$work/out") == "$usage" ]] || fail "--help: $(cat "$work/out")"
    ;;

  program_lookup)
    # The quorvane beside the driver comes first, else the one on the path, else a message.
    mkdir -p "$work/alone" "$work/path"
    cp "$driver" "$work/alone/quorvane-parallel"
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
    ln -s "$(command -v bash)" "$(command -v dirname)" "$work/tools/"
    PATH=$work/tools run "$work/alone/quorvane-parallel" 1 300 2
    ((status == 1)) || fail "none: status $status"
    [[ $(cat "$work/err") == 'quorvane-parallel: no quorvane beside this script or on the path' ]] ||
      fail "none: $(cat "$work/err")"
    ;;

  sshlogin_here)
    # This machine named as GNU parallel names it, given as a machine to run on: the slices are
    # tried again where they fail, as on other machines.
    run "$driver" -S : 1 2000000 3
    ((status == 0)) || fail "-S :: status $status: $(cat "$work/err")"
    [[ ! -s $work/err ]] || fail "-S :: standard error: $(cat "$work/err")"
    driver_pairs >"$work/driver_pairs"
    single_run_pairs 1 2000000 >"$work/single_pairs"
    cmp "$work/driver_pairs" "$work/single_pairs" || fail "-S :: pair lines differ"
    # A file of machines named from the folder the driver starts in.
    printf '# this machine, twice over\n\n2/:\n' >"$work/logins"
    cd "$work"
    run "$driver" --sshloginfile logins -S 1/: 1 2000000
    ((status == 0)) || fail "--sshloginfile: status $status: $(cat "$work/err")"
    driver_pairs | cmp - "$work/single_pairs" || fail "--sshloginfile: pair lines differ"

    # A slice that fails is tried once more, then stops the rest and is named.
    make_fake
    for mode in status cut; do
      export FAKE_MODE=$mode FAKE_AT=150000
      run "$work/bin/quorvane-parallel" -S 2/: 1 1000000
      ((status == 1)) || fail "-S : $mode: status $status"
      case $mode in
        status) expected='exit status 3' ;;
        cut) expected='output cut off before the time report' ;;
      esac
      [[ $(cat "$work/err") =~ ^quorvane-parallel:\ slice\ [0-9]+\ of\ 8\ \[([0-9]+),\ ([0-9]+)\]:\ $expected$ ]] ||
        fail "-S : $mode: message: $(cat "$work/err")"
      ((BASH_REMATCH[1] <= FAKE_AT && FAKE_AT <= BASH_REMATCH[2])) ||
        fail "-S : $mode: the message names a slice without $FAKE_AT: $(cat "$work/err")"
      ! grep -q 'Time:' "$work/out" || fail "-S : $mode: a time report after a failed slice"
      driver_pairs_prefix=$(head -c "$(wc -c <"$work/out")" <(printf '\n'; cat "$work/single_pairs"))
      [[ $(cat "$work/out") == "$driver_pairs_prefix" ]] || fail "-S : $mode: not one run's pairs"
    done
    ;;

  *) fail "no test case $test_case" ;;
esac
echo "PASS $test_case"
