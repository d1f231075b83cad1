#!/usr/bin/env bash
# Prints the image's flash and static RAM use against the budget.
#   size_report.sh <image.elf> [flash budget bytes] [RAM budget bytes]
# Flash = every section stored in flash, the initial image of .data included;
# static RAM = .data + .bss. The heap/stack reservation of the link map is
# not use, so it is left out. A figure, not a test: exit status 0 either way.
set -euo pipefail

elf=${1:?usage: size_report.sh <image.elf> [flash budget] [ram budget]}
flash_budget=${2:-10240}
ram_budget=${3:-512}
size_tool=${SIZE:-arm-none-eabi-size}

"$size_tool" -A -x "$elf" | awk '$1 ~ /^\./ && $2 != "0x0" && $3 != "0x0"'

read -r flash data bss < <("$size_tool" -A -d "$elf" | awk '
  $1 == ".data" { data = $2 }
  $1 == ".bss" { bss = $2 }
  $1 ~ /^\.(isr_vector|text|rodata|ARM\.extab|ARM|preinit_array|init_array|fini_array|data)$/ { flash += $2 }
  END { print flash + 0, data + 0, bss + 0 }')

ram=$((data + bss))
verdict() { if (($1 <= $2)); then echo "within budget"; else echo "OVER BUDGET by $(($1 - $2)) bytes"; fi; }
printf 'budget: flash %d / %d bytes (%d%%), %s\n' "$flash" "$flash_budget" $((100 * flash / flash_budget)) \
  "$(verdict "$flash" "$flash_budget")"
printf 'budget: static RAM %d / %d bytes (data %d + bss %d), %s\n' "$ram" "$ram_budget" "$data" "$bss" \
  "$(verdict "$ram" "$ram_budget")"
