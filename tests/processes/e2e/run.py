#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs one end-to-end case (or all of them) against a build tree.

    run.py --build-dir BUILD --case NAME     exit 0 passed, 1 failed, 77 skipped
    run.py --build-dir BUILD --list
    KAVEL_E2E_KEEP=1 keeps each session's directory (logs, the program's stderr).
"""

import argparse
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import CASES  # noqa: E402
from harness import Failure, Skip  # noqa: E402

SKIPPED = 77


def run_case(name, build):
    started = time.monotonic()
    try:
        CASES[name](build)
    except Skip as skip:
        print("SKIP %s: %s" % (name, skip))
        return SKIPPED
    except Failure as failure:
        print("FAIL %s (%.1f s): %s" % (name, time.monotonic() - started, failure))
        return 1
    except Exception:
        print("FAIL %s: the harness broke" % name)
        traceback.print_exc()
        return 1
    print("PASS %s (%.1f s)" % (name, time.monotonic() - started))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--case", action="append", help="case to run (repeatable; default all)")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        for name, function in CASES.items():
            print("%-22s %s" % (name, (function.__doc__ or "").strip()))
        return 0
    # The far end's reader thread must wake promptly for its timestamps to be fair.
    sys.setswitchinterval(0.0005)
    build = os.path.abspath(args.build_dir)
    names = args.case or list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        parser.error("unknown case: " + ", ".join(unknown))
    results = [run_case(name, build) for name in names]
    if any(r == 1 for r in results):
        return 1
    if all(r == SKIPPED for r in results):
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
