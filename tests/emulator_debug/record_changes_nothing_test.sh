#!/bin/bash
# halyard-emu --record on 20 s of scenarios/minute.scn: the console, the SPI trace,
# the wires' dump and the instruction count are those of the run without it.
# Usage: record_changes_nothing_test.sh HALYARD_EMU IMAGE SCENARIO. Exit 77: skipped.
set -u
emu=$1 image=$2 scenario=$3
if [[ ! -f "$image" ]]; then echo "SKIPPED: no image at $image"; exit 77; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for run in plain recorded; do
  extra=()
  [[ $run == recorded ]] && extra=(--record --history-spacing 20ms)
  "$emu" "$image" --scenario "$scenario" --time 20s --trace-spi --vcd "$work/$run.vcd" --vcd-to 3s "${extra[@]}" \
    > "$work/$run.out" 2> "$work/$run.err" || { echo "FAIL: the $run run failed"; cat "$work/$run.err"; exit 1; }
  grep -v '^wall time:\|^speed:' "$work/$run.err" > "$work/$run.summary"
done
cmp -s "$work/plain.out" "$work/recorded.out" || { echo "FAIL: the console differs"; diff "$work/plain.out" "$work/recorded.out" | head; exit 1; }
cmp -s "$work/plain.vcd" "$work/recorded.vcd" || { echo "FAIL: the wires' dump differs"; exit 1; }
diff "$work/plain.summary" "$work/recorded.summary" > "$work/diff" || { echo "FAIL: the SPI trace or the summary differs"; head "$work/diff"; exit 1; }
grep -q '^instructions: [1-9]' "$work/recorded.summary" || { echo "FAIL: no instruction count"; exit 1; }
[[ -s "$work/plain.out" ]] || { echo "FAIL: the console is empty"; exit 1; }
echo "PASS: $(grep -c '^spi ' "$work/plain.summary") SPI bytes, $(wc -c < "$work/plain.out") console bytes, $(grep '^instructions:' "$work/plain.summary")"
