"""halyard-emu --console pty on the real image: a terminal program's view.

The console seen through the pty must be exactly what the plain run prints
on standard output, even while a flood of typed bytes overruns USART2's
receiver (the firmware never reads it). With --with-gdb the run also serves
a debugger, which attaches (and so halts the board) once the greeting is out, finds board
time standing while it holds the board, and lets it run on: the console must
still be the plain run's. Exits 77 (skipped) without ptys or the image.
"""
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import tty

EMU, IMAGE = sys.argv[1], sys.argv[2]
WITH_GDB = "--with-gdb" in sys.argv[3:]
RUN = ["--time", "1500ms"]
TIMEOUT = 60


class RemoteProtocol:
    """Just enough of GDB's remote protocol to halt, ask and resume."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""

    def _packet(self):
        while True:
            match = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.buffer)
            if match:
                self.buffer = self.buffer[match.end():]
                self.sock.sendall(b"+")
                return match.group(1).decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                sys.exit("the GDB server closed the connection")
            self.buffer += chunk

    def ask(self, body):
        self.sock.sendall(b"$%s#%02x" % (body.encode(), sum(body.encode()) % 256))
        reply = self._packet()
        while reply.startswith("O") and reply != "OK":  # console output of a monitor command
            text = bytes.fromhex(reply[1:]).decode()
            reply = self._packet()
            if reply == "OK":
                return text
        return reply

    def board_time(self):
        reply = self.ask("qRcmd," + b"time".hex())
        text = reply if "board time" in reply else bytes.fromhex(reply).decode()
        return float(re.search(r"board time ([0-9.]+) s", text).group(1))


def gdb_port(emu, deadline):
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([emu.stderr], [], [], 0.05)
        if ready:
            seen += os.read(emu.stderr.fileno(), 4096)
            match = re.search(rb"GDB server on port (\d+)", seen)
            if match:
                return int(match.group(1)), seen
    sys.exit("halyard-emu announced no GDB port")

if not os.path.exists(IMAGE) or not os.path.exists("/dev/ptmx"):
    print("skipped: no image or no ptys")
    sys.exit(77)

reference = subprocess.run([EMU, IMAGE, *RUN], capture_output=True, timeout=TIMEOUT).stdout
if not reference:
    sys.exit("the plain run printed nothing on the console")

with tempfile.TemporaryDirectory() as scratch:
    link = os.path.join(scratch, "console")
    extra = ["--gdb", "0"] if WITH_GDB else []
    emu = subprocess.Popen([EMU, IMAGE, *RUN, "--console", "pty", "--console-link", link, *extra],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + TIMEOUT
    port, early_stderr = gdb_port(emu, deadline) if WITH_GDB else (None, b"")
    held = None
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
            if port and held is None and b"\n" in seen:
                debugger = RemoteProtocol(port)
                stop = debugger.ask("?")
                if not stop.startswith("T") and not stop.startswith("S"):
                    sys.exit(f"the interrupt was answered with {stop!r}")
                before = debugger.board_time()
                time.sleep(0.3)
                held = (before, debugger.board_time())
                debugger.sock.sendall(b"$c#63")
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

stderr = early_stderr + stderr
if emu.returncode != 0:
    sys.exit(f"halyard-emu exited {emu.returncode}: {stderr.decode()}")
if WITH_GDB:
    if held is None:
        sys.exit("the debugger never held the board")
    if held[0] != held[1] or held[0] <= 0:
        sys.exit(f"board time moved while the debugger held the board: {held}")
if stdout:
    sys.exit(f"with --console, standard output should stay empty, got {stdout!r}")
if not flooded:
    sys.exit("nothing arrived on the pty")
if seen != reference:
    sys.exit(f"the pty showed {seen!r}\nthe plain run printed {reference!r}")
if b"console on /dev/pts/" not in stderr or b"realtime drift:" not in stderr:
    sys.exit(f"expected the pty path and the drift on standard error, got {stderr.decode()}")
print(f"{len(seen)} console bytes matched under a flood of 4096 typed bytes"
      + (f"; board held by the debugger at {held[0]} s" if WITH_GDB else ""))
