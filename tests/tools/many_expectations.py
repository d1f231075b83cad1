"""A scenario of 80,000 expect lines: every window is judged, and right.

Runs a tool on a generated scenario whose quiet windows tile the time
between the greeting and the card, a card line met, and one miss at the
end, then checks the exit status, the miss's file line and the JUnit file's
verdict on every expectation. How long the checks take grows with the
expectations and the board time, not with their product: the figures are
in the report of the change, not a condition here.
  many_expectations.py <scratch folder> <tool> [args before --scenario...]
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

scratch, command = sys.argv[1], sys.argv[2:]
if any(arg.endswith(".elf") and not os.path.exists(arg) for arg in command):
    print("skipped: no image")
    sys.exit(77)
QUIET = 80_000 - 3
os.makedirs(scratch, exist_ok=True)
tool = os.path.basename(command[0])
scenario = os.path.join(scratch, f"{tool}-many.scn")
junit = os.path.join(scratch, f"{tool}-many.xml")
lines = ['0s expect line "Hello, world!" within 20ms']
# 10 us windows side by side from 20 ms to 820 ms: the console is quiet there.
lines += [f"{20_000 + 10 * i}us expect no line for 10us" for i in range(QUIET)]
lines += ["1200ms card enter blue 04 A3 1B 00",
          '1200ms expect line "0x4 0xa3 0x1b 0x0" within 600ms',
          "1900ms expect no line for 600ms",  # the card's next line comes in it
          "3s end"]
with open(scenario, "w") as out:
    out.write("\n".join(lines) + "\n")
missed_line = len(lines) - 1

run = subprocess.run(command + ["--scenario", scenario, "--junit", junit], capture_output=True, timeout=600)
errors = run.stderr.decode(errors="replace")
if run.returncode != 3:
    sys.exit(f"exit status {run.returncode}, expected 3 (one miss):\n{errors[-3000:]}")
if f"{scenario}:{missed_line}: expectation missed at 2." not in errors:
    sys.exit(f"the miss at line {missed_line} is not reported:\n{errors[-3000:]}")
cases = ElementTree.parse(junit).getroot().findall("testsuite/testcase")
failed = [case.get("name") for case in cases if case.find("failure") is not None]
skipped = [case.get("name") for case in cases if case.find("skipped") is not None]
if len(cases) != QUIET + 4:
    sys.exit(f"{len(cases)} testcases, expected one per expectation and the run: {QUIET + 4}")
if not failed or not failed[0].startswith(f"line {missed_line}: 1900ms expect no line") or skipped:
    sys.exit(f"expected the one miss at line {missed_line} and nothing unjudged: failed {failed[:5]}, "
             f"skipped {skipped[:5]}")
print(f"{len(cases) - 1} expectations judged, {len(failed)} failed ({', '.join(failed)})")
