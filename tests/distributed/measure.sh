#!/usr/bin/env bash
# Times import, scan and scan --deep of the benchmark's 1 GiB backup (16,384
# chunks of 64 KiB, as bench/run.sh makes it) on the local disk and on a
# GlusterFS volume of three replica bricks (volume.sh), and prints the ratios.
#
#   tests/distributed/measure.sh        MEASURE_MIB (1024) and RUNS (3) change the size and the runs of each scan
#
# Needs root and FUSE, as run.sh does; builds the release preset. Each scan is
# the median of RUNS runs, the import one run into a fresh repository.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/volume.sh"

volume_prerequisites "$root/tools"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target brakmor-repo bench-generate) >/dev/null ||
  { echo "building the release preset failed" >&2; exit 1; }
TOOL="$root/build/release/brakmor-repo"
GEN="$root/build/release/bench/bench-generate"
MIB="${MEASURE_MIB:-1024}"
RUNS="${RUNS:-3}"

WORK=$(mktemp -d /var/tmp/brakmor-measure.XXXXXX)
trap 'volume_down; rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM

"$GEN" repository --path "$WORK/source" --backups 1 --shared 0 --chunk-size 65536 \
  --chunks-per-backup $((MIB * 16)) --seed 2 >/dev/null &&
  "$GEN" container --path "$WORK/source" --backup bench-000000 --out "$WORK/backup.brakmor" >/dev/null ||
  { echo "generating the backup failed" >&2; exit 1; }
volume_up || { echo "setting up the GlusterFS volume failed" >&2; exit 1; }

# seconds COMMAND...: the wall time of one run; the output is discarded and a
# failure ends the measurement.
seconds() {
  local start end
  sync
  start=$(date +%s.%N)
  "$TOOL" "$@" >/dev/null 2>"$WORK/err" || { echo "failed: $* : $(cat "$WORK/err")" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A took
for place in local volume; do
  if [ $place = local ]; then repo="$WORK/local/repo"; else repo="$MOUNT_A/repo"; fi
  mkdir -p "$(dirname "$repo")"
  "$TOOL" create --path "$repo" --name Messung >/dev/null || exit 1
  echo "== $place: import"
  took[$place-import]=$(seconds import --path "$repo" --in "$WORK/backup.brakmor")
  for mode in scan deep; do
    flags=(scan --path "$repo")
    [ $mode = deep ] && flags+=(--deep)
    runs=()
    for _ in $(seq "$RUNS"); do
      echo "== $place: ${flags[*]}"
      runs+=("$(seconds "${flags[@]}")")
    done
    took[$place-$mode]=$(median "${runs[@]}")
  done
done

echo
echo "| command ($MIB MiB, $((MIB * 16)) chunks) | local disk | GlusterFS, 3 replicas | ratio |"
echo "|---|---|---|---|"
for what in import scan deep; do
  case $what in import) name=import ;; scan) name=scan ;; deep) name="scan --deep" ;; esac
  printf '| %s | %.2f s | %.2f s | %.1f |\n' "$name" "${took[local-$what]}" "${took[volume-$what]}" \
    "$(awk -v v="${took[volume-$what]}" -v l="${took[local-$what]}" 'BEGIN {print v / l}')"
done
