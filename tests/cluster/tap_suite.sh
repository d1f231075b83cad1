#!/usr/bin/env bash
# tap_suite.sh FOLDER COUNT: COUNT short scenarios for the sharding tests,
# each tapping a card of its own at its own time; every seventh expects a line
# that never comes, so that failures travel through the shards too
# ((COUNT + 3) / 7 of them fail).
set -euo pipefail
folder=$1 count=$2
mkdir -p "$folder"
for ((i = 0; i < count; ++i)); do
  uid=($((0x08 + i % 7)) $((i % 256)) $(((i * 37) % 256)) $(((i * 101) % 256)))
  {
    at=$((100 + (i * 13) % 500))
    printf '%dms card enter c%d %02X %02X %02X %02X\n' "$at" "$i" "${uid[@]}"
    if ((i % 7 == 3)); then
      printf '%dms expect line "never" within 800ms\n' "$at"
    else
      printf '%dms expect line "0x%x 0x%x 0x%x 0x%x" within 1100ms\n' "$at" "${uid[@]}"
    fi
    printf '%dms end\n' $((at + 1200))
  } > "$(printf '%s/tap_%03d.scn' "$folder" "$i")"
done

