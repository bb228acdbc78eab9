"""The inversion benchmark report, behind bench/report.py: data reads a run
of inversion_harness, markdown and plot render it, run makes one."""
