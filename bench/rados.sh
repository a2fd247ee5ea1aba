#!/usr/bin/env bash
# Times import, scan, scan --deep and export of one backup in a pool of a
# one-node
# Ceph cluster (tests/rados/cluster.sh, objects in memory) against the same
# on the local disk, side by side, and prints a table of the ratios.
#
#   BENCH_RADOS_MIB   the backup's data (1024)
#   BENCH_RUNS        timed runs per command (3)
#   BENCH_TMP         where the data and the local repository go (/tmp)
#
# The cluster keeps its objects in memory, about 2.4 times what is stored:
# each run of import stores the backup once more, so give the machine about
# 2.5 times the backup per run (the store may grow to 4 GiB plus three
# times the backup per run). Builds the release
# preset; everything it made or started is gone on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
MIB=${BENCH_RADOS_MIB:-1024}
RUNS=${BENCH_RUNS:-3}
TMP_BASE=${BENCH_TMP:-/tmp}
CHUNK=65536
source "$ROOT/tests/rados/cluster.sh"
cluster_prerequisites "$ROOT/tools" || exit $?
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

echo "== building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release -j2 >/dev/null)
B="$ROOT/build/release/brakmor-repo"
G="$ROOT/build/release/bench/bench-generate"

W=$(mktemp -d "$TMP_BASE/brakmor-rados-bench.XXXXXX")
finish() {
  cluster_down
  rm -rf "$W"
}
trap finish EXIT
trap 'exit 1' INT TERM
cd "$W"

chunks=$((MIB * 1024 * 1024 / CHUNK))
echo "== generating a backup of $chunks chunks of $CHUNK bytes"
"$G" repository --path gen --backups 1 --shared 0 --chunk-size $CHUNK --chunks-per-backup $chunks >/dev/null
"$G" container --path gen --backup bench-000000 --out backup.brakmor >/dev/null
rm -rf gen

mkdir cluster
# Room for every run's import: a store near full slows its writes down.
export CLUSTER_MEMSTORE_BYTES=$(((4096 + 3 * RUNS * MIB) * 1024 * 1024))
cluster_up "$W/cluster" bench
P="rados:bench"

# import: each run into a new repository, the import alone timed.
time_import() {  # name path-prefix -> median seconds
  local name=$1 prefix=$2 i times=()
  for i in $(seq 1 "$RUNS"); do
    "$B" create --path "$prefix-$i" >/dev/null
    local start end
    start=$(date +%s.%N)
    "$B" import --path "$prefix-$i" --in backup.brakmor >/dev/null
    end=$(date +%s.%N)
    times+=("$(python3 -c "print($end - $start)")")
  done
  echo "  $name: ${times[*]}"
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p" >"$W/$name.median"
}
echo "== import, $RUNS runs each"
time_import import-local "$W/local"
time_import import-pool "$P/imp"

echo "== scan, scan --deep and export"
hyperfine --runs "$RUNS" --warmup 1 --export-json scans.json \
  -n scan-local "$B scan --path $W/local-1" -n scan-pool "$B scan --path $P/imp-1" \
  -n deep-local "$B scan --deep --path $W/local-1" -n deep-pool "$B scan --deep --path $P/imp-1" \
  -n export-local "$B export --path $W/local-1 --backup bench-000000 --out - >/dev/null" \
  -n export-pool "$B export --path $P/imp-1 --backup bench-000000 --out - >/dev/null" >/dev/null

python3 - "$W" "$MIB" <<'EOF'
import json, sys
w, mib = sys.argv[1], sys.argv[2]
m = {r["command"]: sorted(r["times"])[len(r["times"]) // 2] for r in json.load(open(w + "/scans.json"))["results"]}
for case in ("import-local", "import-pool"):
    m[case] = float(open(f"{w}/{case}.median").read())
print(f"\n{mib} MiB in one backup; medians in seconds\n")
print("| command      | local disk | pool   | pool / local |")
print("|--------------|-----------:|-------:|-------------:|")
for name, local, pool in (("import", "import-local", "import-pool"), ("scan", "scan-local", "scan-pool"),
                          ("scan --deep", "deep-local", "deep-pool"), ("export", "export-local", "export-pool")):
    print(f"| {name:<12} | {m[local]:10.3f} | {m[pool]:6.3f} | {m[pool] / m[local]:12.2f} |")
EOF
