#!/usr/bin/env bash
# Tests of quorvane-parallel across machines, over three test hosts made on this machine
# (hosts.sh): the merged output equals one run's byte for byte, also when a host's link is cut
# or its processes are killed mid-run, and a run whose hosts are all cut fails loudly.
# Usage: run.sh BUILD_DIR, as root. Every command is bounded in time; the hosts are torn down on
# every exit.
set -uo pipefail

build=$(cd "${1:-build}" && pwd) || exit 1
here=$(cd "$(dirname "$0")" && pwd)
driver=$build/quorvane-parallel
program=$build/quorvane
if [ "$(id -u)" != 0 ]; then
  echo "the host tests need root, to make network namespaces" >&2
  exit 1
fi
for file in "$driver" "$program"; do
  [ -x "$file" ] || { echo "no $file: build first" >&2; exit 1; }
done

# shellcheck source=tests/hosts/hosts.sh
source "$here/hosts.sh"
# shellcheck source=tests/expected_output.sh
source "$here/../expected_output.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/qvt$$.XXXXXX") || exit 1
trap 'hosts_down; rm -rf -- "$dir"' EXIT
trap 'exit 130' INT TERM
hosts_up "$dir" 3 || { echo "the test hosts could not be made" >&2; exit 1; }

# The ssh commands of the tests, both on the run's own configuration, each logging its
# arguments: bin/user-ssh as a user would name it in PARALLEL_SSH, and shim/ssh as the ssh on the
# path that the driver's default command finds.
mkdir "$dir/bin" "$dir/shim" "$dir/cwd"
for ssh in bin/user-ssh shim/ssh; do
  cat >"$dir/$ssh" <<EOF
#!/bin/sh
printf '%s %s\n' "\$(date +%s)" "\$*" >>"$dir/$ssh.log"
exec /usr/bin/ssh -F "$dir/ssh_config" "\$@"
EOF
  chmod +x "$dir/$ssh"
done
printf '2/qvt-h1\n2/root@qvt-h2\n\n# the third\n2/qvt-h3\n' >"$dir/logins"

passed=0 failed=0
# check NAME CONDITION...: counts CONDITION (a command) as passed or failed under NAME.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

now() {
  date +%s.%N
}

# The hosts' sshd does not check on its clients (no ClientAliveInterval), as many real hosts
# do not: a try whose link is lost is not ended there by the sshd. Slices of about a second, so
# that the runs below have many.
export QUORVANE_PARALLEL_SLICE_SECONDS=1

# single FIRST END: one run of the program; its output after the prompts in $dir/single.FIRST-END
# and its wall time in seconds in $dir/single.FIRST-END.seconds.
single() {
  local out=$dir/single.$1-$2 start
  start=$(now)
  printf '%s %s\n' "$1" "$2" | timeout 900 "$program" >"$out.raw" || return 1
  awk -v s="$start" -v e="$(now)" 'BEGIN { printf "%.2f\n", e - s }' >"$out.seconds"
  # What the driver writes is what the program writes after "    end: ".
  sed -n '/    end: $/,$p' "$out.raw" | sed '1s/.*    end: $//' >"$out"
}

# driver NAME [ENV=VALUE...] -- ARGUMENTS...: runs the driver in the client's namespace, from an
# empty folder, with ARGUMENTS; leaves stdout, stderr, status and seconds in $dir/NAME.*.
driver() {
  local name=$1
  shift
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  driver_start=$(now)
  # The default action of every signal, not the ignored SIGINT of a background command.
  (cd "$dir/cwd" && in_client timeout 900 env --default-signal "${settings[@]}" "$driver" "$@") \
    >"$dir/$name.out" 2>"$dir/$name.err" </dev/null &
  driver_pid=$!
}

# finish NAME: waits for the driver started by driver NAME.
finish() {
  local name=$1 status
  wait "$driver_pid"
  status=$?
  echo "$status" >"$dir/$name.status"
  awk -v s="$driver_start" -v e="$(now)" 'BEGIN { printf "%.2f\n", e - s }' >"$dir/$name.seconds"
  echo "  ran $(cat "$dir/$name.seconds") s, status $status"
}

status_is() {
  [ "$(cat "$dir/$1.status")" = "$2" ] ||
    { echo "  $1: status $(cat "$dir/$1.status"), expected $2; stderr:"; sed 's/^/    /' "$dir/$1.err"; return 1; }
}

# same_as_single NAME FIRST END: the driver's output equals one run's, the time line aside, and
# its time line is well formed.
same_as_single() {
  local time=$time_line
  grep -Eq "$time" "$dir/$1.out" || { echo "  $1: no time line"; return 1; }
  cmp <(sed -E "s/$time/Time:/" "$dir/single.$2-$3") <(sed -E "s/$time/Time:/" "$dir/$1.out") ||
    { echo "  $1: output differs from one run's"; diff <(cat "$dir/single.$2-$3") "$dir/$1.out" | head -5; return 1; }
}

# Lines of the run's output that are pair lines, and that one run's output holds as well, in
# the same order from its start.
pairs_are_a_prefix() {
  local got=$dir/$1.out
  grep -q '^Time:' "$got" && { echo "  $1: a time report after a failure"; return 1; }
  cmp -s "$got" <(head -c "$(wc -c <"$got")" "$dir/single.$2-$3") ||
    { echo "  $1: output is not the start of one run's"; return 1; }
}

program_intact() {
  cmp -s "$program" "$dir/program.copy" || { echo "  the program in the build is gone or changed"; return 1; }
}

nothing_left_behind() {
  [ -z "$(ls -A "$dir/cwd")" ] || { echo "  left in the working folder: $(ls -A "$dir/cwd")"; return 1; }
  [ -z "$(ls -A "$dir/home")" ] || { echo "  left on the hosts: $(ls -A "$dir/home")"; return 1; }
}

# ran_on HOST LOG: the ssh log shows a job (not only the copy and clean-up) sent to HOST, named
# as GNU parallel hands it to ssh (user@host as -l user host), after any options.
ran_on() {
  grep -Eq "(^| )$1 -- exec perl" "$2" || { echo "  no job reached $1"; return 1; }
}

# sends LOG: a "host slice" line for each job that LOG shows sent over ssh; the slice's number is
# GNU parallel's sequence number, read from the hex-coded job that it hands to the remote perl.
sends() {
  perl -ne 'next unless /(\S+) -- exec perl .*?\@ARGV (.*)$/; my ($h, $x) = ($1, $2);
    $x =~ s/\s+//g; print "$h $1\n" if pack("H*", $x) =~ /PARALLEL_SEQ"\}="(\d+)"/' "$1"
}

# sent_again HOST LOG: some slice sent to HOST was sent to another host as well.
sent_again() {
  local again
  again=$(sends "$2" | sort -u | awk -v h="$1" '$1 == h { mine[$2] = 1 } $1 != h { other[$2] = 1 }
    END { for (s in mine) if (s in other) n++; print n + 0 }')
  [ "$again" -gt 0 ] || { echo "  no slice of $1 was sent to another host"; return 1; }
  echo "  $again slices of $1 were sent again to another host"
}

# when_busy LOG ACTION HOST...: once a job has been sent to each HOST (I of qvt-hI) as LOG
# shows, or after 30 seconds at most, waits a second and runs ACTION I (host_cut, host_kill) for
# each.
when_busy() {
  local log=$1 action=$2 i tries
  shift 2
  for i in "$@"; do
    for ((tries = 0; tries < 300; tries++)); do
      grep -Eq "(^| )qvt-h$i -- exec perl" "$log" 2>/dev/null && break
      sleep 0.1
    done
  done
  sleep 1
  for i in "$@"; do "$action" "$i"; done
  echo "  $action $(printf 'qvt-h%s ' "$@")$(awk -v s="$driver_start" -v e="$(now)" 'BEGIN { printf "%.1f", e - s }') s into the run"
}

no_keep_alive_added() {
  ! grep -q ServerAlive "$dir/bin/user-ssh.log" ||
    { echo "  the driver added keep-alive options to the user's PARALLEL_SSH"; return 1; }
}

default_keep_alive() {
  grep -q 'ServerAliveInterval' "$dir/shim/ssh.log" ||
    { echo "  the driver's default ssh command has no keep-alive"; return 1; }
}

cp "$program" "$dir/program.copy"
single 1 10000000 || { echo "one run over [1, 10^7] failed" >&2; exit 1; }
single 1 2000000 || { echo "one run over [1, 2*10^6] failed" >&2; exit 1; }

echo "[1, 10^7] over three hosts"
driver hosts PARALLEL_SSH="$dir/bin/user-ssh" -- -S 2/qvt-h1,2/root@qvt-h2,2/qvt-h3 1 10000000
finish hosts
check "three hosts: status 0" status_is hosts 0
check "three hosts: the output of one run" same_as_single hosts 1 10000000
ran_on_every_host() {
  ran_on qvt-h1 "$1" && ran_on qvt-h2 "$1" && ran_on qvt-h3 "$1"
}
check "three hosts: every host ran slices" ran_on_every_host "$dir/bin/user-ssh.log"
check "three hosts: the user's PARALLEL_SSH is used as it is" no_keep_alive_added
check "three hosts: the program is still in the build" program_intact
check "three hosts: nothing left behind" nothing_left_behind

echo "[1, 10^7] over three hosts from a file, one host's link cut mid-run"
driver cut PATH="$dir/shim:$PATH" -- --sshloginfile "$dir/logins" 1 10000000
when_busy "$dir/shim/ssh.log" host_cut 2
finish cut
host_mend 2
check "one host cut: status 0" status_is cut 0
check "one host cut: the output of one run" same_as_single cut 1 10000000
check "one host cut: the cut host had slices" ran_on qvt-h2 "$dir/shim/ssh.log"
check "one host cut: its slices ran again elsewhere" sent_again qvt-h2 "$dir/shim/ssh.log"
check "one host cut: keep-alive in the default ssh command" default_keep_alive
check "one host cut: the program is still in the build" program_intact

echo "[1, 2*10^6] on this machine and a host"
driver mixed PARALLEL_SSH="$dir/bin/user-ssh" -- -S 1/:,2/qvt-h1 1 2000000
finish mixed
check "this machine and a host: status 0" status_is mixed 0
check "this machine and a host: the output of one run" same_as_single mixed 1 2000000
check "this machine and a host: nothing left behind" nothing_left_behind

echo "[1, 10^7] over three hosts, every link cut mid-run"
: >"$dir/shim/ssh.log"
driver dead PATH="$dir/shim:$PATH" -- -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 10000000
when_busy "$dir/shim/ssh.log" host_cut 1 2 3
finish dead
host_mend 1 2 3
check "all hosts cut: status 1" status_is dead 1
sed 's/^/  /' "$dir/dead.err"
check "all hosts cut: the message names a slice" \
  grep -Eq 'slice [0-9]+ of [0-9]+ \[[0-9]+, [0-9]+\]' "$dir/dead.err"
check "all hosts cut: only pair lines of one run, no time report" pairs_are_a_prefix dead 1 10000000
check "all hosts cut: the program is still in the build" program_intact
# Without keep-alive a cut link holds an idle ssh open for good: the run would end only at its
# time limit.
check "all hosts cut: given up within 90 s" \
  awk -v s="$(cat "$dir/dead.seconds")" 'BEGIN { if (s >= 90) print "  took " s " s"; exit s >= 90 }'

echo "[1, 3*10^6] over three hosts on a terminal"
# script(1) gives the driver a pseudo-terminal for all three streams and keeps what it shows.
driver_start=$(now)
(cd "$dir/cwd" && in_client timeout 300 env PARALLEL_SSH="$dir/bin/user-ssh" script -qfec \
  "$(printf '%q ' "$driver" -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 3000000)" "$dir/screen.out") \
  </dev/null >/dev/null 2>"$dir/screen.err" &
driver_pid=$!
finish screen
# The status lines that the screen showed, as "done all" pairs.
counts() {
  grep -ao 'slices done: [0-9]* of [0-9]*' "$dir/screen.out" | awk '{ print $3, $5 }'
}
counts_slices_of_every_host() {
  local most total
  read -r most total < <(counts | sort -n | tail -n 1)
  [ -n "${most:-}" ] || { echo "  no status line"; return 1; }
  # Every slice ran on a test host: a count of half of them or more is theirs.
  [ $((2 * most)) -ge "$total" ] || { echo "  the status line counted $most of $total at most"; return 1; }
}
check "on a terminal: status 0" status_is screen 0
check "on a terminal: the status line counts the slices of every host" counts_slices_of_every_host

# quorvanes_on I: the quorvane processes of this test running on host I, or with I=0 on this
# machine outside the hosts, one pid a line: on a host its copy of the program, here the build's.
quorvanes_on() {
  local pid pids exe
  if [ "$1" = 0 ]; then
    pids=$(pgrep -x quorvane)
  else
    pids=$(ip netns pids "$(qvt_host "$1")")
  fi
  for pid in $pids; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    if [ "$1" = 0 ]; then
      [ "$exe" = "$program" ] && echo "$pid"
    else
      case $exe in "$dir/home/"*/quorvane) echo "$pid" ;; esac
    fi
  done
  return 0
}

# none_left: no quorvane runs on this machine or any host, within five seconds.
none_left() {
  local i tries
  for ((tries = 0; tries < 50; tries++)); do
    [ -z "$(for i in 0 1 2 3; do quorvanes_on "$i"; done)" ] && return 0
    sleep 0.1
  done
  echo "  still running: $(for i in 0 1 2 3; do quorvanes_on "$i"; done | tr '\n' ' ')"
  return 1
}

echo "[1, 3*10^7] over three hosts, one host's link cut for a minute and then restored"
# The reference: the driver on this machine alone, whose output the tests above and the
# driver's own tests hold to one run's.
(cd "$dir/cwd" && timeout 900 "$driver" 1 30000000 >"$dir/single.1-30000000") ||
  { echo "the driver on this machine over [1, 3*10^7] failed" >&2; exit 1; }
: >"$dir/shim/ssh.log"
driver back PATH="$dir/shim:$PATH" -- -S 1/qvt-h1,1/qvt-h2,1/qvt-h3 1 30000000
when_busy "$dir/shim/ssh.log" host_cut 2
sleep 60
host_mend 2
mended=$(date +%s)
echo "  mended qvt-h2 $(awk -v s="$driver_start" -v e="$(now)" 'BEGIN { printf "%.1f", e - s }') s into the run"
finish back
check "host back: status 0" status_is back 0
check "host back: the output of one run" same_as_single back 1 30000000
# sent_since TIME HOST LOG: LOG shows a job sent to HOST at TIME (seconds since 1970) or later.
sent_since() {
  awk -v t="$1" -v h=" $2 -- exec perl" '$1 >= t && index($0, h) { n++ } END { exit n == 0 }' "$3" ||
    { echo "  no job sent to $2 since it was back"; return 1; }
}
nothing_on_host() {
  [ -z "$(quorvanes_on "$1")" ] || { echo "  still running on qvt-h$1: $(quorvanes_on "$1")"; return 1; }
}
check "host back: it ran slices again after its return" sent_since "$mended" qvt-h2 "$dir/shim/ssh.log"
check "host back: no program of a lost try left on it" nothing_on_host 2

# stopped_by SIGNAL: the driver over three hosts is stopped by SIGNAL mid-run: it ends as a
# process ended by that signal, and soon nothing of the run is left here or on a host. Its slices
# are as long as a real run's (about 10 s each here), so that a search left running shows.
stopped_by() {
  local sig=$1 status
  : >"$dir/shim/ssh.log"
  driver "stop-$sig" PATH="$dir/shim:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=60 -- \
    -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 30000000
  when_busy "$dir/shim/ssh.log" true 1 2 3
  sleep 2
  pkill -"$sig" -o -f "quorvane-parallel -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 30000000\$" ||
    { echo "  no driver to stop"; return 1; }
  wait "$driver_pid"
  status=$?
  [ "$status" = $((128 + $(kill -l "$sig"))) ] || { echo "  status $status"; return 1; }
  none_left
}
for sig in INT TERM HUP; do
  check "stopped by SIG$sig over the hosts: nothing left running" stopped_by "$sig"
done

# Last, as the host stays dead.
echo "[1, 10^7] over three hosts, every process of one host killed mid-run"
: >"$dir/shim/ssh.log"
driver killed PATH="$dir/shim:$PATH" -- -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 10000000
when_busy "$dir/shim/ssh.log" host_kill 3
finish killed
check "one host killed: status 0" status_is killed 0
check "one host killed: the output of one run" same_as_single killed 1 10000000
check "one host killed: its slices ran again elsewhere" sent_again qvt-h3 "$dir/shim/ssh.log"

awk -v one="$(cat "$dir/single.1-10000000.seconds")" -v hosts="$(cat "$dir/hosts.seconds")" \
  'BEGIN { printf "[1, 10^7]: one run %.1f s, over three hosts %.1f s: %.2f times as fast\n",
           one, hosts, one / hosts }'
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
