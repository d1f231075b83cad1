"""halyard-emu --console pty on the real image: a terminal program's view.

The console seen through the pty must be exactly what the plain run prints
on standard output, even while a flood of typed bytes overruns USART2's
receiver (the firmware never reads it). Exits 77 (skipped) without ptys or
the image.
"""
import os
import select
import subprocess
import sys
import tempfile
import time
import tty

EMU, IMAGE = sys.argv[1], sys.argv[2]
RUN = ["--time", "1500ms"]
TIMEOUT = 60

if not os.path.exists(IMAGE) or not os.path.exists("/dev/ptmx"):
    print("skipped: no image or no ptys")
    sys.exit(77)

reference = subprocess.run([EMU, IMAGE, *RUN], capture_output=True, timeout=TIMEOUT).stdout
if not reference:
    sys.exit("the plain run printed nothing on the console")

with tempfile.TemporaryDirectory() as scratch:
    link = os.path.join(scratch, "console")
    emu = subprocess.Popen([EMU, IMAGE, *RUN, "--console", "pty", "--console-link", link],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + TIMEOUT
    while not os.path.islink(link):
        if emu.poll() is not None or time.monotonic() > deadline:
            print(emu.stderr.read().decode(), file=sys.stderr)
            sys.exit("no console link appeared")
        time.sleep(0.01)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    seen = b""
    flooded = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the emulator closed its end
                break
            if not chunk:
                break
            seen += chunk
            if not flooded:
                os.write(fd, bytes(range(256)) * 16)
                flooded = True
        elif emu.poll() is not None:
            break
    os.close(fd)
    try:
        stdout, stderr = emu.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        emu.kill()
        sys.exit("halyard-emu did not end")

if emu.returncode != 0:
    sys.exit(f"halyard-emu exited {emu.returncode}: {stderr.decode()}")
if stdout:
    sys.exit(f"with --console, standard output should stay empty, got {stdout!r}")
if not flooded:
    sys.exit("nothing arrived on the pty")
if seen != reference:
    sys.exit(f"the pty showed {seen!r}\nthe plain run printed {reference!r}")
if b"console on /dev/pts/" not in stderr or b"realtime drift:" not in stderr:
    sys.exit(f"expected the pty path and the drift on standard error, got {stderr.decode()}")
print(f"{len(seen)} console bytes matched under a flood of 4096 typed bytes")
