#!/usr/bin/env bash
# Checks of the linked image with the toolchain's own tools (no emulator).
#   check_image.sh <check> <image.elf>
# checks: vector-table, layout, dropped-functions, constructors
# Prints what it compared; exits non-zero on the first mismatch.
set -euo pipefail

check=${1:?usage: check_image.sh <check> <image.elf>}
elf=${2:?usage: check_image.sh <check> <image.elf>}
prefix=${TOOL_PREFIX:-arm-none-eabi-}
nm="${prefix}nm"
objcopy="${prefix}objcopy"
objdump="${prefix}objdump"
readelf="${prefix}readelf"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
hex() { printf '0x%08x' "$1"; }

# Section table as "name type address offset size" lines.
sections() { "$readelf" -S -W "$elf" | sed -nE 's/^ *\[ *[0-9]+\] //p'; }

# Address of a defined symbol (empty if absent).
symbol() { "$nm" "$elf" | awk -v name="$1" '$3 == name && $2 != "U" && $2 != "w" { print "0x" $1; exit }'; }
require_symbol() {
  local value
  value=$(symbol "$1")
  [[ -n $value ]] || { echo "FAIL: symbol $1 not in $elf"; exit 1; }
  echo "$value"
}

vector_table() {
  local size
  size=$(sections | awk '$1 == ".isr_vector" { print $5 }')
  local address
  address=$(sections | awk '$1 == ".isr_vector" { print $3 }')
  [[ $address == 08000000 ]] && pass ".isr_vector at 0x08000000" || fail ".isr_vector at 0x$address"
  [[ $((16#$size)) -eq 184 ]] && pass ".isr_vector is 46 words" || fail ".isr_vector is $((16#$size)) bytes, not 184"

  local words=()
  mapfile -t words < <("$objcopy" -O binary -j .isr_vector "$elf" /dev/stdout | od -An -v -t x4 -w4 | tr -d ' ')
  ((${#words[@]} == 46)) || { fail "read ${#words[@]} words from the table"; return; }

  local expected=() word
  for word in $(seq 0 45); do expected[word]=default; done
  for word in 4 5 6 7 8 9 10 12 13 17 24 31; do expected[word]=0; done
  expected[0]=_estack
  expected[1]=Reset_Handler
  expected[2]=NMI_Handler
  expected[3]=HardFault_Handler
  expected[11]=SVC_Handler
  expected[14]=PendSV_Handler
  expected[15]=SysTick_Handler
  expected[39]=I2C1_IRQHandler

  local default_handler estack
  default_handler=$(require_symbol Default_Handler)
  estack=$(require_symbol _estack)
  [[ $((estack)) -eq $((0x20009000)) ]] && pass "_estack = 0x20009000" || fail "_estack = $estack"

  local defaults=0 actual want name
  for word in $(seq 0 45); do
    actual=$((16#${words[word]}))
    name=${expected[word]}
    case $name in
      0) want=0 ;;
      _estack) want=$((estack)) ;;
      default) want=$((default_handler | 1)) ;;
      *) want=$(($(require_symbol "$name") | 1)) ;;
    esac
    if ((actual != want)); then
      fail "word $word is $(hex "$actual"), expected $name = $(hex "$want")"
    elif [[ $name == default ]]; then
      defaults=$((defaults + 1))
    else
      pass "word $word = $(hex "$actual") ($name)"
    fi
    # Handlers are Thumb code: bit 0 set on every entry but the stack and
    # the reserved words.
    if ((word > 0 && actual != 0 && (actual & 1) == 0)); then
      fail "word $word ($(hex "$actual")) lacks the Thumb bit"
    fi
  done
  ((defaults == 26)) && pass "26 device words = Default_Handler $(hex $((default_handler | 1)))" ||
    fail "$defaults device words lead to Default_Handler, expected 26"

  # I2C1 must have a handler of its own, and Default_Handler must loop on
  # itself.
  (($(require_symbol I2C1_IRQHandler) != default_handler)) && pass "I2C1_IRQHandler is not Default_Handler" ||
    fail "I2C1_IRQHandler is the default"
  local first
  first=$("$objdump" -d --start-address=$((default_handler)) --stop-address=$((default_handler + 2)) "$elf" |
    awk -F'\t' '/^ *[0-9a-f]+:/ { print $3, $4 }')
  [[ $first =~ ^b(\.n)?\ +([0-9a-f]+) && $((16#${BASH_REMATCH[2]})) -eq $((default_handler)) ]] &&
    pass "Default_Handler branches to itself ($first)" || fail "Default_Handler starts with '$first'"
}

layout() {
  # Allocated sections in address order, flash then RAM.
  local order
  order=$(sections | awk '$1 ~ /^\./ && $3 != "00000000" { print $3, $1 }' | sort | awk '{ printf "%s ", $2 }')
  order=${order% }
  local pattern='^\.isr_vector \.text \.rodata( \.ARM\.extab)?( \.ARM)?( \.preinit_array)? \.init_array \.fini_array \.data \.bss \._user_heap_stack$'
  [[ $order =~ $pattern ]] && pass "section order: $order" || fail "section order: $order"

  local name value
  for name in _sdata _edata _sbss _ebss; do
    value=$(require_symbol "$name")
    ((value % 4 == 0)) && pass "$name = $value, a multiple of 4" || fail "$name = $value is not 4-aligned"
  done
  local ebss end
  ebss=$(require_symbol _ebss)
  end=$(require_symbol _end)
  ((end == ((ebss + 7) & ~7))) && pass "_end = $end, the first 8-byte boundary at or after _ebss" ||
    fail "_end = $end, _ebss = $ebss"
  (($(require_symbol _sdata) == 0x20000000)) && pass "_sdata at the start of RAM" || fail "_sdata not at 0x20000000"
  (($(require_symbol _sbss) == $(require_symbol _edata))) && pass ".bss follows .data" || fail "_sbss != _edata"

  # The initial image of .data sits in flash right after .fini_array.
  local fini_end data_lma sidata
  fini_end=$(sections | awk '$1 == ".fini_array" { print $3, $5 }' | { read -r a n; echo $((16#$a + 16#$n)); })
  data_lma=$("$objdump" -h "$elf" | awk '$2 == ".data" { print "0x" $5 }')
  sidata=$(require_symbol _sidata)
  ((sidata == data_lma)) && pass "_sidata = LMA of .data = $data_lma" || fail "_sidata $sidata, .data LMA $data_lma"
  ((sidata == fini_end)) && pass "_sidata directly after .fini_array" || fail "_sidata $sidata, .fini_array ends $fini_end"
}

dropped_functions() {
  local symbols
  symbols=$("$nm" -C "$elf")
  grep -qE ' main$' <<<"$symbols" && pass "main is in the image (the symbol list is real)" || fail "no main in the image"
  local name
  for name in scan_keypad scan_buttons send_iterupt printBinary; do
    if grep -qE "[ :]${name}(\(|$)" <<<"$symbols"; then
      fail "$name is in the image"
    else
      pass "$name dropped"
    fi
  done
}

constructors() {
  # Our code registers no constructors: .init_array holds only the compiler
  # runtime's frame_dummy, and no _GLOBAL__sub_I_ routine exists.
  local entries=() entry name
  mapfile -t entries < <("$objcopy" -O binary -j .init_array "$elf" /dev/stdout | od -An -v -t x4 -w4 | tr -d ' ')
  ((${#entries[@]} >= 1)) || fail ".init_array is empty"
  for entry in "${entries[@]}"; do
    name=$("$nm" "$elf" | awk -v a="$(printf '%08x' $((16#$entry & ~1)))" '$1 == a && $2 ~ /[tT]/ { print $3; exit }')
    [[ $name == frame_dummy ]] && pass ".init_array entry 0x$entry = frame_dummy (compiler runtime)" ||
      fail ".init_array entry 0x$entry = ${name:-unknown}"
  done
  if "$nm" "$elf" | grep -q '_GLOBAL__sub_I_'; then
    fail "static initialiser routines: $("$nm" "$elf" | grep '_GLOBAL__sub_I_' | awk '{ print $3 }' | tr '\n' ' ')"
  else
    pass "no _GLOBAL__sub_I_ routines"
  fi
}

case $check in
  vector-table) vector_table ;;
  layout) layout ;;
  dropped-functions) dropped_functions ;;
  constructors) constructors ;;
  *) echo "unknown check $check"; exit 2 ;;
esac

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
