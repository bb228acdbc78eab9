#!/usr/bin/env python3
"""The inversion benchmark report; the code is the package inversion_report
beside this file (python3 bench/report.py --help says how to use it)."""

import os
import sys

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from inversion_report.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
