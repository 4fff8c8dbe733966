#!/usr/bin/env bash
# Tests of quorvane-parallel across machines, over test hosts made on this machine (hosts.sh):
# the merged output equals one run's byte for byte, also when a host's link is cut, its packets
# are silently dropped (from the start or mid-run) or its processes are killed mid-run, when a
# search is stopped and has to be raced elsewhere, when a host cannot start the program or
# alters its copy, when a host adds a false pair or drops a pair (caught by the pairs computed
# again, or by slices checked twice, with the lines written already redone by a resume), when a
# login names no host, when every link is cut for two minutes, and with logins that name a port;
# a host that comes back runs slices again soon; a run whose hosts stay cut gives up loudly and
# can be resumed; stops leave nothing running and no copy on a host.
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
# The runs started apart (see apart), and the last pause's sleep.
apart_pids=()
pause_pid=
# shellcheck disable=SC2317 # called by the traps
end_all() {
  local pid
  for pid in "${apart_pids[@]}" $pause_pid; do kill "$pid" 2>/dev/null; done
  hosts_down
  rm -rf -- "$dir"
}
trap end_all EXIT
trap 'exit 130' INT TERM

# The hosts. qvt-h1 .. qvt-h3 share the home $dir/home and are the ones of the runs in the
# foreground, from the first client. The others serve the runs apart, from the second client,
# and the stops: qvt-h4 has a home of its own; qvt-h5 is a plain host like the first three;
# qvt-h6 cannot start the program (its sshd sets LD_LIBRARY_PATH to a folder whose
# libstdc++.so.6 is no library); qvt-h7 has a home of its own and alters the program's copy
# there after each command (see below); qvt-h8 drops every packet mid-run and qvt-h9 from the
# start of its run; qvt-h10 and qvt-h11 compute wrong: the first adds a false pair line to every
# search's output, the second drops the first pair line of every search that has one; qvt-h12
# writes after each search's output a forged one for the next slice, as if another host's try
# had ended (see below); qvt-h13 has sshd's default MaxStartups (10:30:100, where the others
# allow 200) and logs each connection it drops.
hosts=13
QVT_OWN_HOME="4 7"
mkdir "$dir/broken-lib"
printf 'not a library\n' >"$dir/broken-lib/libstdc++.so.6"
QVT_SSHD_FIRST[6]="SetEnv HOME=$dir/home LD_LIBRARY_PATH=$dir/broken-lib"
# qvt-h7 runs each command as sshd does, in a shell of its own, and then changes the last byte of
# every file under its .quorvane-parallel that is the program byte for byte, noting it in
# $dir/h7.altered: a copy received there (by rsync or any other way) differs from the program
# by then, and still runs as it (the last byte is in the section headers, which no loader reads).
QVT_SSHD_FIRST[7]="ForceCommand $dir/h7.command"
cat >"$dir/h7.command" <<EOF
#!/bin/bash
cd "\$HOME" || exit 1
bash -c "\$SSH_ORIGINAL_COMMAND"
status=\$?
find "\$HOME/.quorvane-parallel" -type f 2>/dev/null | while read -r copy; do
  cmp -s "\$copy" "$program" || continue
  last=\$(tail -c 1 "\$copy" | od -An -tu1 | tr -d ' ')
  printf "\\\\\$(printf %03o \$((last ^ 1)))" |
    dd of="\$copy" bs=1 seek=\$((\$(stat -c %s "\$copy") - 1)) conv=notrunc status=none
  echo "\$(date +%s.%N) \$copy" >>"$dir/h7.altered"
done
exit \$status
EOF
chmod +x "$dir/h7.command"
# qvt-h10 and qvt-h11 run each command through wrong-results MODE NOTES, which runs it as sshd
# does and, where it is a slice's job (GNU parallel's worker with the slice command, hex-coded),
# alters what it writes: with "add" a pair line (FIRST, FIRST + 1) of the slice [FIRST, END]
# right after the prompts, in the program's own format, where it is taken as the slice's first
# pair and only computing its divisor sums again shows it false; with "drop" the first pair line
# after the prompts, where there is one, which leaves lines that all hold. Each change is noted
# in NOTES; with "forge", after all the search wrote, a whole frame of the slice command's for
# the next slice, with no pairs, and a line of GNU parallel's job log that says qvt-h4 ran it.
# Every other command (rsync, the copy checks, the probes) runs untouched. Its parent
# is the sshd session, as a command's is, and it ends once that has gone, so that the worker
# whose parent it is ends its job then, as it does behind a plain sshd.
QVT_SSHD_FIRST[10]="ForceCommand exec $dir/wrong-results add $dir/h10.altered"
QVT_SSHD_FIRST[11]="ForceCommand exec $dir/wrong-results drop $dir/h11.altered"
QVT_SSHD_FIRST[12]="ForceCommand exec $dir/wrong-results forge $dir/h12.altered $dir/legend"
QVT_SSHD_FIRST[13]=$'MaxStartups 10:30:100\nLogLevel INFO'
printf '%s\n' "$legend" >"$dir/legend"
cat >"$dir/wrong-results" <<'EOF'
#!/usr/bin/perl
use strict;
use warnings;
my ($mode, $notes, $legend_file) = @ARGV;
chdir $ENV{HOME} or exit 1;
my $command = $ENV{SSH_ORIGINAL_COMMAND} // '';
my ($hex) = $command =~ /\bexec perl .*?\@ARGV (.*)\z/s;
my $job = defined $hex ? pack("H*", $hex =~ s/\s+//gr) : '';
my ($number, $first) = $job =~ /q=\\*'(\d+) (\d+) \d+/;
unless (defined $first && $job =~ /:quorvane-parallel start /) {
  exec '/bin/bash', '-c', $command;
  exit 127;
}
my $parent = getppid;
pipe(my $from, my $to) or exit 1;
my $pid = fork // exit 1;
if (!$pid) {
  close $from;
  open STDOUT, '>&', $to or exit 1;
  exec '/bin/bash', '-c', $command;
  exit 127;
}
close $to;
my ($out, $bits) = ('', '');
vec($bits, fileno $from, 1) = 1;
while (1) {
  if (select(my $ready = $bits, undef, undef, 0.1) > 0) {
    last unless sysread $from, $out, 65536, length $out;
  }
  exit 255 if getppid != $parent;
}
waitpid $pid, 0;
my $status = $? & 127 ? 128 + ($? & 127) : $? >> 8;
my $end = "    end: \n";
my $at = index $out, $end;
my $changed;
if ($mode eq 'forge') {
  my $next = $number + 1;
  open my $file, '<', $legend_file or exit 1;
  my $legend = <$file>;
  $changed = ":quorvane-parallel start $next\n:quorvane-parallel output $next\n" .
    "Quorvane\nSearches an interval for amicable pairs by trial division.\nInterval\n" .
    "  first:     end: \n\nTime: 00:00:00:1\n$legend\n" .
    ":quorvane-parallel end $next 0\n" .
    "$next\tqvt-h4\t1799000000.000\t     0.100\t0\t250\t0\t0\tq=$next\n";
  $out .= $changed;
} elsif ($at >= 0) {
  $at += length $end;
  if ($mode eq 'add') {
    $changed = sprintf "  %s  %s\n", map { ("\xb1" x (10 - length)) . $_ } $first, $first + 1;
    substr($out, $at, 0) = $changed;
  } elsif (substr($out, $at) =~ /\A(  \xb1*[1-9][0-9]*  \xb1*[1-9][0-9]*\n)/) {
    $changed = $1;
    substr($out, $at, length $changed) = '';
  }
}
if (defined $changed && open my $note, '>>', $notes) {
  print $note "$mode slice $number: ", ($changed =~ s/\xb1//gr) =~ s/\n(?!\z)/ /gr;
  close $note;
}
binmode STDOUT;
print $out;
exit $status;
EOF
chmod +x "$dir/wrong-results"
hosts_up "$dir" "$hosts" || { echo "the test hosts could not be made" >&2; exit 1; }

# The ssh commands of the tests, each logging its arguments as a call starts (in NAME.started)
# and when it started and ended, with its status and its arguments, as it ends (in NAME.log),
# made by ssh_command NAME CONFIGURATION: bin/user-ssh as a user would name it in PARALLEL_SSH,
# and shim/ssh as the ssh on the path that the driver's default command finds, both on the run's
# own configuration; for the runs apart, one of each run's own, named ssh-RUN/ssh, on that
# configuration or on the bare one, without a ConnectTimeout (see hosts_up).
ssh_command() {
  mkdir -p "$(dirname "$dir/$1")"
  cat >"$dir/$1" <<EOF
#!/bin/sh
start=\$(date +%s.%N)
printf '%s - - %s\n' "\$start" "\$*" >>"$dir/$1.started"
/usr/bin/ssh -F "$2" "\$@"
status=\$?
printf '%s %s %s %s\n' "\$start" "\$(date +%s.%N)" "\$status" "\$*" >>"$dir/$1.log"
exit \$status
EOF
  chmod +x "$dir/$1"
}
ssh_command bin/user-ssh "$dir/ssh_config"
ssh_command shim/ssh "$dir/ssh_config"
mkdir "$dir/cwd" "$dir/cwd2"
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
slow_program 3
slow_program 30

# check NAME CONDITION...: counts CONDITION (a command) as passed or failed under NAME, in
# $dir/results, where the runs apart count theirs as well.
: >"$dir/results"
check() {
  local name=$1
  shift
  if "$@"; then
    echo ok >>"$dir/results"
    echo "ok: $name"
  else
    echo FAILED >>"$dir/results"
    echo "FAILED: $name"
  fi
}

# apart NAME FUNCTION: runs FUNCTION in the background, from the second client and a working
# folder of its own, while the tests go on in the foreground; what it says is kept in
# $dir/NAME.apart until join_apart.
apart() {
  (QVT_CLIENT="$QVT_PREFIX"c2 cwd=$dir/cwd2 "$2") >"$dir/$1.apart" 2>&1 &
  apart_pids+=("$!")
  apart_names+=("$1")
}
apart_names=()

# join_apart: waits for the runs started apart, and says what each said.
join_apart() {
  local i
  for i in "${!apart_pids[@]}"; do
    wait "${apart_pids[i]}"
    echo "(apart) ${apart_names[i]}:"
    cat "$dir/${apart_names[i]}.apart"
  done
  apart_pids=()
  apart_names=()
}

# pause SECONDS: sleeps, a stop of the tests ending the sleep with them.
pause() {
  sleep "$1" &
  pause_pid=$!
  wait "$pause_pid"
  pause_pid=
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
# an empty folder, with ARGUMENTS, for run_limit seconds at most (900 unless set); leaves
# stdout, stderr, status and seconds in $dir/NAME.*, when it started and ended in
# $dir/NAME.started_at and NAME.ended_at, and the driver's own process id in $dir/NAME.pid.
cwd=$dir/cwd
driver() {
  local name=$1
  shift
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  driver_start=$(now)
  echo "$driver_start" >"$dir/$name.started_at"
  rm -f "$dir/$name.pid"
  # The default action of every signal, not the ignored SIGINT of a background command; the
  # inner shell writes its process id, which the driver takes over.
  # shellcheck disable=SC2016 # expanded by the inner shell
  (cd "$cwd" && in_client timeout "${run_limit:-900}" env --default-signal "${settings[@]}" \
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
  now >"$dir/$name.ended_at"
  awk -v s="$driver_start" -v e="$(cat "$dir/$name.ended_at")" 'BEGIN { printf "%.2f\n", e - s }' \
    >"$dir/$name.seconds"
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
    my ($slice) = $c =~ /q=\\*\x27(\d+) /;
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
      [ -f "$log" ] && ssh_calls "$log" | grep " qvt-h$i slice " >/dev/null && break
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

# left_running I...: the processes left in the namespaces of hosts I and of the client, sshd and
# the test's own aside, one "namespace pid command" a line.
left_running() {
  local ns pid i
  for ns in "$QVT_CLIENT" $(for i in "$@"; do qvt_host "$i"; echo; done); do
    for pid in $(ip netns pids "$ns"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sshd ] && continue
      [ -d "/proc/$pid" ] && echo "$ns $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-80)"
    done
  done
  return 0
}

# none_left I...: nothing of a run is left running here or on hosts I, within five seconds.
none_left() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    [ -z "$(left_running "$@")" ] && return 0
    sleep 0.1
  done
  echo "  still running:"
  left_running "$@" | sed 's/^/    /'
  return 1
}

# Field N of process PID's /proc stat line (3 its state, 22 its start time), or nothing where
# it has gone.
proc_field() {
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f$(($2 - 2))
}

# descendants PID: the processes that descend from PID, one a line.
descendants() {
  local pid
  # shellcheck disable=SC2013 # one pid a word
  for pid in $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    echo "$pid"
    descendants "$pid"
  done
}

# searches NAME WHERE: the searches (processes of the program) of run NAME that run WHERE: on
# host I for a number I (its searches are processes of this machine in its namespace), or with
# "here", those that descend from the run's driver; one pid a line.
searches() {
  local pid
  for pid in $(if [ "$2" = here ]; then descendants "$(cat "$dir/$1.pid" 2>/dev/null)"
               else ip netns pids "$(qvt_host "$2")"; fi); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = quorvane ] && echo "$pid"
  done
  return 0
}

# stop_a_search NAME WHERE: once a search of run NAME runs WHERE (see searches), within a
# minute, stops it with SIGSTOP; notes its pid and start time in $dir/NAME.stopped and when it
# was stopped in $dir/NAME.stopped_at.
stop_a_search() {
  local name=$1 where=$2 tries pid start i
  for ((tries = 0; tries < 1200; tries++)); do
    for pid in $(searches "$name" "$where"); do
      start=$(proc_field "$pid" 22)
      if [ -z "$start" ] || ! kill -STOP "$pid" 2>/dev/null; then continue; fi
      for ((i = 0; i < 20; i++)); do
        [ "$(proc_field "$pid" 3)" = T ] && break
        sleep 0.05
      done
      if [ "$(proc_field "$pid" 22)" != "$start" ] || [ "$(proc_field "$pid" 3)" != T ]; then
        continue
      fi
      now >"$dir/$name.stopped_at"
      echo "$pid $start" >"$dir/$name.stopped"
      echo "  stopped search $pid ($where) $(into_run) s into the run"
      return 0
    done
    sleep 0.05
  done
  echo "  no search of $name found ($where)"
  return 1
}

# stopped_search_ended NAME: run NAME ended by itself, and the search stopped in it has ended
# within 15 seconds of that.
stopped_search_ended() {
  local pid start tries
  read -r pid start 2>/dev/null <"$dir/$1.stopped" || { echo "  no search was stopped"; return 1; }
  [ "$(cat "$dir/$1.status")" = 0 ] || { echo "  the run did not end by itself"; return 1; }
  for ((tries = 0; tries < 150; tries++)); do
    if [ "$(proc_field "$pid" 22)" != "$start" ] || [ "$(proc_field "$pid" 3)" = Z ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "  the stopped search $pid is still there"
  return 1
}

# end_stopped_search NAME: ends the search stopped in run NAME, by its pid, where it is still
# there.
end_stopped_search() {
  local pid start
  read -r pid start 2>/dev/null <"$dir/$1.stopped" || return 0
  [ "$(proc_field "$pid" 22)" = "$start" ] && kill -KILL "$pid"
  return 0
}

# raced_named NAME [HOST]: run NAME's standard error has a line on a race, naming HOST where
# given.
raced_named() {
  grep 'raced' "$dir/$1.err" | grep -F -- "${2:-raced}" >/dev/null || {
    echo "  no line on a race${2:+ naming $2}; stderr:"
    sed 's/^/    /' "$dir/$1.err"
    return 1
  }
  grep 'raced' "$dir/$1.err" | sed 's/^/  said: /'
}

# raced_in_time NAME: run NAME ended from 55 to 100 seconds after its search was stopped: its
# try was raced once it had run a minute, not before, and not much later, and the stopped try
# was ended once the other had won, not a minute later as the driver ends what is left.
raced_in_time() {
  [ -s "$dir/$1.stopped_at" ] || { echo "  no search was stopped"; return 1; }
  awk -v s="$(cat "$dir/$1.stopped_at")" -v e="$(cat "$dir/$1.ended_at")" 'BEGIN {
    printf "  the run ended %.1f s after the stop\n", e - s; exit !(e - s >= 55 && e - s <= 100) }'
}

# race NAME WHERE -S LOGINS: [1, 2*10^6] over LOGINS, in slices of about half a second, one
# search of which is stopped WHERE (see searches): the run ends once that try has been raced on
# another machine, with the output of one run, and that search is ended.
race() {
  local name=$1 where=$2 run_limit=240
  shift 2
  ssh_command "ssh-$name/ssh" "$dir/ssh_config"
  driver "$name" PATH="$dir/ssh-$name:$PATH" -- "$driver" "$@" 1 2000000
  stop_a_search "$name" "$where"
  finish "$name"
  check "$name: status 0" status_is "$name" 0
  check "$name: the output of one run" same_as_single "$name" 1 2000000
  if [ "$where" = here ]; then
    check "$name: a line on the race" raced_named "$name"
  else
    check "$name: a line on the race names the host" raced_named "$name" "qvt-h$where"
    check "$name: the slice was sent to another host" \
      sent_again "qvt-h$where" "$dir/ssh-$name/ssh.started"
  fi
  check "$name: raced after a minute, and done soon after" raced_in_time "$name"
  check "$name: the stopped search was ended" stopped_search_ended "$name"
  end_stopped_search "$name"
}
race_here() {
  echo "[1, 2*10^6] on this machine and a host, a search here stopped"
  race race_here here -S 1/:,2/qvt-h4
}
race_there() {
  echo "[1, 2*10^6] over two hosts, a search on one stopped"
  race race_there 5 -S 1/qvt-h5,1/qvt-h4
}

# set_aside NAME HOST [WORDS]: run NAME's standard error has a line that sets HOST aside, in
# WORDS where given.
set_aside() {
  grep 'set aside' "$dir/$1.err" | grep -F -- "$2" | grep -F -- "${3:-$2}" >/dev/null || {
    echo "  no line sets $2 aside${3:+ in the words \"$3\"}; stderr:"
    sed 's/^/    /' "$dir/$1.err"
    return 1
  }
  grep 'set aside' "$dir/$1.err" | sed 's/^/  said: /'
}

# no_slice_on HOST LOG: LOG shows no slice sent to HOST.
no_slice_on() {
  ! ssh_calls "$2" | awk -v h="$1" '$4 == h && $5 == "slice" { n++ } END { exit n == 0 }' ||
    { echo "  slices were sent to $1"; return 1; }
}

cannot_start() {
  echo "[1, 10^6] in slices of 0.05 s over two hosts, one unable to start the program"
  local run_limit=180
  ssh_command ssh-broken/ssh "$dir/ssh_config"
  driver broken PATH="$dir/ssh-broken:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
    "$driver" -S 2/qvt-h6,2/qvt-h5 1 1000000
  finish broken
  check "cannot start: status 0" status_is broken 0
  check "cannot start: the output of one run" same_as_single broken 1 1000000
  check "cannot start: slices reached the host" ran_on qvt-h6 "$dir/ssh-broken/ssh.started"
  check "cannot start: the host set aside, in the loader's words" \
    set_aside broken qvt-h6 "error while loading shared libraries"
}

altered_copy() {
  echo "[1, 10^6] over two hosts, one of which alters the program's copy"
  local run_limit=180
  ssh_command ssh-altered/ssh "$dir/ssh_config"
  driver altered PATH="$dir/ssh-altered:$PATH" -- "$driver" -S 2/qvt-h7,2/qvt-h5 1 1000000
  finish altered
  check "altered copy: status 0" status_is altered 0
  check "altered copy: the output of one run" same_as_single altered 1 1000000
  check "altered copy: the copy on the host was altered" test -s "$dir/h7.altered"
  check "altered copy: the host set aside" set_aside altered qvt-h7
  check "altered copy: no slice sent to it" no_slice_on qvt-h7 "$dir/ssh-altered/ssh.started"
}

# slice_one_within NAME HOST SECONDS LOG: LOG shows slice 1 of run NAME sent to another host than
# HOST within SECONDS of the run's start.
slice_one_within() {
  local first
  first=$(ssh_calls "$4" | awk -v h="$2" '$4 != h && $5 == "slice" && $6 == 1 { print $1 }' |
    sort -n | head -n 1)
  [ -n "$first" ] || { echo "  slice 1 was not sent to another host than $2"; return 1; }
  awk -v s="$(cat "$dir/$1.started_at")" -v f="$first" -v w="$3" 'BEGIN {
    printf "  slice 1 sent to another host %.1f s into the run\n", f - s; exit f - s > w }'
}

silent_from_start() {
  echo "[1, 10^6] over two hosts, one silent from the start, by an ssh without ConnectTimeout"
  local run_limit=180
  ssh_command ssh-silent/ssh "$dir/ssh_config.bare"
  host_drop 9
  driver silent PARALLEL_SSH="$dir/ssh-silent/ssh" -- "$driver" -S 2/qvt-h9,2/qvt-h5 1 1000000
  finish silent
  host_undrop 9
  check "silent from the start: status 0" status_is silent 0
  check "silent from the start: the output of one run" same_as_single silent 1 1000000
  check "silent from the start: slice 1 elsewhere within 10 s" \
    slice_one_within silent qvt-h9 10 "$dir/ssh-silent/ssh.started"
}

# moved_within HOST AT SECONDS LOG: every slice that ran on HOST at AT as LOG shows (its call had
# started and not ended) was sent to another host within SECONDS after AT, and some slice did.
moved_within() {
  { ssh_calls "$4.started" | sed 's/^/S /'; ssh_calls "$4.log" | sed 's/^/E /'; } |
    awk -v h="$1" -v at="$2" -v w="$3" '
      $1 == "S" { start[$2] = $2 + 0; host[$2] = $5; kind[$2] = $6; slice[$2] = $7 }
      $1 == "E" { end[$2] = $3 + 0 }
      END {
        for (c in start)
          if (host[c] == h && kind[c] == "slice" && start[c] < at && (!(c in end) || end[c] > at))
            there[slice[c]] = 1
        for (c in start)
          if (host[c] != h && kind[c] == "slice" && start[c] >= at && start[c] <= at + w &&
              (!(slice[c] in moved) || start[c] - at < moved[slice[c]]))
            moved[slice[c]] = start[c] - at
        for (k in there) {
          n++
          if (k in moved) printf "  slice %s of %s sent elsewhere %.1f s after\n", k, h, moved[k]
          else { printf "  slice %s of %s was not sent elsewhere within %s s\n", k, h, w; bad++ }
        }
        if (!n) printf "  no slice ran on %s when its packets were dropped\n", h
        exit !n || bad
      }'
}

# drop_noted I: drops host I's packets, noting when in $dir/drop.dropped_at.
drop_noted() {
  now >"$dir/drop.dropped_at"
  host_drop "$1"
}

dropped_mid_run() {
  echo "[1, 10^6] in slow searches over two hosts, one dropping every packet mid-run," \
    "by an ssh without ConnectTimeout or keep-alive"
  local run_limit=180
  ssh_command ssh-drop/ssh "$dir/ssh_config.bare"
  driver drop PARALLEL_SSH="$dir/ssh-drop/ssh" -- "$dir/slow3/quorvane-parallel" \
    -S 2/qvt-h8,2/qvt-h5 1 1000000
  when_busy "$dir/ssh-drop/ssh.log" drop_noted 8
  finish drop
  host_undrop 8
  check "dropped mid-run: status 0" status_is drop 0
  check "dropped mid-run: the output of one run" same_as_single drop 1 1000000
  check "dropped mid-run: its slices sent elsewhere within 60 s" \
    moved_within qvt-h8 "$(cat "$dir/drop.dropped_at")" 60 "$dir/ssh-drop/ssh"
}

# named_within NAME SECONDS WORDS...: within SECONDS of its start, run NAME's standard error has
# a line with every one of WORDS.
named_within() {
  local name=$1 seconds=$2 word
  shift 2
  while awk -v s="$(cat "$dir/$name.started_at")" -v e="$(now)" -v w="$seconds" \
      'BEGIN { exit e - s > w }'; do
    local lines
    lines=$(cat "$dir/$name.err")
    for word in "$@"; do lines=$(grep -F -- "$word" <<<"$lines"); done
    if [ -n "$lines" ]; then
      echo "  $(into_run) s into the run, said: $lines"
      return 0
    fi
    sleep 0.1
  done
  echo "  no line with $* within $seconds s; stderr:"
  sed 's/^/    /' "$dir/$name.err"
  return 1
}

no_such_host() {
  echo "[1, 10^6] in slow searches over a login that names no host and this machine"
  local run_limit=180
  ssh_command ssh-nohost/ssh "$dir/ssh_config"
  driver nohost PATH="$dir/ssh-nohost:$PATH" -- "$dir/slow3/quorvane-parallel" \
    -S nosuchhost.invalid,: 1 1000000
  check "no such host: named within 15 s" \
    named_within nohost 15 nosuchhost.invalid "Could not resolve hostname"
  finish nohost
  check "no such host: status 0" status_is nohost 0
  check "no such host: the output of one run" same_as_single nohost 1 1000000
}

# only_set_aside NAME HOST: every line of run NAME's standard error that sets a machine aside
# sets HOST aside.
only_set_aside() {
  ! grep 'set aside' "$dir/$1.err" | grep -vF -- "$2 is set aside" | sed 's/^/  also: /' | grep .
}

# all_sent_again HOST LOG: slices were sent to HOST, and every one of them was sent to another
# host as well, as LOG shows.
all_sent_again() {
  ssh_calls "$2" | awk -v h="$1" '$5 == "slice" && $4 == h { mine[$6] = 1 }
    $5 == "slice" && $4 != h { other[$6] = 1 }
    END {
      for (s in mine) {
        n++
        if (!(s in other)) { printf "  slice %s of %s was not sent to another host\n", s, h; bad++ }
      }
      if (!n) printf "  no slice was sent to %s\n", h
      else if (!bad) printf "  each of the %d slices sent to %s was sent to another host\n", n, h
      exit !n || bad
    }'
}

# altered_outputs HOST: HOST's filter changed the output of some search; says how many.
altered_outputs() {
  local notes=$dir/${1#qvt-}.altered
  [ -s "$notes" ] || { echo "  $1 changed no search's output"; return 1; }
  echo "  $1 changed $(wc -l <"$notes") outputs, first: $(head -n 1 "$notes")"
}

# A false pair line added by qvt-h10 to every search: the pair is computed again here, and the
# host set aside.
pair_added() {
  echo "[1, 10^6] in slices of 0.05 s over three hosts, one adding a false pair, --check 0"
  local run_limit=180
  ssh_command ssh-added/ssh "$dir/ssh_config"
  driver added PATH="$dir/ssh-added:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
    "$driver" --check 0 -S 2/qvt-h10,2/qvt-h4,2/qvt-h5 1 1000000
  finish added
  check "false pair added: status 0" status_is added 0
  check "false pair added: the output of one run" same_as_single added 1 1000000
  check "false pair added: the host added pair lines" altered_outputs qvt-h10
  check "false pair added: the host set aside for a wrong result" \
    set_aside added qvt-h10 "it reported a wrong result for slice"
  check "false pair added: no other host set aside" only_set_aside added qvt-h10
  check "false pair added: its slices sent to another host" \
    all_sent_again qvt-h10 "$dir/ssh-added/ssh.started"
}

# The first pair line dropped by qvt-h11 from every search, every slice checked twice: the
# host's result differs from the others', and it is set aside.
pair_dropped_all_checked() {
  echo "[1, 10^6] in slices of 0.05 s over three hosts, one dropping a pair line, --check 1"
  local run_limit=180
  ssh_command ssh-dropped/ssh "$dir/ssh_config"
  driver dropped PATH="$dir/ssh-dropped:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
    "$driver" --check 1 -S 2/qvt-h11,2/qvt-h4,2/qvt-h5 1 1000000
  finish dropped
  check "pair dropped, all checked: status 0" status_is dropped 0
  check "pair dropped, all checked: the output of one run" same_as_single dropped 1 1000000
  check "pair dropped, all checked: the host dropped pair lines" altered_outputs qvt-h11
  check "pair dropped, all checked: the host set aside for a result that differs" \
    set_aside dropped qvt-h11 "differs from"
  check "pair dropped, all checked: no other host set aside" only_set_aside dropped qvt-h11
  check "pair dropped, all checked: every slice checked twice, and some differed" \
    said dropped 'checked twice' "33 of 33 slices checked twice: on"
  check "pair dropped, all checked: its slices sent to another host" \
    all_sent_again qvt-h11 "$dir/ssh-dropped/ssh.started"
}

# said NAME WORDS...: run NAME's standard error has a line with every one of WORDS.
said() {
  local name=$1 lines word line
  shift
  lines=$(cat "$dir/$name.err")
  for word in "$@"; do lines=$(grep -F -- "$word" <<<"$lines"); done
  if [ -z "$lines" ]; then
    echo "  no line with $*; stderr:"
    sed 's/^/    /' "$dir/$name.err"
    return 1
  fi
  while IFS= read -r line; do echo "  said: $line"; done <<<"$lines"
}

# only_lines_dropped NAME HOST FIRST END: run NAME's output is one run's with some pair lines
# left out, each one that HOST dropped (as its notes show), the time line aside.
only_lines_dropped() {
  local time=$time_line changes
  changes=$(diff <(sed -E "s/$time/Time:/" "$dir/single.$3-$4") \
    <(sed -E "s/$time/Time:/" "$dir/$1.out") | LC_ALL=C grep -a '^[<>]')
  [ -n "$changes" ] || { echo "  $1: the output is one run's"; return 1; }
  if LC_ALL=C grep -aq '^>' <<<"$changes"; then
    echo "  $1: lines that one run's output lacks:"
    LC_ALL=C grep -a '^>' <<<"$changes" | LC_ALL=C sed 's/\xb1/ /g'
    return 1
  fi
  # The lines left out as the notes write them: the number fields without their fill.
  if LC_ALL=C comm -23 <(LC_ALL=C sed 's/^< //; s/\xb1//g' <<<"$changes" | LC_ALL=C sort) \
      <(sed 's/^[a-z]* slice [0-9]*: //' "$dir/${2#qvt-}.altered" | LC_ALL=C sort) | grep .; then
    echo "  $1: the lines left out above are none that $2 dropped"
    return 1
  fi
  echo "  $1: $(wc -l <<<"$changes") pair lines left out, each dropped by $2"
}

# The first pair line dropped by qvt-h11 from every search, a share of the slices checked twice,
# with a run folder: once a checked slice meets it the host is set aside and its slices that no
# second try agreed with run again. Where the lines of one of those had been written already,
# the run ends with status 1, saying so, and --run-dir then writes the corrected whole; else it
# writes the exact whole. The host has 4 of the 6 jobs, so that it takes a large part of the
# first slices, which hold most pairs, and a share of 0.3 leaves most of those unchecked: its
# wrong lines are likely written before a checked slice of its own is decided against it. Of the
# 33 slices 10 are checked, 20 hold pairs, and the host runs most, so it is met almost surely.
pair_dropped_some_checked() {
  echo "[1, 10^6] in slices of 0.05 s over three hosts, one dropping a pair line, --check 0.3"
  local run_limit=180
  ssh_command ssh-some/ssh "$dir/ssh_config"
  driver some PATH="$dir/ssh-some:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
    "$driver" --check 0.3 --run-dir "$dir/some.run" -S 4/qvt-h11,1/qvt-h4,1/qvt-h5 1 1000000
  finish some
  check "pair dropped, some checked: the host dropped pair lines" altered_outputs qvt-h11
  check "pair dropped, some checked: the host set aside for a result that differs" \
    set_aside some qvt-h11 "differs from"
  check "pair dropped, some checked: no other host set aside" only_set_aside some qvt-h11
  check "pair dropped, some checked: its slices sent to another host" \
    all_sent_again qvt-h11 "$dir/ssh-some/ssh.started"
  check "pair dropped, some checked: a line on the slices checked twice" \
    said some 'checked twice' "the results differed"
  if [ "$(cat "$dir/some.status")" = 0 ]; then
    echo "  none of its wrong lines had been written"
    check "pair dropped, some checked: the output of one run" same_as_single some 1 1000000
    return
  fi
  echo "  some of its wrong lines had been written"
  check "pair dropped, some checked: status 1" status_is some 1
  check "pair dropped, some checked: its slices with no second opinion said to run again" \
    said some "qvt-h11: " "of its slices had no second opinion and run again"
  check "pair dropped, some checked: says its wrong results were written, and what to run" \
    said some "wrong results from qvt-h11" "quorvane-parallel --run-dir $dir/some.run writes"
  check "pair dropped, some checked: only lines it dropped are missing" \
    only_lines_dropped some qvt-h11 1 1000000
  driver some_again PATH="$dir/ssh-some:$PATH" -- "$driver" --run-dir "$dir/some.run"
  finish some_again
  check "pair dropped, some checked: --run-dir then: status 0" status_is some_again 0
  check "pair dropped, some checked: --run-dir then: the output of one run" \
    same_as_single some_again 1 1000000
}

# A forged frame for another slice, as if qvt-h4 had run it, after every search of qvt-h12's:
# what a try writes speaks for that try alone, so qvt-h12 is set aside and qvt-h4 is not.
frame_forged() {
  echo "[1, 10^6] in slices of 0.05 s over three hosts, one forging frames, --check 1"
  local run_limit=180
  ssh_command ssh-forged/ssh "$dir/ssh_config"
  driver forged PATH="$dir/ssh-forged:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
    "$driver" --check 1 -S 2/qvt-h12,2/qvt-h4,2/qvt-h5 1 1000000
  finish forged
  check "frames forged: status 0" status_is forged 0
  check "frames forged: the output of one run" same_as_single forged 1 1000000
  check "frames forged: the host forged frames" altered_outputs qvt-h12
  check "frames forged: the host set aside for what it wrote" \
    set_aside forged qvt-h12 "it reported a wrong result for slice"
  check "frames forged: no other host set aside" only_set_aside forged qvt-h12
  check "frames forged: its slices sent to another host" \
    all_sent_again qvt-h12 "$dir/ssh-forged/ssh.started"
}

# no_host_named NAME: run NAME's standard error names no host, and no slice that failed.
no_host_named() {
  ! grep -E 'qvt-|wrong|failed|differ' "$dir/$1.err" || { echo "  said above"; return 1; }
}

# Intervals around pairs whose partner lies beyond 4294967295, every slice checked twice over
# two honest hosts: each pair holds as the program computes it, so each run is whole, names no
# host, and says that every slice was checked twice and all agreed.
partners_beyond_32_bits() {
  local n first end run_limit=180
  ssh_command ssh-top/ssh "$dir/ssh_config"
  for n in 3331018845 3679922740 4049815250 4282854730; do
    first=$((n - 2000)) end=$((n + 2000))
    echo "[$first, $end] over two hosts, --check 1"
    single "$first" "$end" || { check "[$first, $end]: one run" false; continue; }
    driver "top$n" PATH="$dir/ssh-top:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
      "$driver" --check 1 -S 2/qvt-h4,2/qvt-h5 "$first" "$end"
    finish "top$n"
    check "pair $n: status 0" status_is "top$n" 0
    check "pair $n: the output of one run" same_as_single "top$n" "$first" "$end"
    check "pair $n: no host named" no_host_named "top$n"
    check "pair $n: every slice checked twice, all agreed" \
      said "top$n" "slices checked twice: all agreed"
  done
}

# Hosts that compute wrong, one after another, apart.
wrong_hosts() {
  partners_beyond_32_bits
  : >"$dir/h12.altered"
  frame_forged
  : >"$dir/h10.altered"
  pair_added
  : >"$dir/h11.altered"
  pair_dropped_all_checked
  : >"$dir/h11.altered"
  pair_dropped_some_checked
}

# One host of 16 jobs behind sshd's default MaxStartups, in searches that sleep 3 s first: GNU
# parallel runs all 16 at once, without logging in 16 times at once to see how many sshd allows,
# and sshd drops no connection.
wide_host() {
  echo "[1, 10^6] in searches that sleep 3 s first, on one host of 16 jobs behind the default MaxStartups"
  local run_limit=180 most=0 running
  ssh_command ssh-wide/ssh "$dir/ssh_config"
  driver wide PATH="$dir/ssh-wide:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.05 -- \
    "$dir/slow3/quorvane-parallel" -S 16/qvt-h13 1 1000000
  while kill -0 "$driver_pid" 2>/dev/null; do
    running=$(searches wide 13 | wc -l)
    [ "$running" -gt "$most" ] && most=$running
    sleep 0.2
  done
  finish wide
  echo "  at most $most searches at once on qvt-h13"
  check "16 jobs on one host: status 0" status_is wide 0
  check "16 jobs on one host: the output of one run" same_as_single wide 1 1000000
  check "16 jobs on one host: all 16 at once" test "$most" -eq 16
  check "16 jobs on one host: no login test" \
    test "$(grep -c simultaneouslogin "$dir/ssh-wide/ssh.started")" = 0
  check "16 jobs on one host: sshd dropped no connection" \
    test "$(grep -c 'past MaxStartups' "$dir/h13.sshd.log")" = 0
}

# Hosts that fail in ways of their own, one after another, apart.
failing_hosts() {
  wide_host
  no_such_host
  cannot_start
  altered_copy
  silent_from_start
  dropped_mid_run
}

# working_folders: the working folders under .quorvane-parallel in every home of the hosts, one
# a line.
working_folders() {
  local home
  for home in "$dir/home" $(for i in $QVT_OWN_HOME; do host_home "$i"; echo; done); do
    [ -d "$home/.quorvane-parallel" ] && find "$home/.quorvane-parallel" -mindepth 1 -maxdepth 1
  done
  return 0
}

# new_folders BEFORE: the working folders there are now that BEFORE (a list of them) did not have.
new_folders() {
  comm -13 <(sort <<<"$1") <(working_folders | sort) | sed '/^$/d'
}

# folders_there LIST HOME...: LIST has a working folder in each HOME.
folders_there() {
  local list=$1 home
  shift
  for home in "$@"; do
    grep -q "^$home/" <<<"$list" ||
      { echo "  no working folder in $home during the run"; return 1; }
  done
}

# folders_gone LIST: no folder of LIST is left, within five seconds.
folders_gone() {
  local tries folder left
  for ((tries = 0; tries < 50; tries++)); do
    left=
    for folder in $1; do [ -e "$folder" ] && left="$left $folder"; done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "  left on the hosts:$left"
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

# While a host is away for a minute, the races run apart, each waiting a minute for its own.
apart race_here race_here
apart race_there race_there
echo "[1, 2*10^6] in slices of a second over three hosts of one job each, one host's link cut for a minute and then restored"
# As a real run meets it: many slices queued while the host is away, none using up its tries.
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
driver back PATH="$dir/shim:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.02 -- \
  "$dir/slow1/quorvane-parallel" -S 1/qvt-h1,1/qvt-h2,1/qvt-h3 1 2000000
when_busy "$dir/shim/ssh.log" host_cut 2
cut_at=$(now)
pause 60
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
check "host back: nothing left running" none_left 1 2 3
join_apart

# While every link is cut for two minutes, the hosts that fail in ways of their own run apart,
# and beside them those that compute wrong.
apart failing_hosts failing_hosts
apart wrong_hosts wrong_hosts

echo "[1, 10^6] in slices of a second over logins with ports, every link cut for two minutes"
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
driver ports PATH="$dir/shim:$PATH" QUORVANE_PARALLEL_SLICE_SECONDS=0.02 -- \
  "$dir/slow1/quorvane-parallel" --run-dir "$dir/ports.run" \
  -S '1/qvt-h1:2222,1/root@qvt-h2:2222,1/ssh -p 2222 qvt-h3' 1 1000000
when_busy "$dir/shim/ssh.log" host_cut 1 2 3
pause 30
(cd "$dir/cwd" && "$driver" --status "$dir/ports.run") >"$dir/ports.told"
pause 90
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
join_apart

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

# stopped_by SIGNAL: the driver over four hosts, one with a home of its own, is stopped by
# SIGNAL mid-run: it ends as a process ended by that signal, and soon nothing of the run is left
# here or on a host. Its searches last half a minute, so that one left running shows. The
# working folders that the run made on the hosts are in $folders_during.
stopped_by() {
  local sig=$1 status before
  : >"$dir/shim/ssh.log"
  : >"$dir/shim/ssh.started"
  before=$(working_folders)
  folders_during=
  driver "stop-$sig" PATH="$dir/shim:$PATH" -- "$dir/slow30/quorvane-parallel" \
    -S 2/qvt-h1,2/qvt-h2,2/qvt-h3,2/qvt-h4 1 30000000
  when_busy "$dir/shim/ssh.log" true 1 2 3 4
  sleep 2
  folders_during=$(new_folders "$before")
  [ -s "$dir/stop-$sig.pid" ] || { echo "  no driver to stop"; return 1; }
  kill -"$sig" "$(cat "$dir/stop-$sig.pid")"
  wait "$driver_pid"
  status=$?
  [ "$status" = $((128 + $(kill -l "$sig"))) ] || { echo "  status $status"; return 1; }
  none_left 1 2 3 4
}
# copies_removed: the run stopped had working folders in the shared home and in qvt-h4's own,
# and none of them is left.
copies_removed() {
  folders_there "$folders_during" "$dir/home" "$(host_home 4)" && folders_gone "$folders_during"
}
for sig in INT TERM HUP; do
  check "stopped by SIG$sig over the hosts: nothing left running" stopped_by "$sig"
  check "stopped by SIG$sig over the hosts: no working folder left on a host" copies_removed
done

echo "a run over two hosts killed by SIGKILL, and the next run"
: >"$dir/shim/ssh.log"
: >"$dir/shim/ssh.started"
folders_before=$(working_folders)
driver stop-KILL PATH="$dir/shim:$PATH" -- "$dir/slow30/quorvane-parallel" \
  -S 2/qvt-h1,2/qvt-h4 1 30000000
when_busy "$dir/shim/ssh.log" true 1 4
sleep 2
folders_during=$(new_folders "$folders_before")
kill -KILL "$(cat "$dir/stop-KILL.pid")"
finish stop-KILL
check "killed by SIGKILL: status 137" status_is stop-KILL 137
check "killed by SIGKILL: nothing left running" none_left 1 4
# copies_kept: the run killed had working folders in the shared home and in qvt-h4's own, and
# they are all still there.
copies_kept() {
  local folder
  folders_there "$folders_during" "$dir/home" "$(host_home 4)" || return 1
  for folder in $folders_during; do
    [ -d "$folder" ] || { echo "  $folder is gone"; return 1; }
  done
}
check "killed by SIGKILL: its working folders left on the hosts" copies_kept
run_limit=180 driver after-KILL PATH="$dir/shim:$PATH" -- "$driver" -S 2/qvt-h1,2/qvt-h4 1 1000000
finish after-KILL
check "the run after a SIGKILL: status 0" status_is after-KILL 0
check "the run after a SIGKILL: the output of one run" same_as_single after-KILL 1 1000000
check "the run after a SIGKILL: the killed run's working folders removed" \
  folders_gone "$folders_during"
# none_of_its_own: no working folder is left but those of the runs before.
none_of_its_own() {
  local left
  left=$(new_folders "$folders_before"$'\n'"$folders_during")
  [ -z "$left" ] || { echo "  left on the hosts: $(echo "$left" | tr '\n' ' ')"; return 1; }
}
check "the run after a SIGKILL: no working folder of its own left" none_of_its_own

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
passed=$(grep -c '^ok$' "$dir/results")
failed=$(grep -c '^FAILED$' "$dir/results")
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
