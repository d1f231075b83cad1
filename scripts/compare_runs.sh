#!/usr/bin/env bash
# Runs halyard-emu on every scenario with the SPI trace on and compares the
# console, the timed SPI trace and the run's figures (instructions, lowest
# SP, heap break) with a saved set: the check that a change to the emulator
# leaves the real image's behaviour byte- and time-identical.
#   scripts/compare_runs.sh save DIR [halyard-emu options...]
#   scripts/compare_runs.sh check DIR [halyard-emu options...]
set -euo pipefail
cd "$(dirname "$0")/.."
action=$1 dir=$2
shift 2
emu=${HALYARD_EMU:-build/release/bin/halyard-emu}
image=${HALYARD_ELF:-build/target/halyard.elf}
mkdir -p "$dir"
status=0
for scenario in scenarios/*.scn tests/e2e/scenarios/*.scn; do
  [[ -f $scenario ]] || continue
  name=$(basename "$scenario" .scn)
  out=$(mktemp)
  "$emu" "$image" --scenario "$scenario" --trace-spi "$@" >"$out.console" 2>"$out.summary" || true
  # Wall time and speed differ from run to run; everything else must not.
  grep -v -e '^wall time' -e '^speed' "$out.summary" >"$out.stable" || true
  cat "$out.console" "$out.stable" >"$out"
  if [[ $action == save ]]; then
    cp "$out" "$dir/$name.run"
  elif ! cmp -s "$out" "$dir/$name.run"; then
    echo "differs: $name"
    diff "$dir/$name.run" "$out" | head -20
    status=1
  else
    echo "same: $name"
  fi
  rm -f "$out" "$out.console" "$out.summary" "$out.stable"
done
exit $status
