# shellcheck shell=bash
# A throw-away Ceph cluster on this machine: one monitor and one OSD whose
# objects live in memory (memstore), no manager, no authentication, reachable
# on 127.0.0.1 only. Sourced by a test runner, which calls cluster_up in its
# own shell (not in a subshell: the daemons are its children) and registers
# cluster_down to run on exit; cluster_down stops exactly the processes that
# cluster_up started, whatever stage it reached, and may be called twice.
#
#   cluster_prerequisites TOOLS   Ceph installed (TOOLS/setup rados); returns
#                                 CLUSTER_NO_CEPH_STATUS when its daemons
#                                 cannot run here, 1 when setup failed.
#   cluster_up DIR [POOL]         a cluster in the empty folder DIR with the
#                                 pool POOL (default brakmor) ready for writes;
#                                 exports CEPH_CONF, which librados, ceph and
#                                 rados read by themselves.
#   cluster_pool NAME             one more pool, ready for writes.
#   cluster_stop_osd              the OSD ends (SIGTERM) and is marked down;
#   cluster_start_osd             ... and comes back, the pool ready again.
#   cluster_down                  nothing of the cluster left running.
#
# Stopping the OSD keeps its objects: on SIGTERM it writes the memory store
# to DIR/osd.0 (as much disk as the objects take) and reads it back when it
# starts again. An OSD that dies any
# other way loses its objects and its placement groups too, and then writes
# to the pool hang: cluster_stop_osd kills only if SIGTERM did not end it,
# and says so. Usage figures (ceph df, rados df) stay zero, as a manager
# gathers them. Each function prints nothing when it succeeds; on failure it
# prints the end of the daemons' logs to stderr and returns non-zero.
#
# CLUSTER_MEMSTORE_BYTES, when set, is the memory store's size (2 GiB else).
# Set by cluster_up: CLUSTER_DIR, CLUSTER_PORT (the monitor's), CLUSTER_POOL,
# CEPH_CONF, CLUSTER_MON_PID and CLUSTER_OSD_PID (0 while the OSD is down).

# Exit status when Ceph cannot be run here: nothing was tested.
readonly CLUSTER_NO_CEPH_STATUS=77

CLUSTER_DIR=""
CLUSTER_PORT=""
CLUSTER_POOL=""
CLUSTER_MON_PID=0
CLUSTER_OSD_PID=0
cluster_osd_id=""

# Seconds that the cluster gets to become ready for writes, and that a daemon
# gets to end after SIGTERM before it is killed.
cluster_ready_seconds=30
cluster_stop_seconds=15

cluster_prerequisites() {
  local tools=$1 setup_status=0 daemon
  "$tools/setup" rados || setup_status=$?
  for daemon in ceph-mon ceph-osd; do
    if ! command -v "$daemon" >/dev/null; then
      echo "$daemon is not installed; nothing was tested" >&2
      return "$CLUSTER_NO_CEPH_STATUS"
    fi
    if ! timeout 10 "$daemon" --version >/dev/null 2>&1; then
      echo "$daemon cannot run here; nothing was tested" >&2
      return "$CLUSTER_NO_CEPH_STATUS"
    fi
  done
  return "$setup_status"
}

# The command line tools, always on this cluster and with a time limit: the
# monitor being away must fail a step, not hang it.
cluster_ceph() { timeout 20 ceph --conf "$CLUSTER_DIR/ceph.conf" --connect-timeout 5 "$@"; }
cluster_rados() { timeout 20 rados --conf "$CLUSTER_DIR/ceph.conf" "$@"; }

# Whether pid runs the daemon named (a recorded pid that has ended may have
# been given to another program since; a zombie has ended).
cluster_process() {
  local pid=$1 name=$2 stat
  [ "$pid" -gt 0 ] 2>/dev/null || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Ends the daemon: SIGTERM, a while to finish, then SIGKILL. Returns 1 when
# it had to be killed.
cluster_stop_process() {
  local pid=$1 name=$2 status=0
  [ "$pid" -gt 0 ] 2>/dev/null || return 0
  if cluster_process "$pid" "$name"; then
    kill "$pid" 2>/dev/null || true
    local _
    for _ in $(seq $((cluster_stop_seconds * 20))); do
      cluster_process "$pid" "$name" || break
      sleep 0.05
    done
    if cluster_process "$pid" "$name"; then
      kill -9 "$pid" 2>/dev/null || true
      status=1
    fi
  fi
  # Reaps it when it is a child of this shell; then it has ended for sure.
  wait "$pid" 2>/dev/null || true
  return "$status"
}

# The end of every log of the cluster, for a failure's message.
cluster_logs() {
  local file
  for file in "$CLUSTER_DIR"/*.log "$CLUSTER_DIR"/*.out; do
    [ -s "$file" ] || continue
    echo "--- last lines of $file" >&2
    grep -v '^$' "$file" | tail -n 15 >&2
  done
}

cluster_fail() {
  echo "ceph test cluster: $*" >&2
  cluster_logs
  return 1
}

# A port of 127.0.0.1 that is free now; another program may still take it
# before the monitor binds it, which cluster_up notices.
cluster_free_port() {
  timeout 10 python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

cluster_write_conf() {
  local dir=$CLUSTER_DIR
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $(uuidgen)
mon host = v2:127.0.0.1:$CLUSTER_PORT
ms bind msgr1 = false
ms bind ipv6 = false
public addr = 127.0.0.1
cluster addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
osd crush chooseleaf type = 0
mon data avail warn = 1
mon data avail crit = 0
mon warn on pool no redundancy = false
mon warn on insecure global id reclaim allowed = false
run dir = $dir
osd objectstore = memstore
memstore device bytes = ${CLUSTER_MEMSTORE_BYTES:-2147483648}
# Without this the OSD skips unmounting its store when it stops, and the
# memory store is lost with every placement group in it.
osd fast shutdown = false
# The monitor commits the map changes of setting up at once, not a second
# after each other.
paxos propose interval = 0.05

[mon]
mon data = $dir/\$name
log file = $dir/\$name.log
admin socket = $dir/\$name.asok
pid file = $dir/\$name.pid
# A port taken meanwhile by another program fails at once instead of after
# 15 seconds of retries; cluster_up then takes another.
ms bind retry count = 1

[osd]
osd data = $dir/\$name
log file = $dir/\$name.log
admin socket = $dir/\$name.asok
pid file = $dir/\$name.pid

[client]
# A client whose writes wait for the OSD learns within half a second, not
# five, that it is back.
objecter tick interval = 0.5
EOF
}

# Starts a daemon in the background with its output in DIR/NAME.out and sets
# cluster_started to its pid. It is killed when this shell ends, so that a
# runner killed before cluster_down leaves nothing behind.
cluster_spawn() {
  local name=$1
  shift
  setpriv --pdeathsig KILL "$@" --conf "$CLUSTER_DIR/ceph.conf" -f \
    >>"$CLUSTER_DIR/$name.out" 2>&1 </dev/null &
  cluster_started=$!
  # Until the exec the pid shows the shell or setpriv.
  local _
  for _ in $(seq 100); do
    [ "$(cat "/proc/$cluster_started/comm" 2>/dev/null)" = "$1" ] && break
    kill -0 "$cluster_started" 2>/dev/null || break
    sleep 0.01
  done
}

# Creates and starts the monitor on a fresh port. Returns 2 when the port
# was taken before the monitor could bind it.
cluster_start_mon() {
  local dir=$CLUSTER_DIR fsid
  CLUSTER_PORT=$(cluster_free_port) || { cluster_fail "no free port on 127.0.0.1"; return 1; }
  cluster_write_conf
  fsid=$(awk '$1 == "fsid" {print $3}' "$dir/ceph.conf")
  rm -rf "$dir/mon.a" "$dir/monmap" "$dir/mon.a.log" "$dir/mon.a.out"
  timeout 20 monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$CLUSTER_PORT]" \
    "$dir/monmap" >/dev/null 2>&1 || { cluster_fail "monmaptool failed"; return 1; }
  timeout 30 ceph-mon --conf "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" \
    >>"$dir/mon.a.out" 2>&1 || { cluster_fail "ceph-mon --mkfs failed"; return 1; }
  cluster_spawn mon.a ceph-mon -i a
  CLUSTER_MON_PID=$cluster_started
  local _
  for _ in $(seq $((cluster_ready_seconds * 10))); do
    if ! cluster_process "$CLUSTER_MON_PID" ceph-mon; then
      wait "$CLUSTER_MON_PID" 2>/dev/null || true
      CLUSTER_MON_PID=0
      grep -qs "Address already in use" "$dir/mon.a.log" && return 2
      cluster_fail "ceph-mon ended"
      return 1
    fi
    timeout 5 ceph --conf "$dir/ceph.conf" --connect-timeout 1 mon stat >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cluster_fail "ceph-mon did not answer within $cluster_ready_seconds s"
}

# Starts the OSD, created before (once) with cluster_create_osd.
cluster_start_osd_process() {
  cluster_spawn "osd.$cluster_osd_id" ceph-osd -i "$cluster_osd_id"
  CLUSTER_OSD_PID=$cluster_started
}

cluster_create_osd() {
  local uuid
  uuid=$(uuidgen)
  cluster_osd_id=$(cluster_ceph osd new "$uuid" 2>>"$CLUSTER_DIR/client.out") ||
    { cluster_fail "ceph osd new failed"; return 1; }
  mkdir -p "$CLUSTER_DIR/osd.$cluster_osd_id"
  timeout 60 ceph-osd --conf "$CLUSTER_DIR/ceph.conf" -i "$cluster_osd_id" --mkfs --osd-uuid "$uuid" \
    >>"$CLUSTER_DIR/osd.$cluster_osd_id.out" 2>&1 || { cluster_fail "ceph-osd --mkfs failed"; return 1; }
}

# Waits until an object can be written to the pool and removes it again:
# the OSD is up and the pool's placement group of it is active.
cluster_writable() {
  local pool=$1 probe="cluster-probe-$$" deadline=$((SECONDS + cluster_ready_seconds))
  while ((SECONDS < deadline)); do
    cluster_process "$CLUSTER_MON_PID" ceph-mon || { cluster_fail "ceph-mon ended"; return 1; }
    cluster_process "$CLUSTER_OSD_PID" ceph-osd || { cluster_fail "ceph-osd ended"; return 1; }
    if timeout 5 rados --conf "$CLUSTER_DIR/ceph.conf" -p "$pool" put "$probe" - <<<probe \
      2>>"$CLUSTER_DIR/client.out"; then
      cluster_rados -p "$pool" rm "$probe" 2>>"$CLUSTER_DIR/client.out" ||
        { cluster_fail "the probe object could not be removed from pool $pool"; return 1; }
      return 0
    fi
    sleep 0.2
  done
  cluster_fail "pool $pool took no write within $cluster_ready_seconds s"
}

cluster_pool() {
  local pool=$1
  cluster_ceph osd pool create "$pool" 8 >/dev/null 2>>"$CLUSTER_DIR/client.out" ||
    { cluster_fail "ceph osd pool create $pool failed"; return 1; }
  cluster_writable "$pool"
}

cluster_up() {
  local dir=$1
  [ -d "$dir" ] || { echo "ceph test cluster: $dir is not a folder" >&2; return 1; }
  CLUSTER_DIR=$(cd "$dir" && pwd)
  CLUSTER_POOL=${2:-brakmor}
  local attempt status
  for attempt in 1 2 3; do
    status=0
    cluster_start_mon || status=$?
    [ "$status" -ne 2 ] && break
  done
  [ "$status" -eq 2 ] && { cluster_fail "the monitor's port was taken $attempt times"; return 1; }
  [ "$status" -eq 0 ] || return 1
  export CEPH_CONF="$CLUSTER_DIR/ceph.conf"
  cluster_create_osd || return 1
  cluster_start_osd_process
  # The pool is made while the OSD boots; its first write waits for both.
  cluster_pool "$CLUSTER_POOL"
}

cluster_stop_osd() {
  cluster_process "$CLUSTER_OSD_PID" ceph-osd || { cluster_fail "the OSD is not running"; return 1; }
  if ! cluster_stop_process "$CLUSTER_OSD_PID" ceph-osd; then
    CLUSTER_OSD_PID=0
    cluster_fail "ceph-osd did not end within $cluster_stop_seconds s of SIGTERM and was killed: its objects and placement groups are lost, writes to its pools will hang"
    return 1
  fi
  CLUSTER_OSD_PID=0
}

cluster_start_osd() {
  cluster_process "$CLUSTER_OSD_PID" ceph-osd && { cluster_fail "the OSD is running already"; return 1; }
  [ -n "$cluster_osd_id" ] || { cluster_fail "no OSD was created"; return 1; }
  cluster_start_osd_process
  cluster_writable "$CLUSTER_POOL"
}

cluster_down() {
  # The OSD first: with the monitor gone it would wait to be marked down.
  cluster_stop_process "$CLUSTER_OSD_PID" ceph-osd
  CLUSTER_OSD_PID=0
  cluster_stop_process "$CLUSTER_MON_PID" ceph-mon
  CLUSTER_MON_PID=0
  return 0
}
