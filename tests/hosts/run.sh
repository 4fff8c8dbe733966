#!/usr/bin/env bash
# Tests of quorvane-parallel across machines, over three test hosts made on this machine
# (hosts.sh): the merged output equals one run's byte for byte, also when a host's link is cut
# or its processes are killed mid-run, when every link is cut for two minutes, and with logins
# that name a port; a host that comes back runs slices again soon; a run whose hosts stay cut
# gives up loudly and can be resumed; stops leave nothing running.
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

# The ssh commands of the tests, both on the run's own configuration, each logging its arguments
# as a call starts (in NAME.started) and when it started and ended, with its status and its
# arguments, as it ends (in NAME.log): bin/user-ssh as a user would name it in PARALLEL_SSH, and
# shim/ssh as the ssh on the path that the driver's default command finds.
mkdir "$dir/bin" "$dir/shim" "$dir/cwd"
for ssh in bin/user-ssh shim/ssh; do
  cat >"$dir/$ssh" <<EOF
#!/bin/sh
start=\$(date +%s.%N)
printf '%s - - %s\n' "\$start" "\$*" >>"$dir/$ssh.started"
/usr/bin/ssh -F "$dir/ssh_config" "\$@"
status=\$?
printf '%s %s %s %s\n' "\$start" "\$(date +%s.%N)" "\$status" "\$*" >>"$dir/$ssh.log"
exit \$status
EOF
  chmod +x "$dir/$ssh"
done
printf '2/qvt-h1\n2/root@qvt-h2\n\n# the third\n2/qvt-h3\n' >"$dir/logins"

# Searches that take longer than the program's own, for runs that outlast a cut link without
# keeping the cores busy: a folder with the driver and, as its quorvane, a script that sleeps
# SECONDS before it runs the program (the hosts share this machine's files), made by
# slow_program SECONDS.
slow_program() {
  mkdir -p "$dir/slow$1"
  ln -sf "$driver" "$dir/slow$1/quorvane-parallel"
  printf '#!/bin/sh\nsleep %s\nexec %s\n' "$1" "$program" >"$dir/slow$1/quorvane"
  chmod +x "$dir/slow$1/quorvane"
}
slow_program 1
slow_program 30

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

# Seconds since the driver started, to one decimal.
into_run() {
  awk -v s="$driver_start" -v e="$(now)" 'BEGIN { printf "%.1f", e - s }'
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

# driver NAME [ENV=VALUE...] -- DRIVER ARGUMENTS...: runs DRIVER in the client's namespace, from
# an empty folder, with ARGUMENTS; leaves stdout, stderr, status and seconds in $dir/NAME.*, and
# the driver's own process id in $dir/NAME.pid.
driver() {
  local name=$1
  shift
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  driver_start=$(now)
  rm -f "$dir/$name.pid"
  # The default action of every signal, not the ignored SIGINT of a background command; the
  # inner shell writes its process id, which the driver takes over.
  # shellcheck disable=SC2016 # expanded by the inner shell
  (cd "$dir/cwd" && in_client timeout 900 env --default-signal "${settings[@]}" \
    sh -c 'echo $$ >"$0"; exec "$@"' "$dir/$name.pid" "$@") \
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

# ssh_calls LOG: a line for each ssh call that LOG shows carrying a job: when it started and
# ended, its status, the host (as GNU parallel hands it to ssh: user@host as -l user host, after
# any options), what it carried (a slice, a probe of the driver's, or else other) and the
# slice's number, read from the hex-coded job that GNU parallel hands to the remote perl.
ssh_calls() {
  perl -ne 'next unless /^(\S+) (\S+) (\S+) (?:.* )?(\S+) -- exec perl .*?\@ARGV (.*)$/;
    my ($s, $e, $st, $h, $x) = ($1, $2, $3, $4, $5); $x =~ s/\s+//g; my $c = pack("H*", $x);
    my $kind = $c =~ /quorvane-parallel start/ ? "slice" : $c =~ /getconf/ ? "probe" : "other";
    my ($slice) = $c =~ /quorvane-parallel start %s %s %s\\\\n. \d+ (\d+)/;
    print "$s $e $st $h $kind ", $slice // 0, "\n"' "$1"
}

# ran_on HOST LOG: LOG shows a slice sent to HOST.
ran_on() {
  ssh_calls "$2" | awk -v h="$1" '$4 == h && $5 == "slice" { n++ } END { exit n == 0 }' ||
    { echo "  no slice reached $1"; return 1; }
}

# sent_again HOST LOG: some slice sent to HOST was sent to another host as well.
sent_again() {
  local again
  again=$(ssh_calls "$2" | awk -v h="$1" '$5 == "slice" && $4 == h { mine[$6] = 1 }
    $5 == "slice" && $4 != h { other[$6] = 1 }
    END { for (s in mine) if (s in other) n++; print n + 0 }')
  [ "$again" -gt 0 ] || { echo "  no slice of $1 was sent to another host"; return 1; }
  echo "  $again slices of $1 were sent again to another host"
}

# when_busy LOG ACTION HOST...: once a slice has started on each HOST (I of qvt-hI) as LOG's
# calls that started show, or after 30 seconds at most, waits a second and runs ACTION I
# (host_cut, host_kill) for each.
when_busy() {
  local log=${1%.log}.started action=$2 i tries
  shift 2
  for i in "$@"; do
    for ((tries = 0; tries < 300; tries++)); do
      [ -f "$log" ] && ssh_calls "$log" | grep -q " qvt-h$i slice " && break
      sleep 0.1
    done
  done
  sleep 1
  for i in "$@"; do "$action" "$i"; done
  echo "  $action $(printf 'qvt-h%s ' "$@")$(into_run) s into the run"
}

no_keep_alive_added() {
  ! grep -q ServerAlive "$dir/bin/user-ssh.log" ||
    { echo "  the driver added keep-alive options to the user's PARALLEL_SSH"; return 1; }
}

default_keep_alive() {
  grep -q 'ServerAliveInterval' "$dir/shim/ssh.log" ||
    { echo "  the driver's default ssh command has no keep-alive"; return 1; }
}

# The processes left in the test's namespaces (the hosts' and the client's), sshd and the test's
# own aside, one "namespace pid command" a line.
left_running() {
  local ns pid
  for ns in "$(qvt_host 1)" "$(qvt_host 2)" "$(qvt_host 3)" "$QVT_PREFIX"c; do
    for pid in $(ip netns pids "$ns"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sshd ] && continue
      [ -d "/proc/$pid" ] && echo "$ns $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-80)"
    done
  done
  return 0
}

# none_left: nothing of a run is left running here or on a host, within five seconds.
none_left() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    [ -z "$(left_running)" ] && return 0
    sleep 0.1
  done
  echo "  still running:"
  left_running | sed 's/^/    /'
  return 1
}

cp "$program" "$dir/program.copy"
single 1 5000000 || { echo "one run over [1, 5*10^6] failed" >&2; exit 1; }
single 1 2000000 || { echo "one run over [1, 2*10^6] failed" >&2; exit 1; }
single 1 1000000 || { echo "one run over [1, 10^6] failed" >&2; exit 1; }

echo "[1, 5*10^6] over three hosts"
driver hosts PARALLEL_SSH="$dir/bin/user-ssh" -- "$driver" -S 2/qvt-h1,2/root@qvt-h2,2/qvt-h3 \
  1 5000000
finish hosts
check "three hosts: status 0" status_is hosts 0
check "three hosts: the output of one run" same_as_single hosts 1 5000000
ran_on_every_host() {
  ran_on qvt-h1 "$1" && ran_on qvt-h2 "$1" && ran_on qvt-h3 "$1"
}
check "three hosts: every host ran slices" ran_on_every_host "$dir/bin/user-ssh.log"
check "three hosts: the user's PARALLEL_SSH is used as it is" no_keep_alive_added
check "three hosts: the program is still in the build" program_intact
check "three hosts: nothing left behind" nothing_left_behind

echo "[1, 5*10^6] over three hosts from a file, one host's link cut mid-run"
driver cut PATH="$dir/shim:$PATH" -- "$driver" --sshloginfile "$dir/logins" 1 5000000
when_busy "$dir/shim/ssh.log" host_cut 2
finish cut
host_mend 2
check "one host cut: status 0" status_is cut 0
check "one host cut: the output of one run" same_as_single cut 1 5000000
check "one host cut: the cut host had slices" ran_on qvt-h2 "$dir/shim/ssh.log"
check "one host cut: its slices ran again elsewhere" sent_again qvt-h2 "$dir/shim/ssh.log"
check "one host cut: keep-alive in the default ssh command" default_keep_alive
check "one host cut: the program is still in the build" program_intact

echo "[1, 2*10^6] on this machine and a host"
driver mixed PARALLEL_SSH="$dir/bin/user-ssh" -- "$driver" -S 1/:,2/qvt-h1 1 2000000
finish mixed
check "this machine and a host: status 0" status_is mixed 0
check "this machine and a host: the output of one run" same_as_single mixed 1 2000000
check "this machine and a host: nothing left behind" nothing_left_behind

echo "[1, 2*10^6] over three hosts on a terminal"
# script(1) gives the driver a pseudo-terminal for all three streams and keeps what it shows.
driver_start=$(now)
(cd "$dir/cwd" && in_client timeout 300 env PARALLEL_SSH="$dir/bin/user-ssh" script -qfec \
  "$(printf '%q ' "$driver" -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 2000000)" "$dir/screen.out") \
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

echo "[1, 2*10^6] in slices of a second over three hosts of one job each, one host's link cut for a minute and then restored"
# As a real run meets it: many slices queued while the host is away, none using up its tries.
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
driver back PATH="$dir/shim:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.02 -- \
  "$dir/slow1/quorvane-parallel" -S 1/qvt-h1,1/qvt-h2,1/qvt-h3 1 2000000
when_busy "$dir/shim/ssh.log" host_cut 2
cut_at=$(now)
sleep 60
mended_at=$(now)
host_mend 2
echo "  mended qvt-h2 $(into_run) s into the run"
finish back
check "host back: status 0" status_is back 0
check "host back: the output of one run" same_as_single back 1 2000000
# No slice is sent to the host while it is away, once it has been found not to answer.
none_sent_while_away() {
  local sent
  sent=$(ssh_calls "$dir/shim/ssh.log" | awk -v from="$cut_at" -v to="$mended_at" \
    '$4 == "qvt-h2" && $5 == "slice" && $1 >= from + 15 && $1 < to')
  [ -z "$sent" ] || { echo "  slices sent to qvt-h2 while it was away:"; echo "$sent"; return 1; }
}
# The host starts a slice within 60 s of the first ssh to it that succeeded after its return.
back_within_a_minute() {
  local answered slice
  answered=$(ssh_calls "$dir/shim/ssh.log" |
    awk -v t="$mended_at" '$4 == "qvt-h2" && $3 == 0 && $1 >= t { print $1 }' | sort -n | head -n 1)
  [ -n "$answered" ] || { echo "  no ssh to qvt-h2 succeeded after its return"; return 1; }
  slice=$(ssh_calls "$dir/shim/ssh.log" |
    awk -v t="$answered" '$4 == "qvt-h2" && $5 == "slice" && $1 >= t { print $1 }' | sort -n | head -n 1)
  [ -n "$slice" ] || { echo "  no slice sent to qvt-h2 after its return"; return 1; }
  awk -v c="$cut_at" -v m="$mended_at" -v a="$answered" -v s="$slice" 'BEGIN {
    printf "  qvt-h2 cut at %.1f s, mended at %.1f s, answered at %.1f s, ran a slice at %.1f s\n",
      c - c, m - c, a - c, s - c; exit s - a > 60 }'
}
check "host back: no slice sent to it while it was away" none_sent_while_away
check "host back: a slice on it within a minute of its first answer" back_within_a_minute
check "host back: nothing left running" none_left

echo "[1, 10^6] in slices of a second over logins with ports, every link cut for two minutes"
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
driver ports PATH="$dir/shim:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.02 -- \
  "$dir/slow1/quorvane-parallel" --run-dir "$dir/ports.run" \
  -S '1/qvt-h1:2222,1/root@qvt-h2:2222,1/ssh -p 2222 qvt-h3' 1 1000000
when_busy "$dir/shim/ssh.log" host_cut 1 2 3
sleep 30
(cd "$dir/cwd" && "$driver" --status "$dir/ports.run") >"$dir/ports.told"
sleep 90
host_mend 1 2 3
echo "  mended every host $(into_run) s into the run"
finish ports
check "ports, all cut: status 0" status_is ports 0
check "ports, all cut: the output of one run" same_as_single ports 1 1000000
reached_port_2222() {
  local i
  for i in 1 2 3; do
    grep -q -- "-p 2222 .*qvt-h$i -- exec perl" "$dir/shim/ssh.log" ||
      { echo "  no ssh call to port 2222 of qvt-h$i"; return 1; }
  done
}
check "ports, all cut: the hosts were reached on port 2222" reached_port_2222
no_answer_told() {
  grep -Eq '^a driver is running it now; no machine has answered since [0-9]{2}:[0-9]{2}:[0-9]{2}$' \
    "$dir/ports.told" || { echo "  --status said: $(cat "$dir/ports.told")"; return 1; }
}
check "ports, all cut: --status tells since when no machine has answered" no_answer_told

echo "[1, 10^6] in slices of a second over three hosts, every link cut until the run gives up"
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
driver gave_up PATH="$dir/shim:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.02 -- \
  "$dir/slow1/quorvane-parallel" --run-dir "$dir/gave_up.run" --max-outage 20 \
  -S 1/qvt-h1,1/qvt-h2,1/qvt-h3 1 1000000
when_busy "$dir/shim/ssh.log" host_cut 1 2 3
finish gave_up
host_mend 1 2 3
check "given up: status 1" status_is gave_up 1
sed 's/^/  /' "$dir/gave_up.err"
check "given up: the message says since when" \
  grep -Eq '^quorvane-parallel: no machine has answered since [0-9:]{8}, for 2[0-9] s: no connection$' \
  "$dir/gave_up.err"
check "given up: only pair lines of one run, no time report" pairs_are_a_prefix gave_up 1 1000000
within_the_time_given() {
  awk -v s="$(cat "$dir/gave_up.seconds")" 'BEGIN { if (s >= 60) print "  took " s " s"; exit s >= 60 }'
}
check "given up: within the time given" within_the_time_given
driver resumed PATH="$dir/shim:$PATH" -- "$dir/slow1/quorvane-parallel" --run-dir "$dir/gave_up.run"
finish resumed
check "given up: the resumed run's status 0" status_is resumed 0
check "given up: the resumed run's output is one run's" same_as_single resumed 1 1000000
check "given up: the program is still in the build" program_intact

# stopped_by SIGNAL: the driver over three hosts is stopped by SIGNAL mid-run: it ends as a
# process ended by that signal, and soon nothing of the run is left here or on a host. Its
# searches last half a minute, so that one left running shows.
stopped_by() {
  local sig=$1 status
  : >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
  driver "stop-$sig" PATH="$dir/shim:$PATH" -- "$dir/slow30/quorvane-parallel" \
    -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 30000000
  when_busy "$dir/shim/ssh.log" true 1 2 3
  sleep 2
  [ -s "$dir/stop-$sig.pid" ] || { echo "  no driver to stop"; return 1; }
  kill -"$sig" "$(cat "$dir/stop-$sig.pid")"
  wait "$driver_pid"
  status=$?
  [ "$status" = $((128 + $(kill -l "$sig"))) ] || { echo "  status $status"; return 1; }
  none_left
}
for sig in INT TERM HUP; do
  check "stopped by SIG$sig over the hosts: nothing left running" stopped_by "$sig"
done

# Last, as the host stays dead.
echo "[1, 5*10^6] over three hosts, every process of one host killed mid-run"
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
driver killed PATH="$dir/shim:$PATH" -- "$driver" -S 2/qvt-h1,2/qvt-h2,2/qvt-h3 1 5000000
when_busy "$dir/shim/ssh.log" host_kill 3
finish killed
check "one host killed: status 0" status_is killed 0
check "one host killed: the output of one run" same_as_single killed 1 5000000
check "one host killed: its slices ran again elsewhere" sent_again qvt-h3 "$dir/shim/ssh.log"

awk -v one="$(cat "$dir/single.1-5000000.seconds")" -v hosts="$(cat "$dir/hosts.seconds")" \
  'BEGIN { printf "[1, 5*10^6]: one run %.1f s, over three hosts %.1f s: %.2f times as fast\n",
           one, hosts, one / hosts }'
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
