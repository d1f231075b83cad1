#!/bin/bash
# GDB (gdb-multiarch, batch mode) running the real image backwards under
# halyard-emu --gdb, with a card in the reader's field from 100 ms on:
# at the line that prints a card, last-writer names the driver's store
# into the identifier buffer; rwatch on that buffer in main goes back to
# main's read; watch uwTick and reverse-continue give the previous tick's
# write with old and new values; reverse-finish leaves rc522_checkCard for
# its call in main; reverse-stepi from SysTick_Handler's first instruction lands on the
# interrupted thread instruction; going back past the start says so; going
# forward again replays to the recorded end and runs on live.
# Usage: gdb_reverse_test.sh HALYARD_EMU IMAGE GDB. Exit 77: skipped.
set -u
emu=$1 image=$2 gdb=$3
if [[ -z "$gdb" || ! -x "$gdb" ]]; then echo "SKIPPED: gdb-multiarch is not installed"; exit 77; fi
if [[ ! -f "$image" ]]; then echo "SKIPPED: no image at $image"; exit 77; fi
work=$(mktemp -d)
emu_pid=
cleanup() { [[ -n "$emu_pid" ]] && kill "$emu_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- gdb"; cat "$work/gdb.out"; echo "--- halyard-emu"; cat "$work/emu.err"; exit 1; }

echo "100ms card enter blue 04 A3 1B 00" > "$work/card.scn"
timeout 120 "$emu" "$image" --scenario "$work/card.scn" --time 30s --gdb 0 --gdb-wait --fast \
  > "$work/emu.out" 2> "$work/emu.err" &
emu_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*GDB server on port \([0-9]*\).*/\1/p' "$work/emu.err")
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || fail "halyard-emu announced no port"

cat > "$work/script.gdb" <<GDB
set pagination off
set confirm off
target remote 127.0.0.1:$port
break main.cpp:74
continue
delete
echo --- last-writer\n
eval "monitor last-writer 0x%x 4", &rfid_id
echo --- rwatch\n
rwatch rfid_id[0]
reverse-continue
info symbol \$pc
delete
echo --- watch\n
watch uwTick
reverse-continue
info symbol \$pc
delete
echo --- reverse-finish\n
break RFID.cpp:276
continue
delete
frame function rc522_checkCard
reverse-finish
info symbol \$pc
echo --- reverse-stepi\n
break *SysTick_Handler
continue
delete
set \$ret = *(unsigned int*)(\$sp + 24)
set \$ipsr = *(unsigned int*)(\$sp + 28) & 0x3f
reverse-stepi
printf "stepped-back-to=0x%x stacked=0x%x ipsr=%u stacked-ipsr=%u\n", \$pc, \$ret, \$xpsr & 0x3f, \$ipsr
echo --- history\n
monitor history
monitor goto 0.05s
monitor time
echo --- begin\n
reverse-continue
monitor time
echo --- forward\n
break main.cpp:74
continue
monitor time
delete
monitor goto-instruction 1000
monitor stats
kill
GDB
timeout 120 "$gdb" -nx -batch -x "$work/script.gdb" "$image" > "$work/gdb.out" 2>&1
wait "$emu_pid"
emu_pid=

out=$(cat "$work/gdb.out")
section() { sed -n "/^--- $1\$/,/^--- /p" <<< "$out"; }
grep -q "rc522_toCard" <<< "$(section last-writer)" || fail "last-writer did not name the driver's store in rc522_toCard"
grep -q "cpu store at 0x" <<< "$(section last-writer)" || fail "last-writer gave no CPU store"
rw=$(section rwatch)
grep -q "Hardware read watchpoint" <<< "$rw" || fail "reverse-continue did not stop at the read watchpoint"
grep -q "^main + " <<< "$rw" || fail "the read of rfid_id[0] before the card line was not in main"
w=$(section watch)
old=$(sed -n 's/^Old value = \([0-9]*\)$/\1/p' <<< "$w")
new=$(sed -n 's/^New value = \([0-9]*\)$/\1/p' <<< "$w")
[[ -n "$old" && -n "$new" ]] || fail "reverse-continue to the watchpoint on uwTick gave no old and new values"
(( new == old - 1 )) || fail "going back, uwTick went from $old to $new"
grep -q "^SysTick_Handler + " <<< "$w" || fail "the store to uwTick was not in SysTick_Handler (HAL_IncTick inlined)"
rf=$(section reverse-finish)
grep -q "main () at .*main.cpp:73" <<< "$rf" || fail "reverse-finish did not run back out of rc522_checkCard to its call in main"
back=$(sed -n 's/^stepped-back-to=\(0x[0-9a-f]*\) stacked=\(0x[0-9a-f]*\) ipsr=\([0-9]*\) stacked-ipsr=\([0-9]*\)$/\1 \2 \3 \4/p' <<< "$out")
read -r pc ret ipsr stacked_ipsr <<< "$back"
[[ -n "$pc" && "$pc" == "$ret" && "$ipsr" == "$stacked_ipsr" ]] ||
  fail "reverse-stepi from SysTick_Handler did not land on the interrupted instruction ($back)"
grep -q "^recorded from 0.000000 s, instruction 0" <<< "$(section history)" || fail "monitor history did not start at reset"
grep -q "checkpoints, .* MiB of 256 MiB" <<< "$(section history)" || fail "monitor history gave no memory cost"
grep -q "^board time 0.05" <<< "$(section history)" || fail "monitor goto 0.05s did not move the board there"
grep -q "No more reverse-execution history" <<< "$(section begin)" || fail "going back past the start was not reported"
grep -q "^board time 0.000000 s" <<< "$(section begin)" || fail "the start of the history is not at reset"
grep -q "Breakpoint .*main.cpp:74" <<< "$(section forward)" || fail "going forward again did not stop at the card line"
grep -q "^instructions 1000$" <<< "$out" || fail "monitor goto-instruction 1000 did not land on instruction 1000"
echo "PASS: uwTick $old -> $new going back; reverse-stepi to $pc"
