# Runs a tool that writes JUnit XML and checks that the file parses and
# says what the scenarios did.
#   junit_check.py <xml file> <expected exit status> <tool> <args...>
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

path, expected_status, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
if status != expected_status:
    sys.exit(f"exit status {status}, expected {expected_status}")
root = ElementTree.parse(path).getroot()
suites = {suite.get("name"): suite for suite in root.iter("testsuite")}
failures = []

def check(condition, what):
    if not condition:
        failures.append(what)

check(root.tag == "testsuites", "the root is <testsuites>")
check(sorted(suites) == ["a_greets.scn", "b_misses.scn", "c_bad.scn"], f"one suite per scenario: {sorted(suites)}")
for name, suite in suites.items():
    cases = suite.findall("testcase")
    check(int(suite.get("tests")) == len(cases), f"{name}: tests= counts its testcases")
    check(int(suite.get("failures")) == len(suite.findall("testcase/failure")), f"{name}: failures= counts")
    check(int(suite.get("errors")) == len(suite.findall("testcase/error")), f"{name}: errors= counts")
a, b, c = suites.get("a_greets.scn"), suites.get("b_misses.scn"), suites.get("c_bad.scn")
if a is not None:
    check([case.get("name") for case in a.findall("testcase")] ==
          ['line 1: 0s expect line "Hello, world!" within 20ms', "run"], "a: one testcase per expectation and the run")
    check(a.find("testcase/failure") is None, "a: passed")
if b is not None:
    failure = b.find("testcase/failure")
    check(failure is not None, "b: its expectation failed")
    if failure is not None:
        check("""<no> & \\"such\\" 'line' ]]>""" in failure.text, f"b: the text comes back unescaped: {failure.text!r}")
        check("Hello, world!" in failure.get("message"), "b: the message says what came instead")
if c is not None:
    error = c.find("testcase/error")
    check(error is not None and "c_bad.scn:1:" in error.get("message"), "c: the scenario error with its line")
if failures:
    sys.exit("\n".join(failures))
print("ok")
