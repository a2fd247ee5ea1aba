# shellcheck shell=bash
# What the scenario runners (tests/distributed/run.sh, tests/rados/run.sh)
# share: counting failures by scenario, checking a run's outcome, and
# waiting with a limit. Each runner sets WORK (a scratch folder) and writes
# a run's outputs to PREFIX.out, PREFIX.err and PREFIX.rc.

failures=0
current=""
fail() {
  echo "  FAILED ($current): $*"
  failures=$((failures + 1))
}
scenario() {
  current="$1"
  echo "== $1"
}

status_of() { cat "$1.rc"; }

# expect_success PREFIX WHAT: status 0 and nothing on stderr.
expect_success() {
  [ "$(status_of "$1")" = 0 ] || { fail "$2: status $(status_of "$1"): $(cat "$1.err")"; return 1; }
  [ ! -s "$1.err" ] || { fail "$2: wrote to stderr: $(cat "$1.err")"; return 1; }
}

# expect_same WHAT EXPECTED_FILE ACTUAL_FILE
expect_same() {
  diff -u "$2" "$3" >"$WORK/diff" || { fail "$1 differs:"; sed 's/^/    /' "$WORK/diff" | head -40; }
}

# Waits until the command succeeds, at most $1 seconds of the clock (the
# command itself may take a while); it is asked a last time at the end.
wait_until() {
  local limit=$1 start=$SECONDS
  shift
  while ((SECONDS - start < limit)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# Waits for a background process, at most $2 seconds, and leaves its status
# in waited; one that overruns is killed and counts as a failure.
waited=""
ended() { ! kill -0 "$1" 2>/dev/null; }
wait_for() {
  local pid=$1 limit=$2
  if ! wait_until "$limit" ended "$pid"; then
    kill -9 "$pid" 2>/dev/null
    fail "process $pid still ran after $limit s"
  fi
  wait "$pid"
  waited=$?
}
