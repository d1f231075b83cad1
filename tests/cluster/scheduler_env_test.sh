#!/usr/bin/env bash
# The same suite in 4 plain processes, each given its shard the way a
# scheduler that does not run here would give it; their outputs, merged, must
# equal the one-process run (wall times apart):
#   kubernetes  an Indexed Job: JOB_COMPLETION_INDEX 0..3, HALYARD_SHARD_COUNT=4
#   bazel       sh_test with shard_count = 4: TEST_TOTAL_SHARDS, TEST_SHARD_INDEX,
#               TEST_SHARD_STATUS_FILE, XML_OUTPUT_FILE, TEST_TMPDIR
#   matrix      a CI matrix: HALYARD_SHARD=K/4
#
#   scheduler_env_test.sh HALYARD_EMU HALYARD_MERGE IMAGE WORK_DIR KIND
set -euo pipefail
emu=$1 merge=$2 image=$3 work=$4 kind=$5
shards=4 scenarios=24
rm -rf "$work" && mkdir -p "$work/shards" "$work/one"
"$(dirname "$0")/tap_suite.sh" "$work/scenarios" "$scenarios"

junits=()
for ((index = 0; index < shards; ++index)); do
  environment=()
  case $kind in
    kubernetes) environment=(JOB_COMPLETION_INDEX=$index HALYARD_SHARD_COUNT=$shards) ;;
    bazel)
      mkdir -p "$work/shards/tmp.$index"
      environment=(TEST_TOTAL_SHARDS=$shards TEST_SHARD_INDEX=$index
                   TEST_SHARD_STATUS_FILE="$work/shards/status.$index" XML_OUTPUT_FILE="$work/shards/test.$index.xml"
                   TEST_TMPDIR="$work/shards/tmp.$index")
      ;;
    matrix) environment=(HALYARD_SHARD=$((index + 1))/$shards) ;;
    *) echo "unknown kind $kind"; exit 2 ;;
  esac
  args=("$image" --suite "$work/scenarios" --jobs 2)
  # Bazel names the JUnit file itself; the others take --junit with the shard in its name.
  [[ $kind == bazel ]] || args+=(--junit "$work/shards/junit.xml")
  status=0
  env "${environment[@]}" "$emu" "${args[@]}" > "$work/shards/table.$index.txt" 2> "$work/shards/stderr.$index.txt" ||
    status=$?
  [[ $status -eq 0 || $status -eq 3 ]] || { echo "shard $index ended with $status:"; cat "$work/shards/stderr.$index.txt"; exit 1; }
  grep -q "shard $((index + 1))/$shards" "$work/shards/stderr.$index.txt" ||
    { echo "shard $index did not say it ran shard $((index + 1))/$shards"; exit 1; }
  if [[ $kind == bazel ]]; then
    junits+=("$work/shards/test.$index.xml")
    [[ -f $work/shards/status.$index ]] || { echo "TEST_SHARD_STATUS_FILE was not touched"; exit 1; }
  else
    junits+=("$work/shards/junit.shard-$((index + 1))-of-$shards.xml")
  fi
done
# Nothing outside the outputs named: no file appeared beside the scenarios.
[[ $(find "$work/scenarios" -type f | wc -l) -eq $scenarios ]] || { echo "a shard wrote into the scenarios' folder"; exit 1; }

status=0
"$emu" "$image" --suite "$work/scenarios" --jobs 2 --junit "$work/one/junit.xml" > "$work/one/table.txt" \
  2> "$work/one/stderr.txt" || status=$?
[[ $status -eq 3 ]] || { echo "the one-process suite ended with $status, not 3"; exit 1; }

"$merge" table -o "$work/merged_table.txt" "$work"/shards/table.*.txt
"$merge" junit -o "$work/merged_junit.xml" "${junits[@]}"
"$merge" table -o "$work/one_table.txt" "$work/one/table.txt"
"$merge" junit -o "$work/one_junit.xml" "$work/one/junit.xml"
strip_wall() { sed -E -e 's/wall +[0-9.]+ s/wall - s/' -e 's/ time="[0-9.]+"/ time="-"/' "$1"; }
diff <(strip_wall "$work/one_table.txt") <(strip_wall "$work/merged_table.txt")
diff <(strip_wall "$work/one_junit.xml") <(strip_wall "$work/merged_junit.xml")
echo "$kind: $scenarios scenarios in $shards shards merged to the one-process run: $(tail -n 1 "$work/merged_table.txt")"
