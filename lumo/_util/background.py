"""Work started on a daemon thread while the main line goes on (imports, mostly)."""
from __future__ import annotations

import threading
from typing import Callable

__all__ = ["in_background"]


def in_background(work: Callable[[], object], name: str) -> threading.Thread:
    """Start ``work()`` on a daemon thread called ``name``; return the thread.

    A failure is dropped: the work is a head start on something its user does
    again (an import, a template's compilation), which meets the same failure
    where it is reported.
    """
    def run():
        try:
            work()
        except Exception:       # met again, and reported, by the work's own user
            pass

    thread = threading.Thread(target=run, name=name, daemon=True)
    thread.start()
    return thread
