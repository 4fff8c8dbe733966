# shellcheck shell=bash
# Test hosts on this machine, sourced by the host tests (bash, as root).
#
# hosts_up makes COUNT hosts and two clients, each a network namespace with a veth on a bridge
# of its own. Only the namespaces hold addresses (192.0.2.0/24, a documentation range): the
# bridge and this machine's own namespace hold none, and no namespace has a route beyond the
# bridge, so two runs cannot collide and test traffic cannot leave the bridge. Each host runs an
# sshd on ports 22 and 2222 with a host key made for the run; the client key, the authorized-keys
# file, the known_hosts file and the ssh configuration all live in the run's folder, and so does
# the hosts' home, $QVT_DIR/home, where every command that reaches them starts, with HOME set to
# it, so that no start-up file of this machine's user runs there. The hosts share it, as machines
# share a home over the network, and they share the rest of this machine's file system as well;
# a host named in QVT_OWN_HOME has a home of its own instead. QVT_SSHD_FIRST[I] holds lines for
# host I's sshd configuration that come before the common ones, and so override them: sshd takes
# the first value it reads of a keyword, and the first SetEnv line alone (a host's own SetEnv
# must then set HOME as well). Both are read by hosts_up. The two clients are alike; in_client
# runs a command in the one that QVT_CLIENT names, so that runs from the other are not seen by
# the checks of what a run left running.
# Every name carries the prefix qvt and this shell's pid. Every id is appended to $QVT_DIR/ids
# the moment it exists, and hosts_down removes exactly those, so a setup that failed halfway is
# torn down as well.

QVT_PREFIX="qvt$$"
QVT_NET=192.0.2
QVT_STEP_SECONDS=20
QVT_CLIENT="$QVT_PREFIX"c
QVT_OWN_HOME=${QVT_OWN_HOME:-}
declare -a QVT_SSHD_FIRST

# Runs one setup or teardown command, bounded in time.
qvt_run() {
  timeout "$QVT_STEP_SECONDS" "$@"
}

# Records one id (a kind and a name) for hosts_down.
qvt_record() {
  printf '%s %s\n' "$1" "$2" >>"$QVT_DIR/ids"
}

# The name of host I's namespace (1-based); the clients' are "$QVT_PREFIX"c and "$QVT_PREFIX"c2.
qvt_host() {
  printf '%sh%s' "$QVT_PREFIX" "$1"
}

# host_home I: the home folder of host I, where the commands that reach it start.
host_home() {
  case " $QVT_OWN_HOME " in
    *" $1 "*) printf '%s/h%s.home' "$QVT_DIR" "$1" ;;
    *) printf '%s/home' "$QVT_DIR" ;;
  esac
}

# Makes a namespace with lo up and a veth to the bridge, named like the namespace on the bridge
# side and eth0 inside it, at address $QVT_NET.ADDRESS.
qvt_add_namespace() {
  local ns=$1 address=$2
  qvt_run ip netns add "$ns"
  qvt_record netns "$ns"
  qvt_run ip link add "$ns" type veth peer name eth0 netns "$ns"
  qvt_record link "$ns"
  qvt_run ip link set "$ns" master "$QVT_PREFIX"b up
  qvt_run ip -n "$ns" link set lo up
  qvt_run ip -n "$ns" addr add "$QVT_NET.$address/24" dev eth0
  qvt_run ip -n "$ns" link set eth0 up
}

# hosts_up DIR COUNT: makes the hosts qvt-h1 .. qvt-hCOUNT in DIR (an empty folder of the run) and
# writes DIR/ssh_config, which reaches them as root with the run's own key and known hosts, and
# DIR/ssh_config.bare, the same without a ConnectTimeout, as many users' configurations are.
hosts_up() {
  QVT_DIR=$1
  local count=$2 i ns home
  : >"$QVT_DIR/ids"
  qvt_run ip link add "$QVT_PREFIX"b type bridge
  qvt_record link "$QVT_PREFIX"b
  qvt_run ip link set "$QVT_PREFIX"b up
  qvt_add_namespace "$QVT_PREFIX"c 2
  qvt_add_namespace "$QVT_PREFIX"c2 3

  qvt_run ssh-keygen -q -t ed25519 -N '' -C qvt-client -f "$QVT_DIR/client_key"
  cp "$QVT_DIR/client_key.pub" "$QVT_DIR/authorized_keys"
  : >"$QVT_DIR/known_hosts"
  cat >"$QVT_DIR/ssh_config" <<EOF
Host *
  User root
  IdentityFile $QVT_DIR/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $QVT_DIR/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  CheckHostIP no
  BatchMode yes
  ConnectTimeout 5
  LogLevel ERROR
EOF
  grep -v ConnectTimeout "$QVT_DIR/ssh_config" >"$QVT_DIR/ssh_config.bare"
  # sshd insists on its privilege-separation folder, which Debian's service would make.
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd

  for ((i = 1; i <= count; i++)); do
    ns=$(qvt_host "$i")
    qvt_add_namespace "$ns" $((10 + i))
    qvt_run ssh-keygen -q -t ed25519 -N '' -C "qvt-h$i" -f "$QVT_DIR/h$i.key"
    printf 'qvt-h%s,%s.%s %s\n[qvt-h%s]:2222,[%s.%s]:2222 %s\n' \
      "$i" "$QVT_NET" $((10 + i)) "$(cut -d' ' -f1,2 "$QVT_DIR/h$i.key.pub")" \
      "$i" "$QVT_NET" $((10 + i)) "$(cut -d' ' -f1,2 "$QVT_DIR/h$i.key.pub")" \
      >>"$QVT_DIR/known_hosts"
    printf 'Host qvt-h%s\n  HostName %s.%s\n' "$i" "$QVT_NET" $((10 + i)) |
      tee -a "$QVT_DIR/ssh_config.bare" >>"$QVT_DIR/ssh_config"
    home=$(host_home "$i")
    mkdir -p "$home"
    printf '%s\n' "${QVT_SSHD_FIRST[i]:-}" >"$QVT_DIR/h$i.sshd_config"
    cat >>"$QVT_DIR/h$i.sshd_config" <<EOF
ListenAddress $QVT_NET.$((10 + i)):22
ListenAddress $QVT_NET.$((10 + i)):2222
HostKey $QVT_DIR/h$i.key
PidFile $QVT_DIR/h$i.sshd.pid
AuthorizedKeysFile $QVT_DIR/authorized_keys
AuthorizedPrincipalsFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
MaxStartups 200
MaxSessions 200
LogLevel ERROR
SetEnv HOME=$home
ForceCommand cd $home && eval "\$SSH_ORIGINAL_COMMAND"
EOF
    # -D keeps sshd in the foreground, so $! is its own pid (ip netns exec execs it).
    ip netns exec "$ns" /usr/sbin/sshd -D -f "$QVT_DIR/h$i.sshd_config" \
      -E "$QVT_DIR/h$i.sshd.log" </dev/null >/dev/null 2>&1 &
    qvt_record pid $!
  done
  for ((i = 1; i <= count; i++)); do
    qvt_wait_for_ssh "qvt-h$i" || return 1
  done
}

# Waits until host NAME answers over ssh: up to 50 tries, each bounded to 5 seconds.
qvt_wait_for_ssh() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    if in_client timeout 5 ssh -F "$QVT_DIR/ssh_config" "$1" true 2>/dev/null; then
      return 0
    fi
    sleep 0.2
  done
  echo "test host $1 does not answer over ssh; its log:" >&2
  cat "$QVT_DIR/${1#qvt-}.sshd.log" >&2 2>/dev/null
  return 1
}

# in_client COMMAND...: runs COMMAND in the namespace of the client QVT_CLIENT, from where the
# hosts are reached.
in_client() {
  ip netns exec "$QVT_CLIENT" "$@"
}

# host_cut I: unplugs host I from the bridge; its packets are then silently lost both ways.
host_cut() {
  qvt_run ip link set "$(qvt_host "$1")" down
}

# host_drop I: drops every packet that host I sends or receives, its own loopback's too, by a
# table of nftables rules in its namespace; its link stays up, so nothing tells its peers.
host_drop() {
  qvt_run ip netns exec "$(qvt_host "$1")" nft -f - <<EOF
table inet qvt_drop {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
EOF
}

# host_undrop I: removes the rules of host_drop I.
host_undrop() {
  qvt_run ip netns exec "$(qvt_host "$1")" nft delete table inet qvt_drop
}

# host_kill I: ends every process of host I (its sshd and all it runs), as a machine that dies;
# its link stays up, so connections to it are refused at once.
host_kill() {
  local pids
  pids=$(ip netns pids "$(qvt_host "$1")")
  # shellcheck disable=SC2086 # one pid a word
  [ -n "$pids" ] && kill -KILL $pids
}

# host_mend I...: plugs hosts I back in and waits until each answers over ssh again, which takes
# a while after a cut (tens of seconds here).
host_mend() {
  local i
  for i in "$@"; do qvt_run ip link set "$(qvt_host "$i")" up || return 1; done
  for i in "$@"; do qvt_wait_for_ssh "qvt-h$i" || return 1; done
}

# hosts_down: ends every process of the recorded namespaces and removes the namespaces and links
# recorded in $QVT_DIR/ids, newest first. Safe to call more than once and after a partial setup.
hosts_down() {
  [ -n "${QVT_DIR:-}" ] && [ -f "$QVT_DIR/ids" ] || return 0
  local kind name pids
  while read -r kind name; do
    case $kind in
      pid) kill "$name" 2>/dev/null ;;
      netns)
        pids=$(ip netns pids "$name" 2>/dev/null)
        # shellcheck disable=SC2086 # one pid a word
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
        ;;
    esac
  done < <(tac "$QVT_DIR/ids")
  while read -r kind name; do
    case $kind in
      netns) qvt_run ip netns del "$name" 2>/dev/null ;;
      link) qvt_run ip link del "$name" 2>/dev/null ;;
    esac
  done < <(tac "$QVT_DIR/ids")
  : >"$QVT_DIR/ids"
}
