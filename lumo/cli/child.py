"""A piece of work run in a forked child process, beside the main one.

The command line draws its figures this way while it writes the tables and
the page: the child, forked before the analysis, loads matplotlib while the
parent computes, receives what it is to draw through a pipe, draws, writes
its files into the output folder being built, and sends back its answer — a
value, or the exception it raised — through a pipe. The parent waits for it
before the folder is swapped in, so a failure of either leaves nothing
half-written.

Forking is safe only when no other thread runs (a thread holding a lock at
the fork would leave it held in the child for ever): :func:`can_fork` says
whether this process is in that state, after waiting for the threads it was
given (imports started in the background). The child ignores interrupts (the
parent, which receives them too, stops it) and is killed by the kernel if
the parent dies first, so it never outlives the run.
"""
from __future__ import annotations

import ctypes
import gc
import os
import pickle
import signal
import sys
import threading
import traceback
from typing import Any, Callable, Iterable, Optional

__all__ = ["Child", "can_fork", "start"]

# prctl(2): the signal a child receives when its parent dies.
_PR_SET_PDEATHSIG = 1


class Child:
    """A forked child at work; :meth:`send` it what it waits for (if it waits), then
    :meth:`wait` for its answer, or :meth:`kill` it."""

    def __init__(self, pid: int, fd: int, what: str, input_fd: Optional[int] = None):
        self.pid: Optional[int] = pid
        self.fd: Optional[int] = fd
        self.what = what
        self.input_fd = input_fd

    def send(self, *values, leave_out=()) -> None:
        """Hand the waiting child ``values`` (pickled; the objects in ``leave_out`` arrive
        as None): they follow the arguments it was started with."""
        if self.input_fd is None:
            raise RuntimeError(f"{self.what}: the process takes no input")
        left = {id(obj) for obj in leave_out}

        class Pickler(pickle.Pickler):
            def reducer_override(self, obj):
                return (_none, ()) if id(obj) in left else NotImplemented

        fd, self.input_fd = self.input_fd, None
        try:
            with os.fdopen(fd, "wb") as pipe:
                Pickler(pipe, protocol=pickle.HIGHEST_PROTOCOL).dump(values)
        except BrokenPipeError:
            pass                # the child is gone: wait() says so

    def wait(self) -> Any:
        """The child's return value; its exception is raised here."""
        if self.pid is None or self.fd is None:
            raise RuntimeError(f"{self.what}: the process was already waited for")
        pid, fd = self.pid, self.fd
        data = bytearray()
        try:
            while True:
                piece = os.read(fd, 1 << 16)
                if not piece:
                    break
                data += piece
        finally:
            self._close()
        _, status = os.waitpid(pid, 0)
        self.pid = None
        if not data:
            raise RuntimeError(f"{self.what}: the process drawing them ended without an "
                               f"answer (exit status {os.waitstatus_to_exitcode(status)})")
        ok, value = pickle.loads(bytes(data))
        if ok:
            return value
        raise value

    def kill(self) -> None:
        """Stop the child (if it still runs) and reap it."""
        self._close()
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.pid = None

    def _close(self) -> None:
        for name in ("fd", "input_fd"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)


def _none() -> None:
    return None


def can_fork(threads: Iterable[threading.Thread] = (), timeout: float = 10.0) -> bool:
    """Whether a child may be forked now: Linux, a second core, and no thread but this
    one once ``threads`` (background imports) have ended (waited for up to ``timeout``
    seconds in all)."""
    if not (sys.platform.startswith("linux") and hasattr(os, "fork")):
        return False
    if (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
            else os.cpu_count() or 1) < 2:
        return False
    for thread in threads:
        thread.join(timeout)
    return threading.active_count() == 1


def start(fn: Callable, *args, what: str = "figures", waits: bool = False,
          prepare: Optional[Callable] = None) -> Child:
    """Run ``fn(*args)`` in a forked child; ``what`` names the work in errors.

    With ``waits`` the child first runs ``prepare()`` (imports, say: a failure
    is left to ``fn``), then waits for the values :meth:`Child.send` hands it
    and runs ``fn(*args, *values)``: forked early, it prepares on another
    core while this process works out what it will need.
    """
    read_end, write_end = os.pipe()
    input_read, input_write = os.pipe() if waits else (None, None)
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:                                    # the child
        try:
            os.close(read_end)
            if input_write is not None:
                os.close(input_write)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            _die_with(parent)
            # The parent's objects are left out of the child's collections: a
            # collection would write to each of them, copying every shared page.
            gc.freeze()
            try:
                if input_read is not None:
                    if prepare is not None:
                        try:
                            prepare()
                        except Exception:           # raised again by fn, where it counts
                            pass
                    with os.fdopen(input_read, "rb") as pipe:
                        if not pipe.peek(1):        # the parent gave up: nothing to do
                            os._exit(0)
                        # Unpickled as it arrives: the pickle is never held whole
                        # beside the objects made from it.
                        args = args + pickle.load(pipe)
                    # They live as long as the child, as the parent's objects do.
                    gc.freeze()
                payload = pickle.dumps((True, fn(*args)))
            except BaseException as e:           # sent to the parent, raised there
                e.add_note(f"(in the process drawing the {what}:)\n" + "".join(
                    traceback.format_exception(type(e), e, e.__traceback__)).rstrip())
                payload = _pickled_error(e)
            view = memoryview(payload)
            while view:
                view = view[os.write(write_end, view):]
        finally:
            os._exit(0)
    os.close(write_end)
    if input_read is not None:
        os.close(input_read)
    return Child(pid, read_end, what, input_write)


def _die_with(parent: int) -> None:
    """Ask the kernel to kill this process when its parent dies; leave now if it has."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


def _pickled_error(error: BaseException) -> bytes:
    try:
        return pickle.dumps((False, error))
    except Exception:
        return pickle.dumps((False, RuntimeError("".join(
            traceback.format_exception(type(error), error, error.__traceback__)))))
