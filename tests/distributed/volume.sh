# shellcheck shell=bash
# A GlusterFS volume replicated over three bricks on this machine, mounted
# twice through FUSE: two "hosts" sharing one replicated store. Sourced by
# run.sh and measure.sh, which call volume_up and register volume_down to run
# on exit; volume_down undoes exactly what volume_up did, whatever stage it
# reached, and stops only processes whose ids it recorded.
#
# Set before volume_up: WORK (an empty folder of this run). Set by volume_up:
# VOLUME, MOUNT_A, MOUNT_B, BRICKS (brick folders), BRICK_PIDS (as started).

# Exit status when FUSE cannot be used here: nothing was tested.
readonly NO_FUSE_STATUS=77

VOLUME=""
MOUNT_A=""
MOUNT_B=""
BRICKS=()
BRICK_PIDS=()
started_glusterd=""
volume_created=""
recorded_pids=()

gluster_cli() { timeout 60 gluster --mode=script "$@"; }

# Refuses (status NO_FUSE_STATUS) where the kernel or the sandbox offers no
# usable FUSE device.
fuse_usable() {
  local why=""
  if [ ! -c /dev/fuse ]; then
    why="/dev/fuse is missing"
  elif ! grep -qw fuse /proc/filesystems; then
    why="the kernel lists no fuse file system"
  elif ! (exec 9<>/dev/fuse) 2>/dev/null; then
    why="/dev/fuse cannot be opened for reading and writing (not root, or no device access)"
  fi
  [ -z "$why" ] && return 0
  echo "FUSE is not usable here: $why; nothing was tested" >&2
  exit "$NO_FUSE_STATUS"
}

# What a run needs before anything is set up: root, FUSE and GlusterFS
# (installed by tools/setup when missing). Ends the run otherwise.
volume_prerequisites() {
  local tools=$1
  [ "$(id -u)" -eq 0 ] || { echo "this mounts file systems and starts glusterd: run it as root" >&2; exit 1; }
  fuse_usable
  "$tools/setup" distributed || exit 1
}

# The volume's processes as glusterd reports them, one per line:
# "brick PATH PID" for each brick, "heal - PID" for the self-heal daemon.
volume_processes() {
  gluster_cli volume status "$VOLUME" --xml 2>/dev/null | awk -F'[<>]' '
    $2 == "hostname" { host = $3 }
    $2 == "path" { path = $3 }
    $2 == "pid" && $3 > 0 {
      if (host == "Self-heal Daemon") print "heal", "-", $3
      else if (substr(path, 1, 1) == "/") print "brick", path, $3
    }'
}

# Pids of the volume's own processes: its bricks, and the self-heal daemon
# when this run started glusterd (otherwise it may serve volumes of others).
volume_pids() {
  volume_processes | awk -v heal="$started_glusterd" '$1 == "brick" || ($1 == "heal" && heal != "") {print $3}'
}

# Whether pid is (still) a GlusterFS process: a recorded pid that has ended
# may have been given to another program since.
gluster_process() { [[ "$(cat "/proc/$1/comm" 2>/dev/null)" == gluster* ]]; }

record_pids() {
  local p
  while read -r p; do [ -n "$p" ] && recorded_pids+=("$p"); done
}

volume_up() {
  fuse_usable
  VOLUME="brakmor-test-$$"
  BRICKS=("$WORK/brick1" "$WORK/brick2" "$WORK/brick3")
  MOUNT_A="$WORK/host-a"
  MOUNT_B="$WORK/host-b"
  mkdir -p "${BRICKS[@]}" "$MOUNT_A" "$MOUNT_B"

  if ! pgrep -x glusterd >/dev/null; then
    glusterd -p "$WORK/glusterd.pid" || { echo "glusterd did not start" >&2; return 1; }
    started_glusterd=$(cat "$WORK/glusterd.pid")
    record_pids <<<"$started_glusterd"
    for _ in $(seq 50); do gluster_cli pool list >/dev/null 2>&1 && break; sleep 0.2; done
  fi
  local host
  host=$(hostname)
  # Bricks on one machine, in folders of the root file system: only force
  # makes glusterd accept that.
  gluster_cli volume create "$VOLUME" replica 3 \
    "$host:${BRICKS[0]}" "$host:${BRICKS[1]}" "$host:${BRICKS[2]}" force >/dev/null || return 1
  volume_created=yes
  # A brick that dies must be noticed in seconds, not after the default 42.
  gluster_cli volume set "$VOLUME" network.ping-timeout 5 >/dev/null || return 1
  gluster_cli volume start "$VOLUME" >/dev/null || return 1
  local brick
  for brick in "${BRICKS[@]}"; do
    BRICK_PIDS+=("$(volume_processes | awk -v b="$brick" '$1 == "brick" && $2 == b {print $3}')")
  done
  record_pids < <(volume_pids)

  local mount_point name
  for mount_point in "$MOUNT_A" "$MOUNT_B"; do
    name=$(basename "$mount_point")
    glusterfs --volfile-server=localhost --volfile-id="$VOLUME" --pid-file="$WORK/$name.pid" \
      --log-file="$WORK/$name.log" "$mount_point" || return 1
    record_pids <"$WORK/$name.pid"
    # The client daemonises before the mount is in place.
    for _ in $(seq 50); do mountpoint -q "$mount_point" && break; sleep 0.2; done
    mountpoint -q "$mount_point" || { echo "the volume did not mount at $mount_point" >&2; return 1; }
  done
}

volume_down() {
  local mount_point p
  for mount_point in "$MOUNT_A" "$MOUNT_B"; do
    [ -n "$mount_point" ] && mountpoint -q "$mount_point" &&
      { umount "$mount_point" 2>/dev/null || umount -l "$mount_point"; }
  done
  if [ -n "$volume_created" ]; then
    record_pids < <(volume_pids)
    gluster_cli volume stop "$VOLUME" force >/dev/null 2>&1
    gluster_cli volume delete "$VOLUME" >/dev/null 2>&1
  fi
  for p in "${recorded_pids[@]}"; do gluster_process "$p" && kill "$p"; done
  for p in "${recorded_pids[@]}"; do
    for _ in $(seq 50); do gluster_process "$p" || break; sleep 0.1; done
    gluster_process "$p" && kill -9 "$p"
  done
  return 0
}
