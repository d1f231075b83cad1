"""halyard-emu --vcd-from/--vcd-to: a window of the whole dump.

The windowed dump of the default scenario must hold, for every wire, its
value at the window's start (at the window's first time stamp) and then
exactly the changes the whole dump has inside the window, and nothing after
it. Exits 77 (skipped) without the image.

    vcd_window_test.py HALYARD_EMU IMAGE SCENARIO
"""
import os
import subprocess
import sys
import tempfile

EMU, IMAGE, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
FROM_NS, TO_NS = 1_000_000_000, 2_000_000_000

if not os.path.exists(IMAGE):
    print(f"skipped: no image at {IMAGE}")
    sys.exit(77)


def read_dump(path):
    """(initial values by name, [(time, name, value)] after #0 or the first stamp)."""
    names, changes, time, first = {}, [], None, None
    for line in open(path):
        words = line.split()
        if not words:
            continue
        if words[0] == "$var":
            names[words[3]] = words[4]
        elif words[0].startswith("#"):
            time = int(words[0][1:])
            first = time if first is None else first
        elif words[0][0] in "01xz" and time is not None:
            changes.append((time, names[words[0][1:]], words[0][0]))
    initial = {name: value for stamp, name, value in changes if stamp == first}
    return first, initial, [c for c in changes if c[0] != first]


with tempfile.TemporaryDirectory() as scratch:
    whole_path, window_path = os.path.join(scratch, "whole.vcd"), os.path.join(scratch, "window.vcd")
    for path, extra in ((whole_path, []), (window_path, ["--vcd-from", "1s", "--vcd-to", "2s"])):
        run = subprocess.run([EMU, IMAGE, "--scenario", SCENARIO, "--vcd", path, *extra],
                             capture_output=True, timeout=300)
        if run.returncode != 0:
            sys.exit(f"halyard-emu {' '.join(extra)} exited {run.returncode}: {run.stderr.decode()}")
    _, whole_initial, whole = read_dump(whole_path)
    first, initial, window = read_dump(window_path)

if first != FROM_NS:
    sys.exit(f"the window's first time stamp is #{first}, expected #{FROM_NS}")
level = dict(whole_initial)
for stamp, name, value in whole:
    if stamp > FROM_NS:
        break
    level[name] = value
if initial != level:
    sys.exit(f"values at the window's start {initial}\ndiffer from the whole dump's {level}")
inside = [c for c in whole if FROM_NS < c[0] <= TO_NS]
if window != inside:
    sys.exit(f"the window has {len(window)} changes, the whole dump {len(inside)} inside it; "
             f"first difference: {next((a, b) for a, b in zip(window + [None], inside + [None]) if a != b)}")
if not inside:
    sys.exit("no wire changed inside the window: the test shows nothing")
print(f"{len(inside)} changes inside [{FROM_NS}, {TO_NS}] ns, {len(initial)} wires at the window's start")
