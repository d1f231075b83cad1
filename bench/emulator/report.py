#!/usr/bin/env python3
"""Turns the data emulator_bench --report DIR wrote into DIR/report.md (the
speed per scenario, the benchmark set of small images on both engines, one
poll) and two plots: speed.png (per scenario file, plain and with each
recorder: coverage, the wires' trace, the memory guard) and
poll.png (the timeline of one poll with a card in the field).

Usage: python3 bench/emulator/report.py DIR   (make bench runs it)
"""
import csv
import os
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_rows(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(line for line in file if not line.startswith("#")))


def measured_stamp(path):
    """The machine, date and commit emulator_bench wrote as the file's first line."""
    with open(path) as file:
        first = file.readline()
    return first[1:].strip() if first.startswith("#") else "machine, date and commit not recorded"


def stamp_figure(fig, stamp):
    fig.text(0.005, 0.005, stamp, fontsize=6, color="grey", ha="left", va="bottom")


MODES = (("none", "#4477aa"), ("coverage", "#ee7733"), ("vcd", "#228833"), ("guard", "#aa3377"))


def speed_table(rows):
    """Per (scenario, recording): medians over the runs, and the median of the
    run-by-run ratios of wall time to the plain run of the same round."""
    groups = {}
    plain = {}
    for row in rows:
        groups.setdefault((row["scenario"], row["recording"]), []).append(row)
        if row["recording"] == "none":
            plain[(row["scenario"], row["run"])] = row
    table = {}
    for key, runs in sorted(groups.items()):
        board = [float(r["board_seconds"]) for r in runs]
        speeds = [float(r["board_seconds"]) / float(r["wall_seconds"]) for r in runs]
        guest = [float(r["guest_instructions"]) / float(r["board_seconds"]) for r in runs]
        host = [float(r["host_instructions"]) / float(r["board_seconds"]) for r in runs if float(r["host_instructions"]) >= 0]
        cpu_ns = [float(r["host_cpu_seconds"]) * 1e9 / float(r["board_seconds"]) for r in runs]
        ratios = [float(r["wall_seconds"]) / float(plain[(r["scenario"], r["run"])]["wall_seconds"]) for r in runs]
        quartiles = statistics.quantiles(speeds, n=4)
        table[key] = {
            "runs": len(runs),
            "board_s": statistics.median(board),
            "speed": statistics.median(speeds),
            "speed_q1": quartiles[0],
            "speed_q3": quartiles[2],
            "guest": statistics.median(guest),
            "host": statistics.median(host) if host else None,
            "cpu_ns": statistics.median(cpu_ns),
            "ratio": statistics.median(ratios),
        }
    return table


def plot_speed(table, stamp, path):
    scenarios = sorted({scenario for scenario, _ in table})
    fig, ax = plt.subplots(figsize=(8, 3.8), dpi=120)
    width = 0.8 / len(MODES)
    for index, (mode, colour) in enumerate(MODES):
        offset = (index - (len(MODES) - 1) / 2) * width
        xs = [i + offset for i in range(len(scenarios))]
        medians = [table[(s, mode)]["speed"] for s in scenarios]
        low = [table[(s, mode)]["speed"] - table[(s, mode)]["speed_q1"] for s in scenarios]
        high = [table[(s, mode)]["speed_q3"] - table[(s, mode)]["speed"] for s in scenarios]
        bars = ax.bar(xs, medians, width, yerr=[low, high], capsize=3, color=colour,
                      label="plain" if mode == "none" else mode)
        ax.bar_label(bars, labels=[f"{m:.0f}" for m in medians], label_type="center", color="white", fontsize=7,
                     rotation=90)
    ax.set_xticks(range(len(scenarios)), scenarios)
    ax.set_ylabel("board seconds per wall second")
    ax.set_title("halyard-emu speed per scenario (median, whiskers: quartiles)", fontsize=10)
    ax.legend(fontsize=8, loc="lower right")
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    stamp_figure(fig, stamp)
    fig.savefig(path)
    plt.close(fig)


def plot_poll(timeline, summary, stamp, path):
    lanes = [("spi", "SPI register accesses", "#4477aa"),
             ("comirq", "ComIrqReg reads (completion poll)", "#66ccee"),
             ("reader", "reader frame on air", "#228833"),
             ("card", "card answer on air", "#ee7733")]
    fig, (ax, window_ax) = plt.subplots(2, 1, figsize=(10, 5.2), dpi=120, gridspec_kw={"height_ratios": [3, 1]})
    for lane, (kind, label, colour) in enumerate(lanes):
        spans = [(float(r["start_us"]), float(r["end_us"]) - float(r["start_us"])) for r in timeline if r["kind"] == kind]
        ax.broken_barh([(start / 1000, max(width, 1.0) / 1000) for start, width in spans], (lane - 0.35, 0.7),
                       facecolors=colour)
    for row in timeline:
        if row["kind"] == "startsend":
            ax.axvline(float(row["start_us"]) / 1000, color="grey", linewidth=0.6, linestyle=":")
    ax.set_yticks(range(len(lanes)), [label for _, label, _ in lanes], fontsize=8)
    ax.set_xlabel("ms from the poll's first SPI byte (dotted: StartSend)")
    ax.set_title(f"one poll with a 4-byte card in the field, at {float(summary['poll_at_ms']):.1f} ms of board time "
                 f"({summary['poll_transceives']} transceives)", fontsize=10)
    ax.grid(axis="x", alpha=0.3)

    window = float(summary["window_us"])
    answer = float(summary["anticollision_us"])
    window_ax.barh([1, 0], [window, answer], color=["#66ccee", "#ee7733"])
    window_ax.set_yticks([1, 0], ["100 ComIrqReg reads", "anticollision exchange\n(frame, delay, answer)"], fontsize=8)
    for y, value in ((1, window), (0, answer)):
        window_ax.text(value, y, f" {value:.0f} us", va="center", fontsize=8)
    window_ax.set_xlim(0, window * 1.15)
    window_ax.set_xlabel("us: the firmware's completion window against the longest answer it waits for")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    stamp_figure(fig, stamp)
    fig.savefig(path)
    plt.close(fig)


def image_table(rows):
    """The benchmark set (bench/images) on both engines: guest instructions per wall second, medians."""
    groups = {}
    for row in rows:
        groups.setdefault(row["image"], {}).setdefault(row["engine"], []).append(row)
    lines = [
        "## The benchmark set: images that compute",
        "",
        "Each image runs inside the machine for 2 board seconds on each engine, runs alternating between them;"
        " the run loop alone is timed (no image load, no Unicorn start-up).",
        "",
        "| image | guest instructions | interpreter, M guest instructions per wall s | Unicorn, M per wall s"
        " | interpreter / Unicorn |",
        "|---|---:|---:|---:|---:|",
    ]
    for image, engines in groups.items():
        ours = statistics.median(float(r["mips"]) for r in engines["interpreter"])
        unicorn = statistics.median(float(r["mips"]) for r in engines["unicorn"])
        count = engines["interpreter"][0]["guest_instructions"]
        lines.append(f"| {image} | {int(count):,} | {ours:.0f} | {unicorn:.0f} | {ours / unicorn:.1f}x |")
    return lines + [""]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    directory = sys.argv[1]
    summary = {row["key"]: row["value"] for row in read_rows(os.path.join(directory, "summary.csv"))}
    table = speed_table(read_rows(os.path.join(directory, "speed.csv")))
    timeline = read_rows(os.path.join(directory, "timeline.csv"))
    stamp = measured_stamp(os.path.join(directory, "summary.csv"))
    plot_speed(table, stamp, os.path.join(directory, "speed.png"))
    plot_poll(timeline, summary, stamp, os.path.join(directory, "poll.png"))

    counter = summary.get("host_instruction_counter", "")
    lines = [
        "# halyard-emu benchmark report",
        "",
        f"- measured on {stamp}; shared machines vary, compare runs side by side",
        f"- reproduce: `make bench` (runs `build/release/bin/emulator_bench build/target/halyard.elf --report build/bench`"
        " and `/usr/bin/python3 bench/emulator/report.py build/bench`); pin it to one CPU for steadier figures:"
        " `taskset -c 2 build/release/bin/emulator_bench ...`",
        f"- each figure is the median of {summary['speed_runs']} runs of the scenario file in one process;"
        " the run plain and with each recorder (coverage, the wires' trace as `--vcd` writes it to a file,"
        " the memory guard) alternate run by run; the wall-time ratio is the median of each run's ratio to the"
        " plain run of its round",
        "",
        "## Speed per scenario",
        "",
        "| scenario | recording | board s | board s per wall s (quartiles) | wall time against plain"
        " | guest instructions per board s | host instructions per board s | host CPU ns per board s |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    order = {mode: index for index, (mode, _) in enumerate(MODES)}
    for (scenario, mode), figures in sorted(table.items(), key=lambda item: (item[0][0], order[item[0][1]])):
        host = f"{figures['host']:.3g}" if figures["host"] is not None else "n/a"
        lines.append(f"| {scenario} | {mode} | {figures['board_s']:.2f} | {figures['speed']:.0f}"
                     f" ({figures['speed_q1']:.0f}–{figures['speed_q3']:.0f}) | {figures['ratio']:.2f}"
                     f" | {figures['guest']:,.0f} | {host} | {figures['cpu_ns']:,.0f} |")
    if counter != "available":
        lines += ["", f"Host instructions: no hardware counter here ({counter}); the host CPU time per board"
                      " second stands in for it."]
    lines += [
        "",
        "Guest instructions include the passes of wait loops that the emulator skips by time.",
        "",
        "![speed per scenario](speed.png)",
        "",
    ]
    lines += image_table(read_rows(os.path.join(directory, "images.csv")))
    lines += [
        "## One poll",
        "",
        f"- poll at {float(summary['poll_at_ms']):.1f} ms of board time, {summary['poll_transceives']} transceives,"
        f" {float(summary['poll_spi_us']) / 1000:.2f} ms from first to last SPI byte",
        f"- completion window: 100 reads of ComIrqReg span {float(summary['window_us']):.1f} us; the longest answer"
        f" the firmware waits for (anticollision: frame, delay and answer) takes {float(summary['anticollision_us']):.1f} us"
        f" ({float(summary['window_us']) / float(summary['anticollision_us']):.2f} times over)",
        "- the radio lanes are the reader model's frames replayed through a field with the same card, at the model's"
        " timing, from the SPI byte that set StartSend",
        "",
        "![one poll](poll.png)",
        "",
    ]
    history_path = os.path.join(directory, "history.csv")
    if os.path.exists(history_path):
        rows = read_rows(history_path)
        lines += [
            "## Recording and reverse execution",
            "",
            "From `build/release/bin/history_bench build/target/halyard.elf --report build/bench`: minute.scn in 2 ms"
            " slices as the live loop runs it, recording off and on alternated; then one recording of the board"
            " seconds below, searched back through (see bench/history/history_bench.cpp).",
            "",
            "| figure | value | unit |",
            "|---|---:|---|",
        ]
        lines += [f"| {row['key']} | {float(row['value']):.3f} | {row['unit']} |" for row in rows]
        lines.append("")
    with open(os.path.join(directory, "report.md"), "w") as file:
        file.write("\n".join(lines))
    print(f"report: {os.path.join(directory, 'report.md')}")


if __name__ == "__main__":
    main()
