# shellcheck shell=bash
# A Slurm cluster on this machine for the Slurm tests, sourced by them (bash, as root).
#
# cluster_up DIR starts a cluster that lives wholly under the folder DIR, which the caller made:
# a munge key and a munged of their own (socket, pid, log and seed files in DIR), a slurm.conf
# with TCP ports found free at run time, a slurmctld, and one slurmd for each of the nodes n1,
# n2 and n3, each with CLUSTER_CPUS CPUs (2 unless said) of CLUSTER_THREADS threads a core (1),
# handed out as CLUSTER_SELECT says (CR_CPU), all on 127.0.0.1, in one default partition (these
# three are read by each cluster_up, so that a test can start clusters of each kind in turn).
# It waits until the three nodes are idle and exports SLURM_CONF, so that the clients started
# afterwards (sbatch, srun, scontrol, squeue, ...) talk to this cluster and to no other.
# CLUSTER_CONF_EXTRA may hold lines for slurm.conf; they come last, and so override the ones
# written here.
#
# Every daemon runs in a session of its own, so that signals meant for the test's process group
# do not reach it, and is no child of the test's shell, so that a bare `wait` does not wait for
# it. Its pid (and its start time, against pid reuse) goes to DIR/pids the moment it exists.
# cluster_down cancels the cluster's jobs, ends exactly the daemons in DIR/pids, then kills by pid
# any process of the cluster's jobs left over (see qvs_left_over) and says so. It returns
# non-zero if anything had to be killed or would not end. It is safe to call twice, and from an
# EXIT trap after a cluster_up that failed halfway.

CLUSTER_DIR=
CLUSTER_NAME=
CLUSTER_NODES=(n1 n2 n3)
CLUSTER_CPUS=${CLUSTER_CPUS:-2}
# Threads a core, and how Slurm hands them out: CR_CPU (a CPU is a thread) or CR_Core (a job,
# and a step, gets whole cores).
CLUSTER_THREADS=${CLUSTER_THREADS:-1}
CLUSTER_SELECT=${CLUSTER_SELECT:-CR_CPU}
CLUSTER_UP_SECONDS=60
CLUSTER_STEP_SECONDS=20
CLUSTER_DOWN_SECONDS=20
CLUSTER_CONF_EXTRA=${CLUSTER_CONF_EXTRA:-}
CLUSTER_OLD_SLURM_CONF=

# Prints the start time of process PID (field 22 of /proc/PID/stat), or fails if it is gone.
qvs_start_time() {
  local stat fields
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  # The command name (field 2) may hold spaces and parentheses: fields 3 on follow the last ')'.
  read -ra fields <<<"${stat##*) }"
  [[ ${fields[0]} != Z ]] || return 1
  printf '%s' "${fields[19]}"
}

# Succeeds while process PID with start time START is alive (a reused pid does not count).
qvs_alive() {
  local now
  now=$(qvs_start_time "$1") && [[ $now == "$2" ]]
}

# qvs_spawn NAME COMMAND...: starts COMMAND (a daemon kept in the foreground) in a session of its
# own with its output in DIR/NAME.out, and records its pid in DIR/pids.
qvs_spawn() {
  local name=$1 pid start
  shift
  # The daemon is started from a subshell without job control, so it is not a process group
  # leader and setsid need not fork: $! is the daemon's own pid. The subshell ends at once, so
  # the daemon is no child of this shell.
  pid=$(
    setsid "$@" </dev/null >>"$CLUSTER_DIR/$name.out" 2>&1 &
    printf '%s' "$!"
  )
  start=$(qvs_start_time "$pid") || start=gone
  printf '%s %s %s\n' "$name" "$pid" "$start" >>"$CLUSTER_DIR/pids"
}

# Succeeds while every daemon recorded so far is alive; otherwise names the dead one.
qvs_all_alive() {
  local name pid start
  while read -r name pid start; do
    if ! qvs_alive "$pid" "$start"; then
      echo "cluster: $name (pid $pid) is not running" >&2
      return 1
    fi
  done <"$CLUSTER_DIR/pids"
}

# qvs_wait SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds, the daemons die
# or SECONDS pass.
qvs_wait() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    qvs_all_alive || return 1
    if ((SECONDS >= deadline)); then
      echo "cluster: no $what after $seconds s" >&2
      return 1
    fi
    sleep 0.2
  done
}

# Prints COUNT free TCP ports, one a line, all held at once while they are found so that they
# differ.
qvs_free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("", 0))
    held.append(s)
for s in held:
    print(s.getsockname()[1])
EOF
}

# Succeeds when munged answers on the cluster's socket with a credential it can decode.
qvs_munge_ready() {
  munge -S "$CLUSTER_DIR/munge.socket" -n | unmunge -S "$CLUSTER_DIR/munge.socket"
}

# Succeeds when every node is idle.
qvs_nodes_idle() {
  local idle
  idle=$(timeout 10 sinfo -h -N -o '%N %T' | grep -c ' idle$')
  ((idle == ${#CLUSTER_NODES[@]}))
}

# Writes DIR/slurm.conf.
qvs_write_conf() {
  local dir=$CLUSTER_DIR host ports node i=1
  host=$(hostname -s)
  mapfile -t ports < <(qvs_free_ports $((${#CLUSTER_NODES[@]} + 1)))
  ((${#ports[@]} == ${#CLUSTER_NODES[@]} + 1)) || {
    echo "cluster: could not find free ports" >&2
    return 1
  }
  : >"$dir/plugstack.conf"
  {
    cat <<EOF
ClusterName=$CLUSTER_NAME
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.socket
StateSaveLocation=$dir/state
SlurmctldPidFile=$dir/slurmctld.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdSpoolDir=$dir/spool/%n
SlurmdPidFile=$dir/slurmd-%n.pid
SlurmdLogFile=$dir/slurmd-%n.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=$CLUSTER_SELECT
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.log
MpiDefault=none
SwitchType=switch/none
MailProg=/bin/true
ReturnToService=2
MinJobAge=300
SlurmctldDebug=info
SlurmdDebug=info
# The nodes' CPUs and memory are what this file says, whatever this machine has: a slurmd does
# not drain its node on a machine with fewer CPUs (CI) or less memory.
SlurmdParameters=config_overrides
EOF
    for node in "${CLUSTER_NODES[@]}"; do
      printf 'NodeName=%s NodeAddr=127.0.0.1 NodeHostname=%s Port=%s CPUs=%s Sockets=1 CoresPerSocket=%s ThreadsPerCore=%s RealMemory=1000 State=UNKNOWN\n' \
        "$node" "$host" "${ports[i]}" "$CLUSTER_CPUS" "$((CLUSTER_CPUS / CLUSTER_THREADS))" \
        "$CLUSTER_THREADS"
      ((i += 1))
    done
    printf 'PartitionName=all Nodes=%s Default=YES MaxTime=INFINITE State=UP\n' \
      "$(IFS=,; printf '%s' "${CLUSTER_NODES[*]}")"
    if [[ -n $CLUSTER_CONF_EXTRA ]]; then
      printf '%s\n' "$CLUSTER_CONF_EXTRA"
    fi
  } >"$dir/slurm.conf"
}

# Prints the end of every log and daemon output in DIR to stderr.
qvs_show_logs() {
  local file
  for file in "$CLUSTER_DIR"/*.log "$CLUSTER_DIR"/*.out; do
    [[ -f $file ]] || continue
    printf -- '--- %s\n' "$file" >&2
    tail -n 25 "$file" >&2
  done
}

qvs_up() {
  local dir=$CLUSTER_DIR node
  mkdir -p "$dir/state" "$dir/spool" || return 1
  for node in "${CLUSTER_NODES[@]}"; do
    mkdir -p "$dir/spool/$node" || return 1
  done
  dd if=/dev/urandom of="$dir/munge.key" bs=1 count=1024 status=none || return 1
  chmod 0400 "$dir/munge.key" || return 1
  qvs_write_conf || return 1

  # As root, munged refuses a socket in a folder that not all may search (as one from mktemp -d);
  # --force makes that a warning.
  qvs_spawn munged munged --foreground --force --socket="$dir/munge.socket" \
    --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
    --seed-file="$dir/munged.seed"
  qvs_wait "$CLUSTER_STEP_SECONDS" "munged answering" qvs_munge_ready || return 1

  qvs_spawn slurmctld slurmctld -D -f "$dir/slurm.conf"
  qvs_wait "$CLUSTER_STEP_SECONDS" "slurmctld answering" timeout 5 scontrol ping || return 1
  for node in "${CLUSTER_NODES[@]}"; do
    qvs_spawn "slurmd-$node" slurmd -D -f "$dir/slurm.conf" -N "$node"
  done
  qvs_wait "$CLUSTER_UP_SECONDS" "idle nodes" qvs_nodes_idle || return 1
}

# cluster_up DIR: starts the cluster under DIR and exports SLURM_CONF; see the header.
cluster_up() {
  local dir=${1:?cluster_up: no folder given}
  if [[ -n $CLUSTER_DIR && -f $CLUSTER_DIR/pids ]]; then
    echo "cluster_up: a cluster is already up in $CLUSTER_DIR" >&2
    return 1
  fi
  dir=$(cd "$dir" && pwd -P) || return 1
  CLUSTER_DIR=$dir
  # A name of its own, which Slurm puts in the environment of every job process.
  CLUSTER_NAME=qvs$$r$RANDOM
  : >"$dir/pids"
  CLUSTER_OLD_SLURM_CONF=${SLURM_CONF-}
  export SLURM_CONF=$dir/slurm.conf
  if ! qvs_up; then
    echo "cluster_up: the cluster in $dir did not come up" >&2
    qvs_show_logs
    return 1
  fi
}

# Prints the given pids that are processes, and all their descendants, from the parent links of
# every process.
qvs_with_descendants() {
  ps -eo pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) mine[r[i]] = 1 }
    { parent[$1] = $2 }
    END {
      do {
        grown = 0
        for (p in parent) if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; grown = 1 }
      } while (grown)
      for (p in mine) if (p in parent) print p
    }' | sort -un
}

# Prints the pid of every process of this cluster's jobs (batch shells, tasks and all they
# started): each has this cluster's name and a node's name in its environment from its step
# daemon. That finds one that outlived its job as well: proctrack/linuxproc loses a process whose
# parent ended, as the background child of a batch shell that exited.
qvs_job_processes() {
  local environ pid
  local -a roots=()
  for environ in /proc/[0-9]*/environ; do
    if grep -zqx "SLURM_CLUSTER_NAME=$CLUSTER_NAME" "$environ" 2>/dev/null &&
      grep -zq '^SLURMD_NODENAME=' "$environ" 2>/dev/null; then
      pid=${environ#/proc/}
      roots+=("${pid%/environ}")
    fi
  done
  ((${#roots[@]} == 0)) || qvs_with_descendants "${roots[@]}"
}

# Prints the pid of every process of this cluster's jobs, and of every step daemon, which keeps
# its slurmd's log file open, with its descendants.
qvs_left_over() {
  local fd pid target
  local -a roots=()
  for fd in /proc/[0-9]*/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    [[ $target == "$CLUSTER_DIR"/slurmd-*.log ]] || continue
    pid=${fd#/proc/}
    roots+=("${pid%%/*}")
  done
  mapfile -t -O "${#roots[@]}" roots < <(qvs_job_processes)
  ((${#roots[@]} == 0)) || qvs_with_descendants "${roots[@]}"
}

# Prints the ids of the cluster's jobs that are pending, running or ending.
qvs_jobs() {
  timeout 10 squeue -h -o %A 2>/dev/null
}

# Cancels every job of the cluster and waits (bounded) until none is left. The processes of a job
# still there after 5 s (one whose tasks ignore SIGTERM would be for KillWait, 30 s) are killed.
qvs_cancel_jobs() {
  local deadline
  local -a jobs pids
  mapfile -t jobs < <(qvs_jobs)
  ((${#jobs[@]} > 0)) || return 0
  timeout 10 scancel "${jobs[@]}" 2>/dev/null || true
  deadline=$((SECONDS + 5))
  while mapfile -t jobs < <(qvs_jobs) && ((${#jobs[@]} > 0 && SECONDS < deadline)); do
    sleep 0.2
  done
  ((${#jobs[@]} > 0)) || return 0
  mapfile -t pids < <(qvs_job_processes)
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  deadline=$((SECONDS + CLUSTER_DOWN_SECONDS))
  while mapfile -t jobs < <(qvs_jobs) && ((${#jobs[@]} > 0)); do
    if ((SECONDS >= deadline)); then
      echo "cluster_down: jobs still there: ${jobs[*]}" >&2
      return 1
    fi
    sleep 0.2
  done
}

# cluster_down: ends the cluster that cluster_up started (all of it, or what it got to start).
cluster_down() {
  [[ -n $CLUSTER_DIR && -f $CLUSTER_DIR/pids ]] || return 0
  local dir=$CLUSTER_DIR name pid start rc=0 deadline i ctld=
  local -a names pids starts order stuck
  while read -r name pid start; do
    [[ $name == slurmctld ]] && ctld=${#pids[@]}
    names+=("$name") pids+=("$pid") starts+=("$start")
  done <"$dir/pids"

  # Jobs first, while slurmctld can still end them, so that their step daemons end too.
  if [[ -n $ctld ]] && qvs_alive "${pids[ctld]}" "${starts[ctld]}"; then
    SLURM_CONF=$dir/slurm.conf qvs_cancel_jobs || rc=1
  fi

  # The slurmd first, then slurmctld, and munged, which both of them use, last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    order+=("$i")
  done
  for i in "${order[@]}"; do
    qvs_alive "${pids[i]}" "${starts[i]}" || continue
    kill -TERM "${pids[i]}" 2>/dev/null || true
    deadline=$((SECONDS + CLUSTER_DOWN_SECONDS))
    while qvs_alive "${pids[i]}" "${starts[i]}" && ((SECONDS < deadline)); do
      sleep 0.1
    done
    if qvs_alive "${pids[i]}" "${starts[i]}"; then
      echo "cluster_down: ${names[i]} (pid ${pids[i]}) ignored SIGTERM; killing it" >&2
      kill -KILL "${pids[i]}" 2>/dev/null || true
      sleep 1
      if qvs_alive "${pids[i]}" "${starts[i]}"; then
        echo "cluster_down: ${names[i]} (pid ${pids[i]}) would not end" >&2
      fi
      rc=1
    fi
  done

  mapfile -t stuck < <(qvs_left_over)
  if ((${#stuck[@]} > 0)); then
    echo "cluster_down: job processes left over: ${stuck[*]}; killing them" >&2
    kill -KILL "${stuck[@]}" 2>/dev/null || true
    sleep 1
    mapfile -t stuck < <(qvs_left_over)
    if ((${#stuck[@]} > 0)); then
      echo "cluster_down: job processes that would not end: ${stuck[*]}" >&2
    fi
    rc=1
  fi

  mv "$dir/pids" "$dir/pids.down"
  if [[ ${SLURM_CONF-} == "$dir/slurm.conf" ]]; then
    if [[ -n $CLUSTER_OLD_SLURM_CONF ]]; then
      export SLURM_CONF=$CLUSTER_OLD_SLURM_CONF
    else
      unset SLURM_CONF
    fi
  fi
  return "$rc"
}
