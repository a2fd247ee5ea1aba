#!/usr/bin/env bash
# The repository in a RADOS pool: a throw-away cluster of one monitor and one
# OSD on this machine (see cluster.sh), and the program's commands on
# rados:<pool>/<namespace> paths, each scenario in a namespace of its own.
#
#   tests/rados/run.sh
#
# Installs Ceph when it is missing (tools/setup rados) and builds the program
# and bench-generate of the test preset unless BRAKMOR_REPO and
# BRAKMOR_BENCH_GENERATE name others. Exit status: 0 when every scenario
# passed, 1 when one failed, 77 when Ceph cannot run here (nothing tested).
# Everything it started is stopped on any exit.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/cluster.sh"
source "$root/tests/support/scenario.sh"

cluster_prerequisites "$root/tools" || exit $?

if [ -z "${BRAKMOR_REPO:-}" ] || [ -z "${BRAKMOR_BENCH_GENERATE:-}" ]; then
  (cd "$root" && cmake --preset test >/dev/null && cmake --build --preset test --target brakmor-repo bench-generate) >/dev/null ||
    { echo "building brakmor-repo and bench-generate failed" >&2; exit 1; }
fi
TOOL="${BRAKMOR_REPO:-$root/build/test/brakmor-repo}"
GEN="${BRAKMOR_BENCH_GENERATE:-$root/build/test/bench/bench-generate}"
# The Python binding of librados (python3-rados, with Ceph's tools) reads
# objects back for the checks; the system's Python has it.
PY=/usr/bin/python3

WORK=$(mktemp -d /var/tmp/brakmor-rados.XXXXXX)
finish() {
  local job
  for job in $(jobs -p); do kill -9 "$job" 2>/dev/null; done
  wait 2>/dev/null
  cluster_down
  rm -rf "$WORK"
}
trap finish EXIT
trap 'exit 1' INT TERM

# run OUT_PREFIX args...: the tool with a time limit; stdout, stderr and the
# status go to OUT_PREFIX.{out,err,rc}.
run() {
  local prefix=$1
  shift
  timeout 300 "$TOOL" "$@" >"$prefix.out" 2>"$prefix.err"
  echo $? >"$prefix.rc"
}

# objects.py NAMESPACE MODE: what the pool holds in a repository's namespace.
cat >"$WORK/objects.py" <<'EOF'
import hashlib, sys
import rados
space, mode = sys.argv[1], sys.argv[2]
cluster = rados.Rados(conffile="")
cluster.connect(timeout=20)
io = cluster.open_ioctx(sys.argv[3])
def names(ns):
    io.set_namespace(ns)
    return sorted(o.key for o in io.list_objects())
if mode == "chunks":
    # How many chunk objects there are.
    print(len(names(space + "/chunks")))
elif mode == "verify":
    # Every chunk object holds the whole content its name promises.
    bad = 0
    for name in names(space + "/chunks"):
        data = io.read(name, length=1 << 30)
        if hashlib.sha256(data).hexdigest() != name.rsplit("/", 1)[-1]:
            print("damaged:", name, len(data)); bad += 1
    print("chunks", len(names(space + "/chunks")), "damaged", bad)
    sys.exit(1 if bad else 0)
elif mode == "lock":
    # Whether a lock object is there.
    print("yes" if "repository.lock" in names(space) else "no")
elif mode == "get":
    io.set_namespace(space + "/" + sys.argv[4].split("/", 1)[0])
    sys.stdout.buffer.write(io.read(sys.argv[4], length=1 << 30))
cluster.shutdown()
EOF
objects() { timeout 60 "$PY" "$WORK/objects.py" "$1" "$2" "$CLUSTER_POOL" "${@:3}"; }
chunk_objects() { objects "$1" chunks; }
has_chunks() { [ "$(chunk_objects "$1")" -ge "$2" ]; }
no_lock() { [ "$(objects "$1" lock)" = no ]; }

listed_backups() { "$TOOL" list --path "$1" | awk 'NR > 1 {print $1}' | sort; }

lock_message="brakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben"

echo "== setting up: containers from a generated repository, and the cluster"
F="$WORK/fixtures"
mkdir -p "$F" "$WORK/cluster"
"$GEN" repository --path "$F/small" --backups 8 --shared 0 --chunks-per-backup 40 --chunk-size 4096 >/dev/null &&
  "$GEN" repository --path "$F/large" --backups 3 --shared 0 --chunks-per-backup 300 --chunk-size 4096 \
    --first-backup 100 --seed 2 >/dev/null &&
  "$GEN" repository --path "$F/long" --backups 1 --shared 0 --chunks-per-backup 6000 --chunk-size 2048 \
    --first-backup 200 --seed 3 >/dev/null || { echo "generating the fixtures failed" >&2; exit 1; }
for i in 0 1 2 3 4 5 6 7; do
  "$GEN" container --path "$F/small" --backup "bench-00000$i" --out "$F/small-$i.brakmor" >/dev/null || exit 1
done
for i in 0 1 2; do
  "$GEN" container --path "$F/large" --backup "bench-00010$i" --out "$F/large-$i.brakmor" >/dev/null || exit 1
done
"$GEN" container --path "$F/long" --backup bench-000200 --out "$F/long.brakmor" >/dev/null || exit 1
started=$SECONDS
cluster_up "$WORK/cluster" brakmor || { echo "starting the Ceph cluster failed" >&2; exit 1; }
echo "cluster on 127.0.0.1:$CLUSTER_PORT ready in $((SECONDS - started)) s, pool $CLUSTER_POOL"
P="rados:$CLUSTER_POOL"
O="$WORK/out"
mkdir -p "$O"

# --------------------------------------------------------------------------
scenario "1: every command on a pool as on a local disk"
R="$P/main" L="$WORK/local/main"
mkdir -p "$WORK/local"
steps=(create import-demo import list info scan deep prune rebuild health)
for side in pool local; do
  if [ $side = pool ]; then at=$R; else at=$L; fi
  for step in "${steps[@]}"; do
    case $step in
      create) cmd=(create --path "$at" --name Gemeinsam) ;;
      import-demo) cmd=(import --path "$at" --in "$root/demo/beispiel.brakmor") ;;
      import) cmd=(import --path "$at" --in "$F/large-0.brakmor") ;;
      list) cmd=(list --path "$at") ;;
      info) cmd=(info --path "$at") ;;
      scan) cmd=(scan --path "$at") ;;
      deep) cmd=(scan --deep --path "$at") ;;
      prune) cmd=(prune --apply --path "$at") ;;
      rebuild) cmd=(rebuild --path "$at") ;;
      health) cmd=(health --path "$at") ;;
    esac
    run "$O/1-$side-$step" "${cmd[@]}"
    if [ "$step" = health ] && [ $side = pool ]; then
      # Without a manager the cluster reports no space: a warning, no more.
      [ "$(status_of "$O/1-$side-$step")" = 0 ] || fail "health ($side): status $(status_of "$O/1-$side-$step")"
    else
      expect_success "$O/1-$side-$step" "$step ($side)"
    fi
    # The path, the identity and the times are the repository's own.
    sed -e "s|$at|PATH|g" -e 's/[0-9a-f]\{8\}-[0-9a-f-]\{27\}/ID/g' -e 's/20[0-9][0-9]-[0-9-]*T[0-9:]*Z/TIME/g' \
      "$O/1-$side-$step.out" >"$O/1-$side-$step.text"
  done
done
for step in create import-demo import list info scan deep prune rebuild; do
  expect_same "$step output" "$O/1-local-$step.text" "$O/1-pool-$step.text"
done
grep -E '^  (Zustand|Meldung|Backups):' "$O/1-local-health.out" >"$O/1-local-health.state"
grep -E '^  (Zustand|Meldung|Backups):' "$O/1-pool-health.out" >"$O/1-pool-health.state"
expect_same "health" "$O/1-local-health.state" "$O/1-pool-health.state"
grep -q "Alle 2 Backups sind vollständig; 303 Chunks geprüft" "$O/1-pool-deep.out" ||
  fail "the deep scan did not find both backups intact: $(tail -n 1 "$O/1-pool-deep.out")"
# Stored as on the disk: every manifest object is the local manifest file.
for id in demo-2024-03-07 bench-000100; do
  objects main get "manifests/$id.manifest.json" >"$O/1-$id.manifest"
  cmp -s "$O/1-$id.manifest" "$L/manifests/$id.manifest.json" || fail "the manifest of $id differs from the local one"
done
[ "$(chunk_objects main)" = 303 ] || fail "$(chunk_objects main) chunk objects, not 303"
[ "$(no_lock main && echo gone)" = gone ] || fail "a lock object was left behind"
# Out through a container and into a local repository: exported from there
# again, the container's sections are the same bytes (its header names the
# repository, and its checksums cover the header).
run "$O/1-export" export --path "$R" --backup bench-000100 --out "$WORK/from-pool.brakmor"
expect_success "$O/1-export" "export from the pool"
run "$O/1-create-copy" create --path "$WORK/copy"
run "$O/1-import-copy" import --path "$WORK/copy" --in "$WORK/from-pool.brakmor"
expect_success "$O/1-import-copy" "import of the pool's container into a local repository"
run "$O/1-export-copy" export --path "$WORK/copy" --backup bench-000100 --out "$WORK/from-copy.brakmor"
expect_success "$O/1-export-copy" "export from the local copy"
sections() { "$PY" -c 'import sys; b = open(sys.argv[1], "rb").read(); sys.stdout.buffer.write(b[b.index(b"{\"manifest_version\""):b.rindex(b"FOOT1")])' "$1"; }
sections "$WORK/from-pool.brakmor" >"$O/1-from-pool"
sections "$WORK/from-copy.brakmor" >"$O/1-from-copy"
[ "$(stat -c %s "$O/1-from-pool")" -gt 1000000 ] || fail "the container from the pool holds no chunk data"
cmp -s "$O/1-from-pool" "$O/1-from-copy" || fail "the container exported from the local copy differs from the pool's"
# And into a second namespace of the pool from a pipe, spooled on the local disk.
run "$O/1-create-second" create --path "$P/second"
timeout 300 "$TOOL" import --path "$P/second" --in - <"$WORK/from-pool.brakmor" >"$O/1-pipe.out" 2>"$O/1-pipe.err"
echo $? >"$O/1-pipe.rc"
expect_success "$O/1-pipe" "import from a pipe"
[ "$(chunk_objects second)" = 300 ] || fail "the second namespace holds $(chunk_objects second) chunks, not 300"
[ "$(chunk_objects main)" = 303 ] || fail "the first namespace changed: $(chunk_objects main) chunks"

# --------------------------------------------------------------------------
scenario "2: sixteen writers at once, from two groups of processes"
R="$P/writers"
run "$O/2-create" create --path "$R" --name Gleichzeitig
expect_success "$O/2-create" "create"
pids=()
for i in $(seq 0 15); do
  case $((i % 4)) in
    0 | 1) cmd=(import --path "$R" --in "$F/small-$((i / 2)).brakmor") ;;
    2) cmd=(rebuild --path "$R") ;;
    3) cmd=(prune --path "$R" --apply) ;;
  esac
  printf '%s\n' "${cmd[*]}" >"$O/2-w$i.cmd"
  # Two groups, each started from a shell of its own.
  if ((i % 2)); then (run "$O/2-w$i" "${cmd[@]}") & else (run "$O/2-w$i" "${cmd[@]}") & fi
  pids+=($!)
done
for pid in "${pids[@]}"; do wait_for "$pid" 300; done
succeeded=0 imported=()
for i in $(seq 0 15); do
  rc=$(status_of "$O/2-w$i")
  if [ "$rc" = 0 ] && [ ! -s "$O/2-w$i.err" ]; then
    succeeded=$((succeeded + 1))
    if grep -q '^  Backup:' "$O/2-w$i.out"; then imported+=("$(awk '/^  Backup:/ {print $2}' "$O/2-w$i.out")"); fi
  elif [ "$rc" = 1 ] && tail -n 1 "$O/2-w$i.err" | grep -q "^$lock_message" &&
    ! head -n -1 "$O/2-w$i.err" | grep -qv 'level=WARN'; then
    :
  else
    fail "writer $i ($(cat "$O/2-w$i.cmd")) neither succeeded nor met the lock: status $rc: $(cat "$O/2-w$i.err")"
  fi
done
echo "  $succeeded of 16 writers succeeded, the others met the lock; imported: ${imported[*]:-none}"
((succeeded > 0)) || fail "no writer succeeded"
no_lock writers || fail "a lock object was left behind"
printf '%s\n' "${imported[@]}" | sed '/^$/d' | sort >"$O/2-imported"
listed_backups "$R" >"$O/2-listed"
expect_same "the backups listed and the imports that succeeded" "$O/2-imported" "$O/2-listed"
# Nothing lost: each import that met the lock goes in now, one after the
# other, beside those that got in.
for i in 0 1 2 3 4 5 6 7; do
  run "$O/2-after-$i" import --skip-existing --path "$R" --in "$F/small-$i.brakmor"
  expect_success "$O/2-after-$i" "import $i after the race"
done
[ "$(listed_backups "$R" | xargs)" = "$(printf 'bench-00000%s ' 0 1 2 3 4 5 6 7 | xargs)" ] ||
  fail "listed after the race: $(listed_backups "$R" | xargs)"
run "$O/2-scan" scan --deep --path "$R"
expect_success "$O/2-scan" "scan --deep after the writers"
tail -n 1 "$O/2-scan.out" | grep -q "^Alle 8 Backups sind vollständig; 320 Chunks geprüft" ||
  fail "the deep scan after the writers: $(tail -n 1 "$O/2-scan.out")"

# --------------------------------------------------------------------------
scenario "3: an import killed, then pruned"
R="$P/killed"
run "$O/3-create" create --path "$R" --name Abbruch
run "$O/3-first" import --path "$R" --in "$F/small-1.brakmor"
expect_success "$O/3-first" "import before the kill"
"$TOOL" import --path "$R" --in "$F/long.brakmor" >/dev/null 2>&1 &
victim=$!
wait_until 120 has_chunks killed 1000 || fail "the import stored no chunks"
kill -9 "$victim"
wait "$victim" 2>/dev/null
left=$(chunk_objects killed)
echo "  killed the import at $left chunk objects"
((left < 6040)) || fail "the import had finished before it was killed"
objects killed verify >"$O/3-verify" || fail "a chunk object is damaged: $(cat "$O/3-verify")"
# The killed writer is proven gone (this host, its process ended): prune
# takes its lock over with a warning and removes what it stored.
run "$O/3-prune" prune --apply --path "$R"
[ "$(status_of "$O/3-prune")" = 0 ] || fail "prune after the kill: status $(status_of "$O/3-prune"): $(cat "$O/3-prune.err")"
grep -q "Entfernt" "$O/3-prune.out" || grep -q "entfernt" "$O/3-prune.out" || fail "prune removed nothing: $(cat "$O/3-prune.out")"
[ "$(chunk_objects killed)" = 40 ] || fail "after prune $(chunk_objects killed) chunk objects are left, not the first backup's 40"
[ "$(listed_backups "$R" | xargs)" = bench-000001 ] || fail "listed after the kill: $(listed_backups "$R" | xargs)"
run "$O/3-scan" scan --deep --path "$R"
expect_success "$O/3-scan" "scan --deep after prune"
no_lock killed || fail "a lock object was left behind"
run "$O/3-again" import --path "$R" --in "$F/long.brakmor"
expect_success "$O/3-again" "the same import again"

# --------------------------------------------------------------------------
scenario "4: the OSD stops in the middle of an import"
R="$P/outage"
run "$O/4-create" create --path "$R" --name Ausfall
run "$O/4-first" import --path "$R" --in "$F/small-2.brakmor"
expect_success "$O/4-first" "import before the outage"
CEPH_ARGS="--rados-osd-op-timeout 10" timeout 300 "$TOOL" import --path "$R" --in "$F/long.brakmor" \
  >"$O/4-import.out" 2>"$O/4-import.err" &
importer=$!
wait_until 120 has_chunks outage 1000 || fail "the import stored no chunks"
stopped_at=$SECONDS
cluster_stop_osd || fail "the OSD did not stop"
wait_for "$importer" 120
rc=$waited
echo "  the import ended $((SECONDS - stopped_at)) s after the OSD stopped, status $rc: $(tail -n 1 "$O/4-import.err")"
[ "$rc" = 1 ] || fail "the import did not fail: status $rc"
[ "$(grep -c '^brakmor-repo: ' "$O/4-import.err")" = 1 ] || fail "no one clear error line: $(cat "$O/4-import.err")"
cluster_start_osd || { fail "the OSD did not come back"; exit 1; }
objects outage verify >"$O/4-verify" || fail "a chunk object is damaged: $(cat "$O/4-verify")"
echo "  after the restart: $(cat "$O/4-verify")"
[ "$(listed_backups "$R" | xargs)" = bench-000002 ] || fail "listed after the outage: $(listed_backups "$R" | xargs)"
run "$O/4-again" import --path "$R" --in "$F/long.brakmor"
[ "$(status_of "$O/4-again")" = 0 ] || fail "the import after the outage: $(cat "$O/4-again.err")"
run "$O/4-scan" scan --deep --path "$R"
expect_success "$O/4-scan" "scan --deep after the outage"
tail -n 1 "$O/4-scan.out" | grep -q "^Alle 2 Backups sind vollständig" || fail "the deep scan after the outage: $(tail -n 1 "$O/4-scan.out")"
no_lock outage || fail "a lock object was left behind"

echo
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all scenarios passed"
