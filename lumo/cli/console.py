"""The ``lumo`` console command's first step: an interrupt during start-up
ends the run quietly, before the command line (and pandas, NumPy …) is loaded."""
import ctypes
import gc
import os
import signal
import sys


def _interrupted_at_start(signum, frame):
    # Nothing has been read or written yet: leave at once.
    sys.stderr.write("lumo: interrupted\n")
    sys.stderr.flush()
    os._exit(130)


# OpenBLAS's idle workers spin for 2**28 cycles (about 0.1 s) after every call before
# they sleep. The command's figures are drawn by child processes on the other core,
# and a spinning worker takes it from them: the workers here sleep at once (2**4
# cycles, OpenBLAS's least). Same threads, same work per thread: the same numbers.
# Read when OpenBLAS loads, so set before NumPy is imported; the user's own setting
# stands.
OPENBLAS_SPIN = ("OPENBLAS_THREAD_TIMEOUT", "4")


# Arrow's allocator (mimalloc) commits its arenas up front and gives the pages
# it frees back to the system only after a delay, when it is next called: what
# reading a Parquet file worked in (twice the table, and more) stayed resident
# for the rest of the run, as the table alone took ~45 MB of the ~100 it held for
# a million lines. Committed on use and handed back at once, the read holds
# the table and little more; its values are the same. Read when pyarrow loads,
# so set before it is imported; the user's own settings stand.
ARROW_POOL = (("MIMALLOC_ARENA_EAGER_COMMIT", "0"), ("MIMALLOC_PURGE_DELAY", "0"))


# glibc raises its mmap threshold to the size of every large block freed (up to
# 32 MiB) and its trim threshold to twice that: once a big array has been freed,
# arrays of tens of MB come from the heap, and up to 64 MB freed at its top stay
# with the process. The command's report step then ends ~40 MB above what it
# holds. A fixed threshold keeps blocks of 16 MiB and more mapped on their own
# (gone when freed) and the heap trimmed; the run takes the same time.
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD = 16 << 20


def _fixed_mmap_threshold() -> None:
    if ("MALLOC_MMAP_THRESHOLD_" in os.environ
            or "mmap_threshold" in os.environ.get("GLIBC_TUNABLES", "")):
        return                  # the user's own setting stands
    try:
        ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD)
    except (OSError, AttributeError):
        pass                    # not glibc: its allocator's own ways stand


def prepare_process() -> None:
    """The command's settings of the libraries it loads, made before they load."""
    os.environ.setdefault(*OPENBLAS_SPIN)
    for name, value in ARROW_POOL:
        os.environ.setdefault(name, value)
    _fixed_mmap_threshold()


def main() -> int:
    signal.signal(signal.SIGINT, _interrupted_at_start)
    prepare_process()
    from . import command as cli
    try:
        return cli.main()
    finally:
        # The command is over: an interrupt while the interpreter shuts down has
        # nothing to stop, and would only end the process by the signal (it then
        # takes its default action) instead of with the command's exit status.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        # Its files are closed. What is left is freed as the process ends, without
        # one last collection walking every object the run made (0.1 s of the exit
        # after an analysis of a million lines).
        gc.freeze()
