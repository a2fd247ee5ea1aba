#!/usr/bin/env bash
# Times brakmor-repo against plain-tool baselines on synthetic repositories.
#
# Builds the release preset (program and bench-generate), generates the data
# in a temporary directory (removed on exit), times each command and its
# baseline side by side in one hyperfine run (page cache warm: one warm-up
# run each), measures peak memory with /usr/bin/time -v and prints a table.
#
# Sizes come from the environment; BENCH_SCALE=small is a smoke run of about
# a minute, BENCH_SCALE=full (default) the sizes of the targets:
#   BENCH_RUNS            timed runs per command (full 5, small 3)
#   BENCH_DEEP_MIB        data of the deep-scan repository (1024 / 64)
#   BENCH_EXPORT_MIB      the exported backup and container (1024 / 64)
#   BENCH_QUICK_CHUNKS    chunks of the quick-scan repository (200000 / 20000)
#   BENCH_QUICK_BACKUPS   its backups (20)
#   BENCH_ORPHANS         orphans added for prune (20000 / 2000)
#   BENCH_REBUILD         backups of the larger rebuild case (20000 / 2000)
#   BENCH_MEM_CHUNKS      chunks for the quick-scan memory case; 0 skips (0)
#   BENCH_IMPORT_RUNS     timed runs of import, which flushes every chunk (2)
#   BENCH_IMPORT_LARGE_MIB  the larger imported container (4096 / 128); 0 skips
#   BENCH_SCALE_DEEP_MIB  data of the smallest deep-scan growth case (128 / 16)
#   BENCH_SCALE_CHUNKS    chunks of the smallest quick-scan growth case (50000 / 5000)
#   BENCH_PREVIOUS        an earlier build of brakmor-repo: import is also timed
#                         against it (unset: skipped)
#   BENCH_MANIFEST_ENTRIES  entries of the large-manifest memory cases (400000 / 40000); 0 skips
#   BENCH_CATALOG_BACKUPS   backups of the repository imported into (40000 / 4000); 0 skips
#   BENCH_TMP             where the data goes (/tmp)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCALE=${BENCH_SCALE:-full}
case "$SCALE" in
  small) d_runs=3 d_deep=64 d_export=64 d_quick=20000 d_orphans=2000 d_rebuild=2000 d_import_large=128
    d_scale_deep=16 d_scale_chunks=5000 ;;
  full) d_runs=5 d_deep=1024 d_export=1024 d_quick=200000 d_orphans=20000 d_rebuild=20000 d_import_large=4096
    d_scale_deep=128 d_scale_chunks=50000 ;;
  *) echo "BENCH_SCALE must be small or full" >&2; exit 2 ;;
esac
RUNS=${BENCH_RUNS:-$d_runs}
DEEP_MIB=${BENCH_DEEP_MIB:-$d_deep}
EXPORT_MIB=${BENCH_EXPORT_MIB:-$d_export}
QUICK_CHUNKS=${BENCH_QUICK_CHUNKS:-$d_quick}
QUICK_BACKUPS=${BENCH_QUICK_BACKUPS:-20}
ORPHANS=${BENCH_ORPHANS:-$d_orphans}
REBUILD=${BENCH_REBUILD:-$d_rebuild}
MEM_CHUNKS=${BENCH_MEM_CHUNKS:-0}
IMPORT_LARGE_MIB=${BENCH_IMPORT_LARGE_MIB:-$d_import_large}
IMPORT_RUNS=${BENCH_IMPORT_RUNS:-2}
SCALE_DEEP_MIB=${BENCH_SCALE_DEEP_MIB:-$d_scale_deep}
SCALE_CHUNKS=${BENCH_SCALE_CHUNKS:-$d_scale_chunks}
PREVIOUS=${BENCH_PREVIOUS:-}
TMP_BASE=${BENCH_TMP:-/tmp}
CHUNK=65536        # chunk size of the byte-heavy cases
SMALL_CHUNK=512    # chunk size of the file-count cases

# Tools: hyperfine from Debian's packages; GNU time for peak memory.
if ! command -v hyperfine >/dev/null; then
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y hyperfine >/dev/null
fi
[ -x /usr/bin/time ] || { echo "/usr/bin/time (package time) is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed for the table" >&2; exit 1; }

echo "== building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release -j2 >/dev/null)
B="$ROOT/build/release/brakmor-repo"
G="$ROOT/build/release/bench/bench-generate"

df -h "$TMP_BASE"
W=$(mktemp -d "$TMP_BASE/brakmor-bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
cd "$W"

# Chunks per backup so that the distinct data of `backups` backups sharing
# `shared` of their chunks adds up to `mib` MiB.
per_backup() {  # mib|chunks chunk_size backups shared -> chunks per backup
  python3 -c "import sys; n,c,b,s=float(sys.argv[1]),float(sys.argv[2]),float(sys.argv[3]),float(sys.argv[4]); print(max(1,round(n/c/(s+b*(1-s)))))" "$@"
}

echo "== generating data in $W"
"$G" repository --path deep --backups 4 --shared 0.5 --chunk-size $CHUNK \
  --chunks-per-backup "$(per_backup $((DEEP_MIB * 1048576)) $CHUNK 4 0.5)"
"$G" repository --path exp --backups 1 --shared 0 --chunk-size $CHUNK \
  --chunks-per-backup "$(per_backup $((EXPORT_MIB * 1048576)) $CHUNK 1 0)" --seed 2
"$G" container --path exp --backup bench-000000 --out exp.brakmor
"$G" repository --path quick --backups "$QUICK_BACKUPS" --shared 0.5 --chunk-size $SMALL_CHUNK \
  --chunks-per-backup "$(per_backup "$QUICK_CHUNKS" 1 "$QUICK_BACKUPS" 0.5)" --seed 3
"$G" repository --path rebuild-full --backups "$REBUILD" --shared 1 --chunks-per-backup 1 \
  --chunk-size $SMALL_CHUNK --seed 4
"$G" repository --path rebuild-half --backups $((REBUILD / 2)) --shared 1 --chunks-per-backup 1 \
  --chunk-size $SMALL_CHUNK --seed 4

mkdir -p results
# bench name command baseline target [prepare [runs]]
# Each case starts once the files written before it are on disk: write-back
# running in the background would otherwise take CPU and I/O from the timed
# runs, the more so for commands that write themselves.
bench() {
  local name=$1 cmd=$2 base=$3 target=$4 prepare=${5:-true} runs=${6:-$RUNS}
  echo "== $name"
  sync
  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$prepare" \
    --export-json "results/$name.json" -n command "$cmd" -n baseline "$base" >"results/$name.log" 2>&1 ||
    { cat "results/$name.log"; exit 1; }
  echo "$target" >"results/$name.target"
}
# memory name command limit_bytes [prepare]
memory() {
  local name=$1 cmd=$2 limit=$3 prepare=${4:-true}
  bash -c "$prepare"
  sync
  /usr/bin/time -v bash -c "$cmd" 2>"results/$name.time" >/dev/null ||
    { cat "results/$name.time"; exit 1; }
  echo "$limit" >"results/$name.limit"
}

# One openssl process over every chunk file: relative names and a command
# buffer near the system's argument limit keep xargs from splitting the list.
chunk_files() { echo "cd $1/chunks && find . -type f -print0 | xargs -0 -s 2000000 openssl dgst -sha256 >/dev/null"; }
lock_gone='rm -f quick/repository.lock'

# Both cores hash: the target is well below one core's openssl.
bench scan-deep "$B scan --path deep --deep >/dev/null" "$(chunk_files deep)" 0.6
memory scan-deep "$B scan --path deep --deep" 0
# A repair finds what is broken the way a deep scan does; with nothing
# broken it must cost little more. The source is never read then.
bench repair "$B repair --path deep --from exp --apply >/dev/null" "$B scan --path deep --deep >/dev/null" 1.2
memory repair "$B repair --path deep --from exp --apply" 0
bench inspect "$B inspect --in exp.brakmor >/dev/null" "openssl dgst -sha256 exp.brakmor >/dev/null" 1.3
data_section=$(stat -c %s exp.brakmor)
memory inspect "$B inspect --in exp.brakmor" $((data_section + 64 * 1048576))
bench export "$B export --path exp --backup bench-000000 --out out.brakmor >/dev/null" "$(chunk_files exp)" 1.05 \
  'rm -f out.brakmor && sync'
memory export "$B export --path exp --backup bench-000000 --out out.brakmor" $((32 * 1048576 + CHUNK)) \
  'rm -f out.brakmor'
# Export against copying the container it writes and flushing the copy
# (recorded, no target): the container must be durable, which no hashing
# baseline shows. Real bytes: a disk may write zeros faster.
bench export-write "$B export --path exp --backup bench-000000 --out out.brakmor >/dev/null" \
  "dd if=exp.brakmor of=out.brakmor bs=1M conv=fsync status=none" 0 'rm -f out.brakmor && sync'
rm -f out.brakmor
# Import against copying the container's bytes into a repository of fresh
# files (recorded, no target), and against one core's openssl over the
# container: at most twice that. With BENCH_PREVIOUS, against an earlier
# build: no slower than it by more than 5 %. Memory is bounded whatever the
# container's size, for a file (read twice) and for a pipe (spooled).
fresh_import='rm -rf imp && '"$B"' create --path imp >/dev/null && sync'
bench import "$B import --path imp --in exp.brakmor >/dev/null" \
  "cp exp.brakmor imp/staging/copy && sync imp/staging/copy" 0 "$fresh_import" "$IMPORT_RUNS"
bench import-openssl "$B import --path imp --in exp.brakmor >/dev/null" "openssl dgst -sha256 exp.brakmor >/dev/null" 2.0 \
  "$fresh_import" "$IMPORT_RUNS"
if [ -n "$PREVIOUS" ]; then
  bench import-previous "$B import --path imp --in exp.brakmor >/dev/null" \
    "$PREVIOUS import --path imp --in exp.brakmor >/dev/null" 1.05 "$fresh_import" "$IMPORT_RUNS"
fi
grep -o '"id":' exp/manifests/*.json | wc -l >results/import.chunks
memory import "$B import --path imp --in exp.brakmor" $((64 * 1048576)) "$fresh_import"
memory import-pipe "cat exp.brakmor | $B import --path imp --in /dev/stdin" $((64 * 1048576)) "$fresh_import"
rm -rf imp
if [ "$IMPORT_LARGE_MIB" -gt 0 ]; then
  "$G" repository --path large --backups 1 --shared 0 --chunk-size $CHUNK \
    --chunks-per-backup "$(per_backup $((IMPORT_LARGE_MIB * 1048576)) $CHUNK 1 0)" --seed 6
  "$G" container --path large --backup bench-000000 --out large.brakmor
  rm -rf large
  memory import-large "$B import --path imp --in large.brakmor" $((64 * 1048576)) "$fresh_import"
  rm -rf imp large.brakmor
fi
bench scan-quick "$B scan --path quick >/dev/null" "find quick/chunks -type f -printf '%s\n' >/dev/null" 1.2
memory scan-quick "$B scan --path quick" 0
"$G" orphans --path quick --count "$ORPHANS" --chunk-size $SMALL_CHUNK --seed 3
bench prune "$B prune --path quick >/dev/null" "find quick/chunks -type f -printf '%s\n' >/dev/null" 1.2 "$lock_gone"
memory prune "$B prune --path quick" 0 "$lock_gone"
bench rebuild "$B rebuild --path rebuild-full >/dev/null" "$B rebuild --path rebuild-half >/dev/null" 2.3 \
  'rm -f rebuild-full/repository.lock rebuild-half/repository.lock'
memory rebuild "$B rebuild --path rebuild-full" 0
# list reads the catalog and checks it against the manifest names; recorded
# against reading the catalog file, and against an earlier build when given.
bench list "$B list --path rebuild-full >/dev/null" "cat rebuild-full/indexes/catalog.json >/dev/null" 0
if [ -n "$PREVIOUS" ]; then
  bench list-previous "$B list --path rebuild-full >/dev/null" "$PREVIOUS list --path rebuild-full >/dev/null" 1.5
fi
# Growth: each command over 2x and 4x the chunks of the 1x case, timed
# against the 1x case. Linear cost gives ratios of 2 and 4; the targets allow
# a tenth more.
for n in 1 2 4; do
  "$G" repository --path "grow-deep-$n" --backups 2 --shared 0.5 --chunk-size $CHUNK \
    --chunks-per-backup "$(per_backup $((SCALE_DEEP_MIB * n * 1048576)) $CHUNK 2 0.5)" --seed 7
  "$G" repository --path "grow-quick-$n" --backups 4 --shared 0.5 --chunk-size $SMALL_CHUNK \
    --chunks-per-backup "$(per_backup $((SCALE_CHUNKS * n)) 1 4 0.5)" --seed 8
done
for n in 2 4; do
  bench "grow-deep-${n}x" "$B scan --path grow-deep-$n --deep >/dev/null" \
    "$B scan --path grow-deep-1 --deep >/dev/null" "$(python3 -c "print($n * 1.1)")"
  bench "grow-quick-${n}x" "$B scan --path grow-quick-$n >/dev/null" "$B scan --path grow-quick-1 >/dev/null" \
    "$(python3 -c "print($n * 1.1)")"
  bench "grow-prune-${n}x" "$B prune --path grow-quick-$n >/dev/null" "$B prune --path grow-quick-1 >/dev/null" \
    "$(python3 -c "print($n * 1.1)")" 'rm -f grow-quick-*/repository.lock'
done
rm -rf grow-deep-* grow-quick-*
if [ "$MEM_CHUNKS" -gt 0 ]; then
  # Made last: a million new files would keep the disk busy during the timings.
  "$G" repository --path mem --backups 20 --shared 0.5 --chunk-size 64 \
    --chunks-per-backup "$(per_backup "$MEM_CHUNKS" 1 20 0.5)" --seed 5
  memory scan-quick-mem "$B scan --path mem" $((400 * 1048576))
fi

# ---- export-400k ------------------------------------------------------------
# Peak memory of exporting one backup of many small chunks (64 bytes each).
# BENCH_EXPORT_MEM_CHUNKS sets the chunks (full 400000, small 40000; 0 skips).
# Beyond the manifest, export keeps about 60 bytes per distinct chunk (digest,
# size, a slot of the lookup table) and no section's text. The limit is the
# manifest file's size, 200 bytes a chunk, and the 32 MiB that the manifest
# reading target of the same commands allows besides the file's size (the
# program itself, the 4 MiB chunk read-ahead, reading and writing buffers).
[ "$SCALE" = small ] && d_export_mem=40000 || d_export_mem=400000
EXPORT_MEM_CHUNKS=${BENCH_EXPORT_MEM_CHUNKS:-$d_export_mem}
if [ "$EXPORT_MEM_CHUNKS" -gt 0 ]; then
  "$G" repository --path exp-many --backups 1 --shared 0 --chunk-size 64 \
    --chunks-per-backup "$EXPORT_MEM_CHUNKS" --seed 7 >/dev/null
  many_manifest=$(stat -c %s exp-many/manifests/bench-000000.manifest.json)
  memory export-400k "$B export --path exp-many --backup bench-000000 --out exp-many.brakmor" \
    $((many_manifest + 200 * EXPORT_MEM_CHUNKS + 32 * 1048576)) 'rm -f exp-many.brakmor'
  rm -rf exp-many exp-many.brakmor
fi
# ---- end of export-400k -----------------------------------------------------
# ---- Large manifests and large catalogs ---------------------------------------
# Peak memory of the commands that read one manifest of many entries, against
# the manifest file's size; and the time of one import into a repository of
# many backups, whose catalog it rewrites, against the same import into an
# empty repository (the difference is the catalog update).
MANIFEST_ENTRIES=${BENCH_MANIFEST_ENTRIES:-$([ "$SCALE" = small ] && echo 40000 || echo 400000)}
CATALOG_BACKUPS=${BENCH_CATALOG_BACKUPS:-$([ "$SCALE" = small ] && echo 4000 || echo 40000)}
if [ "$MANIFEST_ENTRIES" -gt 0 ]; then
  "$G" repository --path files --backups 1 --shared 0 --chunks-per-backup 4000 --chunk-size $SMALL_CHUNK \
    --entries "$MANIFEST_ENTRIES" --seed 7
  "$G" container --path files --backup bench-000000 --out files.brakmor
  manifest_size=$(stat -c %s files/manifests/bench-000000.manifest.json)
  echo "$manifest_size" >results/manifest.size
  memory manifest-scan "$B scan --path files" $((manifest_size + 32 * 1048576))
  memory manifest-export "$B export --path files --backup bench-000000 --out files-out.brakmor" \
    $((manifest_size + 32 * 1048576)) 'rm -f files-out.brakmor'
  # An import holds one read buffer of 1 MiB per worker besides the manifest.
  memory manifest-import "$B import --path files-imp --in files.brakmor" \
    $((manifest_size + 32 * 1048576 + $(nproc) * 1048576)) \
    "rm -rf files-imp && $B create --path files-imp >/dev/null"
  memory manifest-rebuild "$B rebuild --path files" $((64 * 1048576))
  rm -rf files files-imp files.brakmor files-out.brakmor
fi
if [ "$CATALOG_BACKUPS" -gt 0 ]; then
  "$G" repository --path many --backups "$CATALOG_BACKUPS" --shared 1 --chunks-per-backup 1 \
    --chunk-size $SMALL_CHUNK --seed 8
  "$G" repository --path newcomer --backups 1 --shared 0 --chunks-per-backup 4 --chunk-size $SMALL_CHUNK \
    --seed 9 --first-backup 900000
  "$G" container --path newcomer --backup bench-900000 --out newcomer.brakmor
  rm -rf newcomer
  # Each run takes the new backup out again: its manifest, and its row by a
  # copy of the catalog kept from before.
  cp many/indexes/catalog.json many-catalog.json
  undo='rm -f many/manifests/bench-900000.manifest.json && cp many-catalog.json many/indexes/catalog.json && sync'
  bench import-catalog "$B import --path many --in newcomer.brakmor >/dev/null" \
    "$B import --path few --in newcomer.brakmor >/dev/null" 0 \
    "$undo && rm -rf few && $B create --path few >/dev/null && sync"
  rm -rf many few many-catalog.json newcomer.brakmor
fi
# ---- end of large manifests and large catalogs --------------------------------

echo
python3 - results <<'EOF'
import json, os, re, statistics, sys
d = sys.argv[1]
def peak(name):
    p = os.path.join(d, name + ".time")
    if not os.path.exists(p): return None
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(p).read())
    return int(m.group(1)) * 1024 if m else None
def limit(name):
    p = os.path.join(d, name + ".limit")
    v = int(open(p).read()) if os.path.exists(p) else 0
    return v or None
def mib(b): return "-" if b is None else f"{b / 1048576:.1f} MiB"
rows = [("case", "median", "spread (min-max)", "baseline median", "ratio", "target", "peak RSS", "RSS limit")]
names = ["scan-deep", "repair", "inspect", "export", "export-write", "import", "import-openssl", "import-previous", "import-pipe", "import-large",
         "scan-quick", "prune", "rebuild", "list", "list-previous", "grow-deep-2x", "grow-deep-4x", "grow-quick-2x",
         "grow-quick-4x", "grow-prune-2x", "grow-prune-4x", "scan-quick-mem"]
names += ["manifest-scan", "manifest-export", "manifest-import", "manifest-rebuild", "import-catalog"]
# Cases the list above does not name yet, after it.
names += sorted(f[:-5] for f in os.listdir(d) if f.endswith(".time") and f[:-5] not in names)
for n in names:
    j = os.path.join(d, n + ".json")
    if os.path.exists(j):
        res = {r["command"]: r["times"] for r in json.load(open(j))["results"]}
        c, b = res["command"], res["baseline"]
        mc, mb = statistics.median(c), statistics.median(b)
        target = float(open(os.path.join(d, n + ".target")).read())
        ratio = mc / mb
        verdict = "ok" if ratio <= target else "MISSED"
        goal = f"<= {target} {verdict}" if target > 0 else "-"
        rows.append((n, f"{mc:.3f} s", f"{min(c):.3f}-{max(c):.3f} s", f"{mb:.3f} s (±{max(b)-min(b):.3f})",
                     f"{ratio:.2f}", goal, mib(peak(n)), ""))
    elif peak(n) is not None:
        rows.append((n, "-", "-", "-", "-", "-", mib(peak(n)), ""))
    else:
        continue
    lim, pk = limit(n), peak(n)
    if lim and pk is not None:
        rows[-1] = rows[-1][:7] + (f"{mib(lim)} {'ok' if pk <= lim else 'MISSED'}",)
chunks_file = os.path.join(d, "import.chunks")
for n in ("import", "import-previous"):
    j = os.path.join(d, n + ".json")
    if not os.path.exists(j) or not os.path.exists(chunks_file): continue
    chunks = int(open(chunks_file).read().strip() or 0)
    res = {r["command"]: r["times"] for r in json.load(open(j))["results"]}
    if chunks and n == "import":
        print(f"import: {chunks / statistics.median(res['command']):.0f} chunks/s")
    if chunks and n == "import-previous":
        print(f"import of the earlier build: {chunks / statistics.median(res['baseline']):.0f} chunks/s")
w = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
for i, r in enumerate(rows):
    print("| " + " | ".join(c.ljust(w[k]) for k, c in enumerate(r)) + " |")
    if i == 0: print("|" + "|".join("-" * (x + 2) for x in w) + "|")
EOF
