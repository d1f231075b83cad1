"""halyard-emu --control: cards tapped and taken away by hand through the FIFO.

One world across the lines: a card that one line taps, a later line takes
away, and its identifier lines stop. Lines that are blank or comments are
no events; lines that do not parse, carry control bytes or run past 4096
bytes are reported (escaped, cut short) and skipped without ending the run.
A FIFO left at the path by a killed run is taken over; one another process
reads, or a file that is no FIFO, is refused (status 2) and left alone.
SIGINT and SIGTERM end the run and remove the FIFO. Exits 77 (skipped)
without the image.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

EMU, IMAGE = sys.argv[1], sys.argv[2]
TIMEOUT = 60
CARD = "card enter red 04 A3 1B 00"

if not os.path.exists(IMAGE):
    print("skipped: no image")
    sys.exit(77)


def fail(why):
    sys.exit(why)


def plain(scenario_text, scratch, name):
    path = os.path.join(scratch, name)
    with open(path, "w") as scenario:
        scenario.write(scenario_text)
    run = subprocess.run([EMU, IMAGE, "--time", "2s", "--fast", "--scenario", path], capture_output=True,
                         timeout=TIMEOUT)
    return path, set(run.stdout.decode(errors="replace").splitlines())


def start(args, fifo):
    emu = subprocess.Popen([EMU, IMAGE, *args, "--control", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(fifo) or not is_fifo(fifo):
        if emu.poll() is not None or time.monotonic() > deadline:
            fail(f"no control FIFO appeared: {emu.stderr.read().decode()}")
        time.sleep(0.01)
    return emu


def is_fifo(path):
    import stat
    return stat.S_ISFIFO(os.lstat(path).st_mode)


def finish(emu):
    try:
        return emu.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        emu.kill()
        fail("halyard-emu did not end")


def tap_and_take_away(scratch, empty, identifier):
    """The card's lines come while it is in the field, and stop when it leaves."""
    fifo = os.path.join(scratch, "control")
    # Board time keeps with wall time: 8 s give a dozen polls after the card leaves.
    emu = start(["--time", "8s", "--scenario", empty], fifo)
    lines = []  # (wall time, line)
    reader = threading.Thread(
        target=lambda: [lines.append((time.monotonic(), raw.decode(errors="replace").strip()))
                        for raw in emu.stdout])
    reader.start()
    with open(fifo, "wb", buffering=0) as control:
        control.write(b"\n")
        control.write(b"   # a comment, then a blank line\n\t\n")
        control.write(b"card wave blue\n")
        control.write(b"card enter \x1b[2Jred 04 A3 1B 00\n")
        control.write(b"card " + b"x" * 1_000_000 + b"\n")
        control.write(b"card leave red\n")  # not in the field yet
        control.write(CARD.encode() + b"\n")
        deadline = time.monotonic() + TIMEOUT
        while not any(line in identifier for _, line in lines):
            if emu.poll() is not None or time.monotonic() > deadline:
                fail(f"the tapped card printed nothing: {lines}")
            time.sleep(0.01)
        control.write(b"card leave red\n")
        left_at = time.monotonic()
        _, stderr = finish(emu)
    reader.join()
    ended_at = time.monotonic()
    if emu.returncode != 0:
        fail(f"halyard-emu exited {emu.returncode}: {stderr.decode()}")
    if os.path.exists(fifo):
        fail("the FIFO was left behind")
    before = [line for at, line in lines if at < left_at and line in identifier]
    after = [line for at, line in lines if at >= left_at and line in identifier]
    # A poll under way when the card left may still print it once.
    if len(after) > 1:
        fail(f"the card's lines went on after it left: {len(after)} of them")
    if ended_at - left_at < 2:
        fail(f"the run ended {ended_at - left_at:.1f} s after the card left: too soon to tell")
    errors = stderr.decode(errors="replace")
    for wanted in ["control: 'card wave blue': unknown card event 'wave'",
                   "control: 'card enter \\x1b[2Jred 04 A3 1B 00': control character 0x1b",
                   "control: 'card xxxxx", "... (4096 bytes)': a line longer than 4096 bytes, refused",
                   "control: 'card leave red': card 'red' is not in the field"]:
        if wanted not in errors:
            fail(f"stderr lacks {wanted!r}: {errors[:3000]}")
    if errors.count("control:") != 4:
        fail(f"expected 4 refused lines (no blank or comment among them): {errors[:3000]}")
    if b"\x1b" in stderr or len(stderr) > 4000:
        fail(f"control bytes echoed raw, or a long line echoed whole ({len(stderr)} bytes of stderr)")
    print(f"tapped by hand: {len(before)} lines, then {len(after)} after it left")


def stale_fifos(scratch):
    """What is at the path before the run: a FIFO nobody reads is taken over."""
    stale = os.path.join(scratch, "stale")
    os.mkfifo(stale)
    run = subprocess.run([EMU, IMAGE, "--time", "10ms", "--fast", "--control", stale], capture_output=True,
                         timeout=TIMEOUT)
    if run.returncode != 0 or b"replaced the FIFO" not in run.stderr or os.path.exists(stale):
        fail(f"a stale FIFO was not taken over: {run.returncode} {run.stderr.decode()}")

    busy = os.path.join(scratch, "busy")
    os.mkfifo(busy)
    reader = os.open(busy, os.O_RDONLY | os.O_NONBLOCK)
    try:
        run = subprocess.run([EMU, IMAGE, "--time", "10ms", "--fast", "--control", busy], capture_output=True,
                             timeout=TIMEOUT)
    finally:
        os.close(reader)
    if run.returncode != 2 or b"read by another process" not in run.stderr or not is_fifo(busy):
        fail(f"a FIFO in use was not refused and left: {run.returncode} {run.stderr.decode()}")

    plain_file = os.path.join(scratch, "notes.txt")
    with open(plain_file, "w") as notes:
        notes.write("keep me\n")
    run = subprocess.run([EMU, IMAGE, "--time", "10ms", "--fast", "--control", plain_file], capture_output=True,
                         timeout=TIMEOUT)
    with open(plain_file) as notes:
        kept = notes.read() == "keep me\n"
    if run.returncode != 2 or b"something else is there" not in run.stderr or not kept:
        fail(f"a file at the path was not refused and left: {run.returncode} {run.stderr.decode()}")


def signals_remove_the_fifo(scratch, empty):
    for sig in (signal.SIGINT, signal.SIGTERM):
        fifo = os.path.join(scratch, f"signalled-{sig.name}")
        emu = start(["--time", "60s", "--scenario", empty], fifo)
        emu.send_signal(sig)
        finish(emu)
        # The run ends as every run a stop signal cuts short: status 128 + the signal.
        if emu.returncode != 128 + sig:
            fail(f"after {sig.name} halyard-emu exited {emu.returncode}")
        if os.path.exists(fifo):
            fail(f"{sig.name} left the FIFO behind")


with tempfile.TemporaryDirectory() as scratch:
    empty, quiet_lines = plain("# nothing in the field\n", scratch, "empty.scn")
    _, card_lines = plain(f"0ms {CARD}\n", scratch, "card.scn")
    identifier = {line.strip() for line in card_lines - quiet_lines}
    if not identifier:
        fail("the card in a scenario printed nothing new")
    tap_and_take_away(scratch, empty, identifier)
    stale_fifos(scratch)
    signals_remove_the_fifo(scratch, empty)
