#!/bin/bash
# GDB (gdb-multiarch, batch mode) on the real firmware image under
# halyard-emu --gdb, with a card in the reader's field from 100 ms on:
# a breakpoint and `finish` read rc522_checkCard's answer, a watchpoint on
# uwTick stops with its old and new values, stepi moves the PC and steps
# out of SysTick_Handler to the interrupted instruction, and board
# time stands still while the board is halted.
# Usage: gdb_image_test.sh HALYARD_EMU IMAGE GDB. Exit 77: skipped.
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
timeout 60 "$emu" "$image" --scenario "$work/card.scn" --time 30s --gdb 0 --gdb-wait \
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
monitor time
shell sleep 0.3
monitor time
break rc522_checkCard
continue
finish
printf "answer=%u\n", \$r0
delete
watch uwTick
continue
delete
printf "pc-before=0x%x\n", \$pc
stepi
printf "pc-after=0x%x\n", \$pc
delete
break SysTick_Handler
continue
printf "handler-lr=0x%x\n", \$lr
set \$ret = *(unsigned int*)(\$sp + 24)
set \$steps = 0
while \$pc != \$ret && \$steps < 1000
  stepi
  set \$steps = \$steps + 1
end
printf "returned-to=0x%x expected=0x%x\n", \$pc, \$ret
delete
monitor time
shell sleep 0.3
monitor time
kill
GDB
timeout 60 "$gdb" -nx -batch -x "$work/script.gdb" "$image" > "$work/gdb.out" 2>&1
wait "$emu_pid"
emu_pid=

out=$(cat "$work/gdb.out")
grep -q "Breakpoint 1, rc522_checkCard" <<< "$out" || fail "the breakpoint in rc522_checkCard was not reported"
grep -q "^answer=1$" <<< "$out" || fail "rc522_checkCard did not return true with a card in the field"
old=$(sed -n 's/^Old value = \([0-9]*\)$/\1/p' <<< "$out")
new=$(sed -n 's/^New value = \([0-9]*\)$/\1/p' <<< "$out")
[[ -n "$old" && -n "$new" ]] || fail "the watchpoint on uwTick did not report old and new values"
(( new == old + 1 )) || fail "uwTick went from $old to $new"
before=$(sed -n 's/^pc-before=//p' <<< "$out")
after=$(sed -n 's/^pc-after=//p' <<< "$out")
[[ -n "$before" && -n "$after" && "$before" != "$after" ]] || fail "stepi left the pc at $before ($after)"
[[ "$(sed -n 's/^handler-lr=//p' <<< "$out")" == 0xfffffff9 ]] || fail "SysTick_Handler was not entered from the thread"
returned=$(sed -n 's/^returned-to=\(0x[0-9a-f]*\) expected=\(0x[0-9a-f]*\)$/\1 \2/p' <<< "$out")
read -r got want <<< "$returned"
[[ -n "$got" && "$got" == "$want" ]] || fail "stepi did not step out of SysTick_Handler to the stacked pc ($returned)"
grep -q "realtime drift:" "$work/emu.err" || fail "a --gdb run is not kept with wall time"
mapfile -t times < <(sed -n 's/^board time \([0-9.]*\) s$/\1/p' <<< "$out")
(( ${#times[@]} == 4 )) || fail "expected four board times, got ${#times[@]}"
[[ "${times[0]}" == "${times[1]}" ]] || fail "board time moved while halted: ${times[0]} -> ${times[1]}"
[[ "${times[2]}" == "${times[3]}" ]] || fail "board time moved while halted: ${times[2]} -> ${times[3]}"
awk -v a="${times[1]}" -v b="${times[2]}" 'BEGIN { exit !(b > a + 0.4) }' ||
  fail "board time did not advance while running: ${times[1]} -> ${times[2]}"
echo "PASS: ${times[*]}; uwTick $old -> $new; pc $before -> $after"
