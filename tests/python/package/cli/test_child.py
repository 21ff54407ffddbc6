"""lumo._child: work in a forked child, its answer or its error back in the parent."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

from lumo.cli import child as _child
class Refused(Exception):
    pass


def _refuse(text):
    raise Refused(text)


def _exit_silently():
    os._exit(3)


@pytest.mark.parametrize("fn, args, expected", [
    (lambda a, b: {"sum": a + b}, (2, 3), {"sum": 5}),
    (lambda: None, (), None),
])
def test_the_childs_value_comes_back(fn, args, expected):
    assert _child.start(fn, *args).wait() == expected


def test_the_childs_error_is_raised_in_the_parent_with_its_traceback():
    with pytest.raises(Refused) as caught:
        _child.start(_refuse, "--dims: no d9").wait()
    assert str(caught.value) == "--dims: no d9"        # what the command line prints
    note = "\n".join(caught.value.__notes__)
    assert "in the process drawing the figures" in note and "_refuse" in note


def test_a_child_that_ends_without_an_answer_is_an_error():
    with pytest.raises(RuntimeError, match=r"figures: .*ended without an answer \(exit status 3\)"):
        _child.start(_exit_silently).wait()


def test_kill_stops_a_running_child_and_reaps_it():
    job = _child.start(time.sleep, 60)
    pid = job.pid
    job.kill()
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)            # reaped: no such child any more


def test_no_fork_while_another_thread_runs():
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    try:
        assert not _child.can_fork()
    finally:
        stop.set()
        other.join()
    # Threads given are waited for first.
    brief = threading.Thread(target=time.sleep, args=(0.2,))
    brief.start()
    assert _child.can_fork([brief]) == (threading.active_count() == 1)


# A parent that starts a long child, says its pid, and is then killed.
ORPHAN = """
import sys, time
from lumo.cli import child as _child
job = _child.start(time.sleep, 60)
print(job.pid, flush=True)
time.sleep(60)
"""


def _alive(pid):
    """Running (a zombie nobody reaps is dead)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_the_child_dies_with_its_parent():
    parent = subprocess.Popen([sys.executable, "-P", "-c", ORPHAN], stdout=subprocess.PIPE,
                              text=True)
    pid = int(parent.stdout.readline())
    parent.send_signal(signal.SIGKILL)
    parent.wait()
    for _ in range(100):
        if not _alive(pid):
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        pytest.fail("the child outlived its killed parent")


def test_a_waiting_child_prepares_then_works_on_what_it_is_sent():
    big = pd.DataFrame({"line": range(10)})        # the coded lines, say
    job = _child.start(lambda prefix, values, kept: (prefix, values, kept["big"]),
                       "sum", waits=True, prepare=lambda: None)
    job.send(big, {"big": big}, leave_out=(big,))
    assert job.wait() == ("sum", None, None)        # every reference to big left out
    job = _child.start(lambda prefix, values: (prefix, sum(values)), "sum", waits=True)
    job.send(list(range(10)))
    assert job.wait() == ("sum", 45)
    # Larger than a pipe holds many times over: unpickled as it arrives.
    values = np.random.default_rng(1).random((1000, 3000))
    job = _child.start(lambda a, b: (a.dtype.str, a.shape, a.tobytes() == b[::-1]),
                       waits=True)
    job.send(values, values.tobytes()[::-1])
    assert job.wait() == (values.dtype.str, values.shape, True)


def test_a_waiting_child_that_is_never_sent_anything_is_killed_cleanly():
    job = _child.start(lambda x: x, waits=True, prepare=lambda: time.sleep(0.1))
    pid = job.pid
    job.kill()
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)
