# What the tools' outputs promise a CI, checked on the binaries:
#   outputs_check.py verdict <dir> <scenario> <tool> [image]
#       the scenario alone and in a suite of its own: the same JUnit verdicts
#       and board time (a miss ends the run; later windows are skipped)
#   outputs_check.py error-case <dir> <scenario> <tool> [image]
#       a scenario that cannot be run still gets a JUnit file with an <error>
#   outputs_check.py interrupt <dir> <signal> <tool> <args...>
#       the signal during a run: status 128 + signal, the JUnit file (and the
#       coverage, when asked) written and marked interrupted, no child left
#   outputs_check.py relocated <dir> <tool> [image]
#       a copy of the tool in DIR/bin finds DIR/share/halyard/scenarios/default.scn
#   outputs_check.py no-tests <dir> <ctest> <presets>
#       ctest --preset host in a tree never built fails
import os
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def verdicts(xml_path):
    """{testcase name: failure/skipped/error/ok} and the board time of the one suite."""
    root = ElementTree.parse(xml_path).getroot()
    suites = list(root.iter("testsuite"))
    check(len(suites) == 1, f"{xml_path}: one testsuite")
    cases = {}
    for case in suites[0].findall("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "skipped", "error")]
        cases[case.get("name")] = kinds[0] if kinds else "ok"
    board = suites[0].find("properties/property[@name='board time']")
    return cases, board.get("value") if board is not None else None


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def verdict(work, scenario, tool):
    fresh(work)
    folder = fresh(os.path.join(work, "suite"))
    shutil.copy(scenario, folder)
    alone = run(tool + ["--scenario", scenario, "--junit", os.path.join(work, "alone.xml")])
    suite = run(tool + ["--suite", folder, "--junit", os.path.join(work, "suite.xml")])
    check(alone.returncode == 3 and suite.returncode == 3,
          f"status 3 alone and in a suite: {alone.returncode}, {suite.returncode}")
    alone_cases, alone_time = verdicts(os.path.join(work, "alone.xml"))
    suite_cases, suite_time = verdicts(os.path.join(work, "suite.xml"))
    check(alone_cases == suite_cases, f"the same verdicts: alone {alone_cases}, in a suite {suite_cases}")
    check(alone_time == suite_time, f"the same board time: alone {alone_time}, in a suite {suite_time}")
    check(sorted(alone_cases.values()) == ["failure", "ok", "skipped"],
          f"the miss ends the run, the later window is skipped: {alone_cases}")


def error_case(work, scenario, tool):
    fresh(work)
    xml_path = os.path.join(work, "error.xml")
    result = run(tool + ["--scenario", scenario, "--junit", xml_path])
    check(result.returncode == 2, f"status 2, got {result.returncode}")
    if not os.path.exists(xml_path):
        check(False, "no JUnit file was written")
        return
    cases, _ = verdicts(xml_path)
    check(cases == {"scenario": "error"}, f"one testcase in error: {cases}")
    error = ElementTree.parse(xml_path).getroot().find(".//error")
    check(error is not None and os.path.basename(scenario) + ":" in error.get("message"),
          "the error names the scenario and its line")


def children_of(pid):
    listed = run(["pgrep", "-P", str(pid)]).stdout.split()
    return [int(child) for child in listed]


def interrupt(work, signal_name, tool):
    fresh(work)
    number = getattr(signal, signal_name)
    command = [argument.replace("@WORK@", work) for argument in tool]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Well into the run: its first console line is out (a suite prints nothing before its first
    # scenario ends, so it gets a moment instead).
    if "--suite" in command:
        time.sleep(1.5)
    else:
        process.stdout.readline()
    children = children_of(process.pid)
    process.send_signal(number)
    out, err = process.communicate(timeout=120)
    check(process.returncode == 128 + number, f"status {128 + number}, got {process.returncode}\n{err}")
    check(f"interrupted by {signal_name}" in err, f"stderr says the run was interrupted:\n{err}")
    junit = os.path.join(work, "run.xml")
    if os.path.exists(junit):
        root = ElementTree.parse(junit).getroot()
        messages = [node.get("message") for node in root.iter() if node.tag in ("failure", "error")]
        check(any(f"interrupted by {signal_name}" in message for message in messages),
              f"the JUnit file marks the run interrupted: {messages}")
    else:
        check(False, "no JUnit file was written")
    coverage = os.path.join(work, "run.info")
    if "--coverage" in " ".join(command):
        check(os.path.exists(coverage) and "end_of_record" in open(coverage).read(),
              "the coverage collected so far is written")
    if "--suite" in command:
        check(out.rstrip().splitlines()[-1].endswith("failed"), f"the suite's closing line:\n{out}")
        check("not run" in out or "interrupted" in out, f"the suite says what it did not finish:\n{out}")
    elif "halyard-emu" in os.path.basename(command[0]):
        check("board time:" in err, f"the summary is printed:\n{err}")
    for child in children:
        try:
            os.kill(child, 0)
            check(False, f"child {child} still runs")
        except ProcessLookupError:
            pass


def relocated(work, tool):
    fresh(work)
    binary = os.path.join(fresh(os.path.join(work, "bin")), os.path.basename(tool[0]))
    shutil.copy(tool[0], binary)
    share = fresh(os.path.join(work, "share", "halyard", "scenarios"))
    with open(os.path.join(share, "default.scn"), "w") as scenario:
        scenario.write('0s expect line "only the relocated default says this" within 1ms\n')
    result = run([binary] + tool[1:], cwd=fresh(os.path.join(work, "elsewhere")))
    check(result.returncode == 3, f"status 3 (the relocated default's miss), got {result.returncode}\n{result.stderr}")
    check(os.path.join("share", "halyard", "scenarios", "default.scn") + ":1: expectation missed" in result.stderr,
          f"the miss names the relocated default:\n{result.stderr}")


def no_tests(work, ctest, presets):
    fresh(work)
    shutil.copy(presets, work)
    result = run([ctest, "--preset", "host"], cwd=work)
    check(result.returncode != 0, f"a non-zero status, got {result.returncode}")
    check("No tests were found" in result.stdout + result.stderr, result.stdout + result.stderr)


mode, work, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
if mode == "verdict":
    verdict(work, rest[0], rest[1:])
elif mode == "error-case":
    error_case(work, rest[0], rest[1:])
elif mode == "interrupt":
    interrupt(work, rest[0], rest[1:])
elif mode == "relocated":
    relocated(work, rest)
elif mode == "no-tests":
    no_tests(work, rest[0], rest[1])
else:
    sys.exit(f"unknown mode {mode}")
if failures:
    sys.exit("\n".join(failures))
print("ok")
