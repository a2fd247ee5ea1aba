#!/usr/bin/env bash
# The repository on a replicated distributed file system, written from two
# hosts: a GlusterFS volume of three replica bricks mounted twice through FUSE
# (see volume.sh). Each scenario uses its own repository on the volume and
# checks the commands' outputs and the files they leave.
#
#   tests/distributed/run.sh
#
# Installs GlusterFS when it is missing (tools/setup distributed) and builds
# the program and bench-generate of the test preset unless BRAKMOR_REPO and
# BRAKMOR_BENCH_GENERATE name others. Exit status: 0 when every scenario
# passed, 1 when one failed, 77 when FUSE is not usable here (nothing tested).
# Everything it set up is torn down on any exit.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/volume.sh"
source "$root/tests/support/scenario.sh"

volume_prerequisites "$root/tools"

if [ -z "${BRAKMOR_REPO:-}" ] || [ -z "${BRAKMOR_BENCH_GENERATE:-}" ]; then
  (cd "$root" && cmake --preset test >/dev/null && cmake --build --preset test --target brakmor-repo bench-generate) >/dev/null ||
    { echo "building brakmor-repo and bench-generate failed" >&2; exit 1; }
fi
TOOL="${BRAKMOR_REPO:-$root/build/test/brakmor-repo}"
GEN="${BRAKMOR_BENCH_GENERATE:-$root/build/test/bench/bench-generate}"

WORK=$(mktemp -d /var/tmp/brakmor-distributed.XXXXXX)
finish() {
  # Writers still running in the background go first: they hold the mounts.
  local job
  for job in $(jobs -p); do kill -9 "$job" 2>/dev/null; done
  wait 2>/dev/null
  volume_down
  rm -rf "$WORK"
}
trap finish EXIT
trap 'exit 1' INT TERM

# run OUT_PREFIX args...: the tool with a time limit; stdout, stderr and the
# status go to OUT_PREFIX.{out,err,rc}. With TRACE_FLUSHES set, its flushes
# (fsync, fdatasync, syncfs) are traced into that file.
run() {
  local prefix=$1 trace=()
  shift
  # LeakSanitizer cannot run under ptrace; the untraced runs still look for leaks.
  [ -n "${TRACE_FLUSHES:-}" ] && trace=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    strace -f -qq -e "trace=fsync,fdatasync,syncfs" -o "$TRACE_FLUSHES")
  timeout 300 "${trace[@]}" "$TOOL" "$@" >"$prefix.out" 2>"$prefix.err"
  echo $? >"$prefix.rc"
}

# Chunk files, those still under a temporary name included.
chunk_files() { find "$1/chunks" -type f 2>/dev/null | wc -l; }
has_chunks() { [ "$(chunk_files "$1")" -ge "$2" ]; }

# The backups a repository lists, one per line.
listed_backups() { "$TOOL" list --path "$1" | awk 'NR > 1 {print $1}' | sort; }

# The last line of a deep scan of a repository whose backups are all intact.
intact_line() { echo "Alle $1 Backups sind vollständig; $2 Chunks geprüft."; }

# Content of every file under a folder of each brick, for comparing replicas.
brick_digest() { (cd "$1/$2" && find . -path ./.glusterfs -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum); }

lock_message="brakmor-repo: das repository wird bereits von einem anderen vorgang beschrieben"

echo "== setting up: containers from a generated repository, and the volume"
F="$WORK/fixtures"
mkdir -p "$F"
# Eight small backups for the concurrent writers, and three large ones whose
# import lasts seconds on the volume, long enough to interrupt.
"$GEN" repository --path "$F/small" --backups 8 --shared 0 --chunks-per-backup 80 --chunk-size 4096 >/dev/null &&
  "$GEN" repository --path "$F/large" --backups 3 --shared 0 --chunks-per-backup 300 --chunk-size 16384 \
    --first-backup 100 --seed 2 >/dev/null || { echo "generating the fixtures failed" >&2; exit 1; }
for i in 0 1 2 3 4 5 6 7; do
  "$GEN" container --path "$F/small" --backup "bench-00000$i" --out "$F/small-$i.brakmor" >/dev/null || exit 1
done
for i in 0 1 2; do
  "$GEN" container --path "$F/large" --backup "bench-00010$i" --out "$F/large-$i.brakmor" >/dev/null || exit 1
done
volume_up || { echo "setting up the GlusterFS volume failed" >&2; exit 1; }
echo "volume $VOLUME: bricks ${BRICKS[*]}; mounted at $MOUNT_A and $MOUNT_B"
O="$WORK/out"
mkdir -p "$O"

# --------------------------------------------------------------------------
scenario "1: created through one mount, filled through the other, read back as on a local disk"
A="$MOUNT_A/repo1" B="$MOUNT_B/repo1" L="$WORK/local/repo1"
mkdir -p "$WORK/local"
for side in vol local; do
  if [ $side = vol ]; then at_create=$A at_import=$B at_read=$A; else at_create=$L at_import=$L at_read=$L; fi
  run "$O/1-$side-create" create --path "$at_create" --name Geteilt
  expect_success "$O/1-$side-create" "create ($side)"
  run "$O/1-$side-import-demo" import --path "$at_import" --in "$root/demo/beispiel.brakmor"
  expect_success "$O/1-$side-import-demo" "import of the demonstration ($side)"
  if [ $side = vol ]; then
    # A volume flush (syncfs) stops at the FUSE client: each chunk and its
    # folder must be flushed on its own.
    TRACE_FLUSHES="$O/1-flushes" run "$O/1-$side-import" import --path "$at_import" --in "$F/large-0.brakmor"
    flushed_files=$(grep -cE '(^|[[:space:]])fsync\(' "$O/1-flushes")
    grep -qE '(^|[[:space:]])syncfs\(' "$O/1-flushes" && fail "the import flushed the volume through the FUSE client"
    ((flushed_files >= 600)) || fail "the import flushed $flushed_files files and folders, not each of 300 chunks and its folder"
    echo "  the import through the volume flushed $flushed_files files and folders one by one"
  else
    run "$O/1-$side-import" import --path "$at_import" --in "$F/large-0.brakmor"
  fi
  expect_success "$O/1-$side-import" "import of 300 chunks ($side)"
  run "$O/1-$side-list" list --path "$at_read"
  expect_success "$O/1-$side-list" "list ($side)"
  run "$O/1-$side-scan" scan --deep --path "$at_read"
  expect_success "$O/1-$side-scan" "scan --deep ($side)"
  run "$O/1-$side-health" health --path "$at_read"
  expect_success "$O/1-$side-health" "health ($side)"
  # Capacity and response time are the volume's own.
  grep -E '^  (Zustand|Meldung|Backups):' "$O/1-$side-health.out" >"$O/1-$side-health.state"
done
for what in import-demo import list scan; do
  expect_same "$what output" "$O/1-local-$what.out" "$O/1-vol-$what.out"
done
expect_same "health" "$O/1-local-health.state" "$O/1-vol-health.state"
grep -q "Alle 2 Backups sind vollständig" "$O/1-vol-scan.out" || fail "the deep scan did not find both backups intact"
for folder in manifests chunks; do
  diff -r "$L/$folder" "$A/$folder" >"$WORK/diff" || { fail "$folder differ from the local repository"; head "$WORK/diff"; }
done
# The catalogs differ in the repository's identity and their time only.
id_of() { sed -n 's/.*"repository_id": "\(.*\)".*/\1/p' "$1/format/repository.json"; }
sed -e "s/$(id_of "$L")/ID/" -e 's/"generated_at": ".*"/"generated_at": T/' "$L/indexes/catalog.json" >"$O/1-local-catalog"
sed -e "s/$(id_of "$A")/ID/" -e 's/"generated_at": ".*"/"generated_at": T/' "$B/indexes/catalog.json" >"$O/1-vol-catalog"
expect_same "catalog" "$O/1-local-catalog" "$O/1-vol-catalog"
[ ! -e "$A/repository.lock" ] || fail "a lock was left behind"

# --------------------------------------------------------------------------
scenario "2: sixteen writers at once, half through each mount"
A="$MOUNT_A/repo2" B="$MOUNT_B/repo2"
run "$O/2-create" create --path "$A" --name Gleichzeitig
expect_success "$O/2-create" "create"
pids=()
for i in $(seq 0 15); do
  if ((i % 2)); then at=$B; else at=$A; fi
  case $((i % 4)) in
    0 | 1) cmd=(import --path "$at" --in "$F/small-$((i / 2)).brakmor") ;;
    2) cmd=(rebuild --path "$at") ;;
    3) cmd=(prune --path "$at" --apply) ;;
  esac
  printf '%s\n' "${cmd[*]}" >"$O/2-w$i.cmd"
  (run "$O/2-w$i" "${cmd[@]}") &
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
# A mount's kernel keeps a looked-up name for its entry timeout (1 s), so
# the removed lock may still show through the other mount for that long.
no_lock() { [ ! -e "$A/repository.lock" ] && [ ! -e "$B/repository.lock" ]; }
wait_until 5 no_lock || fail "a lock was left behind"
printf '%s\n' "${imported[@]}" | sed '/^$/d' | sort >"$O/2-imported"
listed_backups "$A" >"$O/2-listed"
expect_same "the backups listed and the imports that succeeded" "$O/2-imported" "$O/2-listed"
# A valid catalog is the one rebuild makes from the manifests.
cp "$A/indexes/catalog.json" "$O/2-catalog-before"
run "$O/2-rebuild" rebuild --path "$B"
expect_success "$O/2-rebuild" "rebuild after the writers"
expect_same "the catalog against the one rebuilt from the manifests" "$O/2-catalog-before" "$A/indexes/catalog.json"
run "$O/2-scan" scan --deep --path "$B"
expect_success "$O/2-scan" "scan --deep after the writers"
tail -n 1 "$O/2-scan.out" | grep -q "^Alle ${#imported[@]} Backups sind vollständig" ||
  fail "the deep scan after the writers: $(tail -n 1 "$O/2-scan.out")"

# --------------------------------------------------------------------------
scenario "3: a brick dies in the middle of an import"
A="$MOUNT_A/repo3" B="$MOUNT_B/repo3"
run "$O/3-create" create --path "$A" --name Ausfall
expect_success "$O/3-create" "create"
run "$O/3-first" import --path "$A" --in "$F/small-0.brakmor"
expect_success "$O/3-first" "import before the failure"
"$TOOL" import --path "$A" --in "$F/large-1.brakmor" >"$O/3-import.out" 2>"$O/3-import.err" &
importer=$!
wait_until 120 has_chunks "$A" 100 || fail "the import placed no chunks"
victim=${BRICK_PIDS[1]}
kill -9 "$victim" || fail "brick 2 (pid $victim) was not running"
echo "  killed brick 2 (pid $victim) at $(chunk_files "$A") chunk files"
wait_for "$importer" 300
rc=$waited
if [ "$rc" = 0 ]; then
  expect=(bench-000000 bench-000101)
  [ ! -s "$O/3-import.err" ] || fail "the import succeeded but wrote to stderr: $(cat "$O/3-import.err")"
  echo "  the import completed on the two remaining bricks"
else
  expect=(bench-000000)
  [ "$(wc -l <"$O/3-import.err")" = 1 ] && grep -q '^brakmor-repo: ' "$O/3-import.err" ||
    fail "the import failed (status $rc) without one clear error line: $(cat "$O/3-import.err")"
  echo "  the import failed: $(cat "$O/3-import.err")"
fi
gluster_cli volume start "$VOLUME" force >/dev/null || fail "the brick did not restart"
gluster_cli volume heal "$VOLUME" >/dev/null 2>&1
# A heal asked for while the restarted brick was still coming up can miss
# entries, which the daemon's own index crawl then leaves for minutes (seen
# for a chunk folder made while the brick was down): while entries remain,
# the heal is asked again every few seconds, every other time as a full
# crawl, and the folders are looked up through a mount, which heals an entry
# from the client, as an administrator would.
heal_polls=0
healed() {
  heal_polls=$((heal_polls + 1))
  if ((heal_polls % 20 == 0)); then
    if ((heal_polls % 40 == 0)); then
      gluster_cli volume heal "$VOLUME" full >/dev/null 2>&1
    else
      gluster_cli volume heal "$VOLUME" >/dev/null 2>&1
    fi
    find "$B" -type d -exec stat -c %i {} + >/dev/null 2>&1
  fi
  gluster_cli volume heal "$VOLUME" info 2>/dev/null >"$WORK/heal" &&
    [ "$(grep -c '^Number of entries: 0$' "$WORK/heal")" = 3 ]
}
wait_until 180 healed || { fail "the volume did not heal within 180 s"; sed 's/^/    /' "$WORK/heal" | head -20; }
for brick in 1 2; do
  [ "$(brick_digest "${BRICKS[0]}" repo3)" = "$(brick_digest "${BRICKS[$brick]}" repo3)" ] ||
    fail "brick $((brick + 1)) holds other files than brick 1 after the heal"
done
[ "$(listed_backups "$B" | xargs)" = "${expect[*]}" ] || fail "listed after the heal: $(listed_backups "$B" | xargs)"
run "$O/3-scan" scan --deep --path "$B"
expect_success "$O/3-scan" "scan --deep after the heal"
tail -n 1 "$O/3-scan.out" | grep -q "^Alle ${#expect[@]} Backups sind vollständig" || fail "the deep scan after the heal: $(tail -n 1 "$O/3-scan.out")"
[ ! -e "$B/repository.lock" ] || fail "a lock was left behind"

# --------------------------------------------------------------------------
scenario "4: break-lock through one mount while a writer through the other holds the lock"
A="$MOUNT_A/repo4" B="$MOUNT_B/repo4"
run "$O/4-create" create --path "$A" --name Sperre
expect_success "$O/4-create" "create"
"$TOOL" import --path "$A" --in "$F/large-2.brakmor" >"$O/4-import.out" 2>"$O/4-import.err" &
writer=$!
wait_until 60 test -s "$B/repository.lock" || fail "the writer's lock never showed through the other mount"
BRAKMOR_REPO_CONFIRM_BREAK_LOCK=ja run "$O/4-break" break-lock --path "$B"
still_running=no
kill -0 "$writer" 2>/dev/null && still_running=yes
lock_after_break=no
[ -e "$B/repository.lock" ] && lock_after_break=yes
[ "$(status_of "$O/4-break")" = 1 ] || fail "break-lock: status $(status_of "$O/4-break")"
grep -q "^Die Sperre wurde gesetzt von: Prozess $writer auf $(hostname), seit " "$O/4-break.out" ||
  fail "break-lock did not name the holder: $(cat "$O/4-break.out")"
echo "brakmor-repo: die sperre gehört dem prozess $writer auf diesem rechner, der noch läuft; beenden Sie diesen vorgang zuerst (er gibt die sperre dabei selbst frei)" >"$O/4-break.expected"
expect_same "break-lock's refusal" "$O/4-break.expected" "$O/4-break.err"
[ $still_running = no ] || [ $lock_after_break = yes ] || fail "the lock of a running writer was removed"
wait_for "$writer" 300
rc=$waited
[ "$rc" = 0 ] && [ ! -s "$O/4-import.err" ] || fail "the writer: status $rc: $(cat "$O/4-import.err")"
[ ! -e "$B/repository.lock" ] || fail "the writer's lock was left behind"
[ "$(listed_backups "$B" | xargs)" = "bench-000102" ] || fail "listed after the writer: $(listed_backups "$B" | xargs)"

# --------------------------------------------------------------------------
scenario "5: an import killed through one mount, cleaned up through the other"
A="$MOUNT_A/repo5" B="$MOUNT_B/repo5"
run "$O/5-create" create --path "$A" --name Abbruch
expect_success "$O/5-create" "create"
run "$O/5-first" import --path "$A" --in "$F/small-1.brakmor"
expect_success "$O/5-first" "import before the interruption"
"$TOOL" import --path "$A" --in "$F/large-1.brakmor" >/dev/null 2>&1 &
victim=$!
wait_until 120 has_chunks "$A" 150 || fail "the import placed no chunks"
kill -9 "$victim"
wait "$victim" 2>/dev/null
echo "  killed the import at $(chunk_files "$A") chunk files"
# Same host, same boot, same pid namespace, and no process of that number
# and start time: the killed writer is proven gone, so prune through the other
# mount takes its lock over (with a warning naming it) instead of waiting for
# break-lock, and removes what it stored.
run "$O/5-prune" prune --path "$B" --apply
[ "$(status_of "$O/5-prune")" = 0 ] &&
  grep -q "^time=.* level=WARN msg=\"die sperre eines beendeten vorgangs wird übernommen\" .* process_id=$victim " \
    "$O/5-prune.err" && [ "$(grep -vc 'level=WARN' "$O/5-prune.err")" = 0 ] ||
  fail "prune after the interruption: status $(status_of "$O/5-prune"): $(cat "$O/5-prune.err")"
# A batch names its chunks only once all of them are written, so what the
# killed import left may be placed chunks, unnamed ones, or both.
chunks=$(sed -n 's/^Entfernte Chunks: \([0-9]*\) .*/\1/p' "$O/5-prune.out")
unnamed=$(sed -n 's/^Entfernte Reste abgebrochener Schreibvorgänge: \([0-9]*\) .*/\1/p' "$O/5-prune.out")
[ $((${chunks:-0} + ${unnamed:-0})) -gt 0 ] || fail "prune removed nothing of the killed import: $(cat "$O/5-prune.out")"
[ -z "$(find "$A" -maxdepth 1 -name 'repository.lock*')" ] || fail "a lock is left: $(ls -a "$A")"
echo "  prune removed ${chunks:-0} chunks and ${unnamed:-0} unnamed chunk files"
leftovers=$(find "$A" -name '.tmp-*' | wc -l)
[ "$leftovers" = 0 ] || fail "$leftovers temporary files remain"
[ -z "$(ls -A "$A/staging")" ] || fail "staging is not empty: $(ls -A "$A/staging")"
[ "$(listed_backups "$A" | xargs)" = "bench-000001" ] || fail "listed after the clean-up: $(listed_backups "$A" | xargs)"
run "$O/5-scan" scan --deep --path "$B"
expect_success "$O/5-scan" "scan --deep after the clean-up"
tail -n 1 "$O/5-scan.out" | grep -qx "$(intact_line 1 80)" || fail "the deep scan: $(tail -n 1 "$O/5-scan.out")"
grep -qx 'Verwaiste Chunks:    0' "$O/5-scan.out" || fail "orphans remain: $(grep Verwaiste "$O/5-scan.out")"

# --------------------------------------------------------------------------
scenario "6: a hardened repository on a file system without file attributes"
A="$MOUNT_A/repo6" B="$MOUNT_B/repo6"
run "$O/6-create" create --path "$A" --name Gehaertet --hardened
expect_success "$O/6-create" "create --hardened"
# FUSE passes no immutable attribute on: the import stores every chunk and
# says once, with the reason, that nothing it stored is protected.
run "$O/6-import" import --path "$B" --in "$F/small-3.brakmor"
warning='level=WARN msg="der schutz vor dem löschen konnte nicht gesetzt werden: das dateisystem unterstützt das immutable-attribut nicht ('
[ "$(status_of "$O/6-import")" = 0 ] && [ "$(wc -l <"$O/6-import.err")" = 1 ] &&
  grep -qF "$warning" "$O/6-import.err" ||
  fail "the import into a hardened repository: status $(status_of "$O/6-import"): $(cat "$O/6-import.err")"
[ "$(chunk_files "$A")" = 80 ] || fail "the import stored $(chunk_files "$A") chunks, not 80"
# With nothing protected, nothing needs releasing: prune through the other
# mount removes the chunks of a backup taken away by hand.
rm "$A/manifests/bench-000003.manifest.json" || fail "the manifest could not be removed by hand"
run "$O/6-rebuild" rebuild --path "$B"
expect_success "$O/6-rebuild" "rebuild"
run "$O/6-prune" prune --path "$B" --apply
expect_success "$O/6-prune" "prune --apply"
grep -q '^Entfernte Chunks: 80 ' "$O/6-prune.out" || fail "prune: $(cat "$O/6-prune.out")"
[ "$(chunk_files "$A")" = 0 ] || fail "$(chunk_files "$A") chunks remain after prune"

echo
if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all scenarios passed"
