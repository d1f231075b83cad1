"""halyard-emu --vcd, read back by an outside decoder (sigrok-cli).

The board's wires in the dump must decode to what the emulator itself saw:
- SPI1 (mode 0, chip select RFID_CS active low): the MOSI and MISO bytes of
  every chip-select window equal the bytes of the emulator's SPI log
  (--trace-spi) that ended inside that window, and every byte logged as
  "not selected" lies outside all windows;
- USART2 TX (8N1 at the board's 115942 baud): the console's bytes;
- I2C1 (scenarios/host_traffic.scn): every transaction of the host's log
  (--host-log), byte by byte with its ACK or NACK, starting and ending within
  a bit of the logged times.
The default scenario's dump carries --vcd-internal, so the decoders are shown
to read a dump with the internal lines too (every wire a single bit; sigrok
reads no vectors and, given one, decodes nothing and still exits 0). Floating
pins are `z`: RFID_CS until the firmware sets its GPIO up (it then drives
the line low for about 3 ms before raising it), the released key columns for
good.
Exits 77 (skipped) without the image or without sigrok-cli: the test is about
what that outside decoder reads, and nothing else here can stand in for it
(scripts/setup.sh installs Debian's sigrok-cli).

    decoded_trace_test.py HALYARD_EMU IMAGE SCENARIO_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

EMU, IMAGE, SCENARIOS = sys.argv[1], sys.argv[2], sys.argv[3]
SIGROK = shutil.which("sigrok-cli")
# The dump's 1 ns steps, read at 40 MHz: five samples a half SCK period at
# 4 MHz, the fastest edges on the board.
DOWNSAMPLE = 25
SAMPLE_US = DOWNSAMPLE / 1000.0
BAUD = 115942  # 8 MHz / BRR 69
TIMEOUT = 600

if not os.path.exists(IMAGE):
    print("skipped: no image")
    sys.exit(77)
if SIGROK is None:
    print("skipped: no sigrok-cli (scripts/setup.sh installs it)")
    sys.exit(77)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def emulate(scratch, name, scenario, *extra):
    vcd = os.path.join(scratch, name + ".vcd")
    run = subprocess.run([EMU, IMAGE, "--scenario", os.path.join(SCENARIOS, scenario), "--vcd", vcd, *extra],
                         capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        sys.exit(f"halyard-emu on {scenario} exited {run.returncode}:\n{run.stderr.decode(errors='replace')[-2000:]}")
    return vcd, run.stdout, run.stderr.decode()


def decode(vcd, decoders, annotations):
    command = [SIGROK, "-I", f"vcd:downsample={DOWNSAMPLE}", "-i", vcd]
    for decoder in decoders:
        command += ["-P", decoder]
    command += ["-A", annotations, "--protocol-decoder-jsontrace"]
    run = subprocess.run(command, capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        sys.exit(f"sigrok-cli failed ({run.returncode}): {' '.join(command)}\n{run.stderr.decode()[-2000:]}")
    # One event per line; the closing bracket may follow the last one.
    events = []
    for line in run.stdout.decode().splitlines():
        line = line.strip().rstrip(",")
        if line.startswith("{\"ph\""):
            events.append(json.loads(line))
    return events


def wire_values(vcd):
    """{name: [(time ns, value)]} of every wire, and the width of every $var."""
    names, widths, values, time = {}, [], {}, 0
    for line in open(vcd):
        words = line.split()
        if not words:
            continue
        if words[0] == "$var":
            widths.append(int(words[2]))
            names[words[3]] = words[4]
            values[words[4]] = []
        elif words[0].startswith("#"):
            time = int(words[0][1:])
        elif words[0][0] in "01xz" and words[0][1:] in names:
            values[names[words[0][1:]]].append((time, words[0][0]))
    return values, widths


def check_wires(vcd):
    values, widths = wire_values(vcd)
    check(widths and all(width == 1 for width in widths), f"wires of widths {sorted(set(widths))}: sigrok reads 1 only")
    check(values["RFID_CS"][0] == (0, "z") and len(values["RFID_CS"]) > 1 and values["RFID_CS"][1][1] in "01",
          f"RFID_CS should float from reset until the firmware sets its GPIO up: {values['RFID_CS'][:3]}")
    check(values["KP_C1"] and values["KP_C1"][-1][1] == "z",
          f"the released key column KP_C1 should end floating: {values['KP_C1'][-3:]}")
    # SysTick is exception 15: its four low bits rise together.
    bits = [values.get(f"EXCEPTION_{bit}", []) for bit in range(6)]
    level = [0] * 6
    times = sorted({time for wire in bits for time, _ in wire})
    seen = set()
    by_time = [{time: value for time, value in wire} for wire in bits]
    for time in times:
        for bit in range(6):
            if time in by_time[bit]:
                level[bit] = by_time[bit][time] == "1"
        seen.add(sum(on << bit for bit, on in enumerate(level)))
    check(15 in seen, f"the active exception never read 15 (SysTick) on EXCEPTION_0..5: {sorted(seen)}")


def spans(events, pid, tid):
    """(begin us, end us, name) of each annotation of one row, in order."""
    open_at = None
    result = []
    for event in events:
        if event["pid"] != pid or event["tid"] != tid:
            continue
        if event["ph"] == "B":
            open_at = event["ts"]
        else:
            result.append((open_at, event["ts"], event["name"]))
    return result


def check_spi(events, log):
    mosi = spans(events, "spi-1", "MOSI transfer")
    miso = spans(events, "spi-1", "MISO transfer")
    check(len(mosi) == len(miso), f"SPI: {len(mosi)} MOSI but {len(miso)} MISO transfers")
    logged = [(float(m[1]) * 1e6, int(m[2], 16), int(m[3], 16), m[4] is None)
              for m in re.finditer(r"^spi (\S+) s mosi 0x(\w\w) miso 0x(\w\w)( \(not selected\))?$", log, re.M)]
    check(len(logged) > 0, "SPI: the emulator logged no byte")
    windows = [(begin, end, out.split(), back.split()) for (begin, end, out), (_, _, back) in zip(mosi, miso)]
    check(len(windows) > 100, f"SPI: only {len(windows)} chip-select windows decoded")
    slack = SAMPLE_US
    placed = 0
    for begin, end, out, back in windows:
        inside = [byte for byte in logged if byte[3] and begin - slack <= byte[0] <= end + slack]
        placed += len(inside)
        want_out = [f"{byte[1]:02X}" for byte in inside]
        want_back = [f"{byte[2]:02X}" for byte in inside]
        if not check(out == want_out and back == want_back,
                     f"SPI window {begin:.3f}-{end:.3f} us: decoded MOSI {out} MISO {back}, "
                     f"logged MOSI {want_out} MISO {want_back}"):
            break
    selected = sum(1 for byte in logged if byte[3])
    check(placed == selected, f"SPI: {selected} bytes logged as selected, {placed} inside decoded windows")
    for at, _, _, was_selected in logged:
        if not was_selected and any(begin <= at <= end for begin, end, _, _ in windows):
            check(False, f"SPI: a byte logged as not selected at {at:.3f} us lies in a decoded window")
            break
    print(f"SPI: {len(windows)} chip-select windows, {selected} bytes, as logged")


def check_uart(events, console):
    decoded = bytes(int(name, 16) for _, _, name in spans(events, "uart-1", "TX") if re.fullmatch(r"[0-9A-F]{2}", name))
    check(len(console) > 0, "UART: the console received nothing")
    check(decoded == console, f"UART: decoded {decoded[:80]!r}... ({len(decoded)} bytes), "
                              f"console {console[:80]!r}... ({len(console)} bytes)")
    print(f"UART: {len(decoded)} console bytes, as received")


def logged_transactions(log):
    """Per host record: start and end (us), [(byte, acked, is address)], bytes read."""
    result = []
    for line in log.splitlines():
        match = re.match(r"host (\S+) s (\S+) ms \w+ (.*): ([^,]+), (\S+) us", line)
        if not match:
            continue
        end_us, start_us = float(match[1]) * 1e6, float(match[2]) * 1e3
        sent, read, reading = [], [], False
        for token in match[3].split():
            if token == "read":
                reading = True
            elif reading:
                read.append(int(token, 16))
            else:
                sent.append((int(token.strip("[]+-"), 16), token.endswith("+"), token.startswith("[")))
        if match[4] == "misplaced STOP":
            sent.pop()  # the byte cut short by the STOP: no decoder shows part of a byte
        result.append((start_us, end_us, sent, read))
    return result


def decoded_transactions(events):
    result = []
    current = None
    last = None  # the byte whose ACK comes next: ("sent", index) or ("read", None)
    for begin, end, name in spans(events, "i2c-1", "Address/Data"):
        if name == "Start":
            current = (begin, None, [], [])
        elif current is None:
            continue
        elif name == "Stop":
            result.append((current[0], end, current[2], current[3]))
            current = None
        elif match := re.fullmatch(r"Address (write|read): (\w\w)", name):
            current[2].append([(int(match[2], 16) << 1) | (match[1] == "read"), False, True])
            last = "sent"
        elif match := re.fullmatch(r"Data write: (\w\w)", name):
            current[2].append([int(match[1], 16), False, False])
            last = "sent"
        elif match := re.fullmatch(r"Data read: (\w\w)", name):
            current[3].append(int(match[1], 16))
            last = "read"
        elif name in ("ACK", "NACK") and last == "sent":
            current[2][-1][1] = name == "ACK"
    return [(start, end, [tuple(byte) for byte in sent], read) for start, end, sent, read in result]


def check_i2c(events, log):
    logged = logged_transactions(log)
    decoded = decoded_transactions(events)
    check(len(logged) > 10, f"I2C: only {len(logged)} host transactions logged")
    check(len(decoded) == len(logged), f"I2C: {len(decoded)} transactions decoded, {len(logged)} logged")
    for (start, end, sent, read), (d_start, d_end, d_sent, d_read) in zip(logged, decoded):
        # Within one bit at 100 kHz: the START and STOP conditions sit inside
        # the first and last bit periods.
        if not check(sent == d_sent and read == d_read and abs(d_start - start) <= 10 and abs(d_end - end) <= 10,
                     f"I2C at {start:.3f} us: logged {sent} read {read} ending {end:.3f} us, decoded {d_sent} "
                     f"read {d_read} from {d_start:.3f} to {d_end:.3f} us"):
            break
    print(f"I2C: {len(decoded)} transactions, as logged")


with tempfile.TemporaryDirectory() as scratch:
    vcd, console, log = emulate(scratch, "default", "default.scn", "--trace-spi", "--vcd-internal")
    check_wires(vcd)
    events = decode(vcd, ["spi:clk=SPI1_SCK:mosi=SPI1_MOSI:miso=SPI1_MISO:cs=RFID_CS:cs_polarity=active-low:"
                          "cpol=0:cpha=0", f"uart:tx=USART2_TX:baudrate={BAUD}:format=hex"],
                    "spi=mosi-transfer:miso-transfer,uart=tx-data")
    check_spi(events, log)
    check_uart(events, console)

    host_log = os.path.join(scratch, "host.log")
    vcd, _, _ = emulate(scratch, "host", "host_traffic.scn", "--host-log", host_log)
    with open(host_log) as text:
        check_i2c(decode(vcd, ["i2c:scl=I2C1_SCL:sda=I2C1_SDA"], "i2c=addr-data"), text.read())

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
