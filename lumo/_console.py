"""The ``lumo`` console command's first step: an interrupt during start-up
ends the run quietly, before the command line (and pandas, NumPy …) is loaded."""
import os
import signal
import sys


def _interrupted_at_start(signum, frame):
    # Nothing has been read or written yet: leave at once.
    sys.stderr.write("lumo: interrupted\n")
    sys.stderr.flush()
    os._exit(130)


def main() -> int:
    signal.signal(signal.SIGINT, _interrupted_at_start)
    from . import cli
    return cli.main()
