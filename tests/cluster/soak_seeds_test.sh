#!/usr/bin/env bash
# A batch of soaks split by seed: 3 shards of seeds 1-6, merged, equal the
# batch in one process (wall times apart).
#   soak_seeds_test.sh BOARD_SOAK HALYARD_MERGE IMAGE WORK_DIR
set -euo pipefail
soak=$1 merge=$2 image=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
for k in 1 2 3; do
  HALYARD_SHARD=$k/3 "$soak" "$image" --time 20s --seeds 1-6 > "$work/shard.$k.txt" 2> "$work/stderr.$k.txt"
  grep -q "shard $k/3 (HALYARD_SHARD): 2 of 6 seeds" "$work/stderr.$k.txt" || { cat "$work/stderr.$k.txt"; exit 1; }
done
"$soak" "$image" --time 20s --seeds 1-6 > "$work/one.txt"
"$merge" table -o "$work/merged.txt" "$work"/shard.*.txt
"$merge" table -o "$work/one_sorted.txt" "$work/one.txt"
strip_wall() { sed -E 's/wall +[0-9.]+ s/wall - s/' "$1"; }
diff <(strip_wall "$work/one_sorted.txt") <(strip_wall "$work/merged.txt")
grep -qx "6 passed, 0 failed" "$work/merged.txt"
echo "soak seeds: 6 seeds in 3 shards merged to the one-process batch"
