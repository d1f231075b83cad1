"""halyard-emu --control: a card tapped by hand through the FIFO.

The card's identifier line, as a scenario with the same card prints it, must
show on the console once the line is written into the FIFO, and a line that
does not parse must be reported without ending the run. Exits 77 (skipped)
without the image.
"""
import os
import subprocess
import sys
import tempfile
import time

EMU, IMAGE = sys.argv[1], sys.argv[2]
RUN = ["--time", "2s"]
TIMEOUT = 60
CARD = "card enter blue 04 A3 1B 00"

if not os.path.exists(IMAGE):
    print("skipped: no image")
    sys.exit(77)


def plain(scenario_text, scratch, name):
    path = os.path.join(scratch, name)
    with open(path, "w") as scenario:
        scenario.write(scenario_text)
    run = subprocess.run([EMU, IMAGE, *RUN, "--fast", "--scenario", path], capture_output=True, timeout=TIMEOUT)
    return path, set(run.stdout.decode(errors="replace").splitlines())


with tempfile.TemporaryDirectory() as scratch:
    empty, quiet_lines = plain("# nothing in the field\n", scratch, "empty.scn")
    _, card_lines = plain(f"0ms {CARD}\n", scratch, "card.scn")
    identifier = card_lines - quiet_lines
    if not identifier:
        sys.exit("the card in a scenario printed nothing new")

    fifo = os.path.join(scratch, "control")
    emu = subprocess.Popen([EMU, IMAGE, *RUN, "--scenario", empty, "--control", fifo],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(fifo):
        if emu.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"no control FIFO appeared: {emu.stderr.read().decode()}")
        time.sleep(0.01)
    with open(fifo, "w") as control:
        control.write("card wave blue\n")
        control.write(CARD + "\n")
    try:
        stdout, stderr = emu.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        emu.kill()
        sys.exit("halyard-emu did not end")
    if os.path.exists(fifo):
        sys.exit("the FIFO was left behind")

if emu.returncode != 0:
    sys.exit(f"halyard-emu exited {emu.returncode}: {stderr.decode()}")
seen = set(stdout.decode(errors="replace").splitlines())
if not identifier & seen:
    sys.exit(f"expected one of {identifier} on the console, got {seen}")
if b"control: 'card wave blue'" not in stderr:
    sys.exit(f"the bad line was not reported: {stderr.decode()}")
print(f"tapped by hand: {sorted(identifier & seen)}")
