#!/usr/bin/env bash
# Links two test-only images with extra static data and checks that the one
# leaving room for the heap and stack minimums links while the one that does
# not fails on the reservation section.
#   check_ram_reservation.sh <cmake> <build dir> <fitting target> <overflowing target>
set -uo pipefail

cmake=$1 build_dir=$2 fits=$3 overflows=$4
failures=0

if output=$("$cmake" --build "$build_dir" --target "$fits" 2>&1); then
  echo "ok:   $fits links"
else
  echo "$output" | tail -20
  echo "FAIL: $fits does not link"
  failures=$((failures + 1))
fi

if output=$("$cmake" --build "$build_dir" --target "$overflows" 2>&1); then
  echo "FAIL: $overflows links although its static data leaves no room for heap and stack"
  failures=$((failures + 1))
elif grep -q "section \`._user_heap_stack' will not fit in region \`RAM'" <<<"$output"; then
  echo "ok:   $overflows fails to link: ._user_heap_stack will not fit in RAM"
else
  echo "$output" | tail -20
  echo "FAIL: $overflows failed for another reason"
  failures=$((failures + 1))
fi
exit $((failures > 0))
