#!/usr/bin/env python3
"""The include check on a small tree (tests/tools/include_floors) that holds one include of each
kind that goes up, beside includes that are allowed: it must name exactly the bad ones and fail."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.normpath(os.path.join(here, "..", ".."))
fixture = os.path.join(here, "include_floors")
expected = {
    "src/platform/sync/b.cpp:2",          # a platform area includes a higher floor
    "src/platform/ui/gdi/g.cpp:1",        # ... among the UI floors too
    "src/base/k.cpp:2",                   # the kernel includes a platform header other than the face
    "src/base/k.cpp:3",                   # the kernel includes a later subsystem
    "tests/platform/sync/b_test.cpp:3",   # a platform test includes a higher floor
    "tests/base/k_test.cpp:2",            # a kernel test includes a later subsystem
}
run = subprocess.run([sys.executable, os.path.join(source, "scripts", "check-include-floors"), "--root", fixture],
                     capture_output=True, text=True)
found = {":".join(line.split(":")[:2]) for line in run.stdout.splitlines() if line}
ok = True
if run.returncode != 1:
    print("expected exit code 1, got %d" % run.returncode)
    ok = False
for missing in sorted(expected - found):
    print("not reported: " + missing)
    ok = False
for extra in sorted(found - expected):
    print("reported but allowed: " + extra)
    ok = False
if not ok:
    print(run.stdout + run.stderr)
sys.exit(0 if ok else 1)
