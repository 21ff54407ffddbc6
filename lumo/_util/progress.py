"""A progress bar on stderr for long work, shown only when the work is long."""
from __future__ import annotations

import contextlib
import importlib.util
import sys

# Seconds before a bar appears: short calls stay silent.
DELAY_SECONDS = 1.0


@contextlib.contextmanager
def progress(total: int, enabled=None, unit: str = "it", desc: str = "accumulating"):
    """A tqdm bar when enabled (None: only after DELAY_SECONDS); a no-op otherwise."""
    if enabled is False:
        yield _Silent()
        return
    tqdm = _bar_class()
    bar = tqdm(total=total, unit=unit, desc=desc, file=sys.stderr, leave=False,
               delay=0.0 if enabled else DELAY_SECONDS, unit_scale=True, dynamic_ncols=True)
    try:
        yield bar
    finally:
        bar.close()


def _bar_class():
    """tqdm's notebook bar where its widgets can be drawn, else its text bar: without
    ipywidgets the notebook one only warns ("IProgress not found") and prints nothing."""
    if importlib.util.find_spec("ipywidgets") is None:
        from tqdm.std import tqdm
        return tqdm
    from tqdm.auto import tqdm
    return tqdm


class _Silent:
    def update(self, n=1):
        pass
