"""Folders written whole or not at all, with a manifest that says what lumo wrote.

:func:`replace_folder` builds the new folder beside the target and swaps it
in with one rename: at any moment — a failure, a kill — the target holds
either the previous complete folder or the new complete one. On Linux the
swap is ``renameat2(RENAME_EXCHANGE)``, a single atomic step even when the
target exists; elsewhere the old folder is first renamed aside.

Every folder written this way holds :data:`MANIFEST`, a JSON file listing
each file with its size and SHA-256, what kind of folder it is, and whatever
the writer adds. A target that exists, is not empty and has no manifest was
not written by lumo, and is never replaced.
"""
from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import hashlib
import json
import os
import re
import shutil
import socket
import tempfile
import warnings
from typing import Iterator, Optional

from .._util.text import listing

__all__ = ["MANIFEST", "TargetRefused", "replace_folder", "check_target", "contains", "unlisted",
           "read_manifest", "verify_files", "file_digest", "settle", "Folder",
           "owner", "started"]

MANIFEST = "lumo-manifest.json"
FORMAT = 1
_RENAME_EXCHANGE = 2


class TargetRefused(ValueError):
    """An output folder lumo may not replace (it holds what lumo did not write)."""


def check_target(target: str, kind: str, argument: str) -> str:
    """The absolute target path, after checking lumo may replace it; ValueError otherwise.

    Replacing a folder deletes what it held, so only a folder every entry of
    which this folder's manifest lists (as lumo wrote it: a plain file of the
    listed size, in a subfolder that holds listed files) may be replaced. A
    symbolic link, the current folder or one that contains it, and anything
    that is not a folder are refused too.
    """
    if not isinstance(target, (str, os.PathLike)) or not os.fspath(target).strip():
        raise TargetRefused(f"{argument}: an output folder is needed, got {target!r}")
    given = os.fspath(target)
    path = os.path.abspath(given)
    if os.path.islink(path):
        raise TargetRefused(f"{argument}: {given!r} is a symbolic link; name the folder itself")
    if contains(path, os.getcwd()):
        raise TargetRefused(f"{argument}: {given!r} is the current folder or holds it; "
                            "name a folder of its own, e.g. lumo-output")
    if os.path.lexists(path):
        if not os.path.isdir(path):
            raise TargetRefused(f"{argument}: {given!r} exists and is not a folder")
        entries = os.listdir(path)
        if entries:
            found = _manifest_kind(os.path.join(path, MANIFEST)) if MANIFEST in entries else None
            if MANIFEST in entries and found is not None and found != kind:
                raise TargetRefused(f"{argument}: {given!r} holds a lumo {found}, not a {kind}; "
                                    "name another folder")
            foreign = unlisted(path)
            if foreign:
                raise TargetRefused(
                    f"{argument}: {given!r} holds files lumo did not write "
                    f"({listing(foreign, 3)}); name a new or empty folder, or move them out")
    parent = os.path.dirname(path)
    probe_dir = parent
    while not os.path.exists(probe_dir):
        probe_dir = os.path.dirname(probe_dir)
    if not os.access(probe_dir, os.W_OK | os.X_OK):
        raise TargetRefused(f"{argument}: cannot write to {given!r} "
                            f"({probe_dir} is not writable)")
    return path


def contains(folder: str, path: str) -> bool:
    """Whether ``path`` is ``folder`` or lies inside it, whatever links lead there."""
    folder, path = os.path.realpath(folder), os.path.realpath(path)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def unlisted(folder: str) -> list:
    """What ``folder`` holds that its manifest does not list as a file lumo wrote
    (relative paths, sorted; a subfolder holding nothing listed is named as
    ``sub/``). Without a readable manifest, every entry."""
    listed = _listed_files(os.path.join(folder, MANIFEST))
    if listed is None:
        return sorted(os.listdir(folder))
    foreign = []
    for root, dirs, names in os.walk(folder):
        rel_root = os.path.relpath(root, folder).replace(os.sep, "/")
        prefix = "" if rel_root == "." else rel_root + "/"
        for name in sorted(dirs):
            full = os.path.join(root, name)
            rel = prefix + name
            if os.path.islink(full) or not any(f.startswith(rel + "/") for f in listed):
                foreign.append(rel + "/")
        # os.walk goes on only into the subfolders that hold listed files.
        dirs[:] = [d for d in dirs if prefix + d + "/" not in foreign]
        for name in names:
            rel = prefix + name
            if rel == MANIFEST:
                continue
            full = os.path.join(root, name)
            try:
                st = os.lstat(full)
            except OSError:
                continue
            entry = listed.get(rel)
            # A file of another size than lumo wrote was changed since: the user's now.
            if not (os.path.isfile(full) and not os.path.islink(full)
                    and isinstance(entry, dict) and entry.get("size") == st.st_size):
                foreign.append(rel)
    return sorted(foreign)


def _listed_files(path: str) -> Optional[dict]:
    try:
        with open(path, encoding="utf-8") as fh:
            manifest = json.load(fh)
        files = manifest.get("files") if manifest.get("written_by") == "lumo" else None
    except (OSError, ValueError, AttributeError, RecursionError):
        return None
    return files if isinstance(files, dict) else None


def _manifest_kind(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8") as fh:
            return json.load(fh).get("kind")
    except (OSError, ValueError, AttributeError, RecursionError):
        return None


def file_digest(path: str) -> str:
    with open(path, "rb") as fh:
        return _digest(fh)


def _digest(fh) -> str:
    h = hashlib.sha256()
    for block in iter(lambda: fh.read(1 << 20), b""):
        h.update(block)
    return h.hexdigest()


class Folder(str):
    """The path of a folder being built (what :func:`replace_folder` yields), with the
    files in it that are complete already: absolute path → (size, mtime_ns, sha256),
    their data on disk (see :meth:`settle`). Those entries belong to this one
    folder and go with it."""
    settled: dict

    def __new__(cls, path: str):
        self = super().__new__(cls, path)
        self.settled = {}
        return self

    def settle(self, paths) -> dict:
        """:func:`settle` the files and note them for this folder's manifest."""
        return self.note(settle(paths))

    def note(self, entries: dict) -> dict:
        """Take entries :func:`settle` returned (in this process or another one)."""
        self.settled.update(entries)
        return entries

    def digest_of(self, path: str, st: os.stat_result) -> Optional[str]:
        """The SHA-256 noted for ``path`` if the file is still as it was then, else None."""
        entry = self.settled.get(os.path.abspath(path))
        return entry[2] if entry is not None and entry[:2] == (st.st_size, st.st_mtime_ns) \
            else None


def settle(paths) -> dict:
    """Put each finished file's data on disk and give its entry for a manifest.

    A writer that would otherwise sit waiting (for another process's files)
    does this early, so the end of :func:`replace_folder` has less to do: the
    entries, noted with :meth:`Folder.note`, spare it reading and flushing
    those files again. A file changed afterwards (another size or
    modification time) is read and flushed again there.
    """
    done = {}
    for path in paths:
        with open(path, "rb") as fh:
            digest = _digest(fh)
            os.fsync(fh.fileno())
            st = os.fstat(fh.fileno())
        done[os.path.abspath(path)] = (st.st_size, st.st_mtime_ns, digest)
    return done


def _fsync_tree(root: Folder) -> None:
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as fh:
                if root.digest_of(path, os.fstat(fh.fileno())) is None:
                    os.fsync(fh.fileno())
        _fsync_dir(folder)


def _fsync_dir(folder: str) -> None:
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _exchange(a: str, b: str) -> bool:
    """Swap two paths atomically (Linux renameat2); False where the system cannot."""
    libc_name = ctypes.util.find_library("c")
    if libc_name is None:
        return False
    libc = ctypes.CDLL(libc_name, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        return False
    at_fdcwd = -100
    rc = renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), _RENAME_EXCHANGE)
    if rc == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(err, os.strerror(err), b)


def _swap_in(new: str, target: str) -> Optional[str]:
    """Put folder ``new`` at ``target``; return where the previous folder now is (or None)."""
    for _ in range(100):
        try:
            os.rename(new, target)          # no folder there (or an empty one)
            return None
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                raise
        if _exchange(new, target):
            return new                      # the previous folder now sits at `new`
        aside = f"{new}.old"
        try:
            os.rename(target, aside)
        except FileNotFoundError:
            continue                        # removed meanwhile: try again
        os.rename(new, target)
        return aside
    raise OSError(errno.EBUSY, "the output folder keeps changing", target)


@contextlib.contextmanager
def replace_folder(target: str, kind: str, extra: Optional[dict] = None) -> Iterator[Folder]:
    """Yield a fresh folder beside ``target`` (a :class:`Folder`); on success, write its
    manifest and swap it in.

    On an exception the fresh folder is removed and ``target`` is untouched.
    ``extra`` (a dict, possibly filled in by the caller while writing) goes
    into the manifest.
    """
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    base = os.path.basename(target)
    me = owner()
    if me is not None:
        _remove_dead_scratch(parent, base, me)
    fresh = Folder(tempfile.mkdtemp(prefix=f".{base}.lumo-{me}-" if me else f".{base}.lumo-",
                                    dir=parent))
    try:
        # mkdtemp makes a private folder; the output gets a plain folder's permissions.
        os.chmod(fresh, 0o777 & ~_umask())
        yield fresh
        write_manifest(fresh, kind, extra or {})
        _fsync_tree(fresh)
        # Checked again at the swap: what was added to the target while this was
        # written is somebody's, and stays where it is.
        _still_replaceable(target)
        previous = _swap_in(fresh, target)
        _fsync_dir(parent)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    if previous is not None:
        _remove_written(previous)


def _still_replaceable(target: str) -> None:
    if os.path.islink(target):
        raise TargetRefused(f"{target!r} became a symbolic link while lumo wrote; "
                            "nothing was replaced")
    if os.path.isdir(target) and os.listdir(target):
        foreign = unlisted(target)
        if foreign:
            raise TargetRefused(f"{target!r} received files lumo did not write while it wrote "
                                f"({listing(foreign, 3)}); nothing was replaced")


def _remove_written(folder: str) -> None:
    """Remove a replaced output: the files its manifest lists, the manifest, then the
    subfolders left empty. Anything else (put there in the moment between the last
    check and the swap) is left in place, with a warning naming the folder."""
    listed = _listed_files(os.path.join(folder, MANIFEST)) or {}
    for rel in list(listed) + [MANIFEST]:
        if isinstance(rel, str) and not rel.startswith("/") and ".." not in rel.split("/"):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(folder, rel))
    for root, _, _ in sorted(os.walk(folder, topdown=False), key=lambda w: -len(w[0])):
        with contextlib.suppress(OSError):
            os.rmdir(root)                 # only when empty
    if os.path.lexists(folder):
        warnings.warn(f"the replaced output's folder {folder!r} still holds files lumo did not "
                      "write; they were kept there", RuntimeWarning, stacklevel=3)


# A scratch folder's name after ".<target>.lumo-": host@pid@start-<random>[.old].
_OWNED = re.compile(r"(?P<host>[A-Za-z0-9.-]+)@(?P<pid>[0-9]+)@(?P<start>[0-9]+)-[^@/]+")


def started(pid: int) -> Optional[int]:
    """When process ``pid`` started (clock ticks after boot, from /proc); None if there
    is no such process, or no /proc to ask."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            stat = fh.read()
        # Fields after the command name (which may hold spaces and parentheses):
        # the 22nd field of the line, starttime, is the 20th of them.
        return int(stat.rsplit(b")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def owner() -> Optional[str]:
    """This run as named in its scratch folders (host@pid@start): a pid alone can be
    reused, a pid and start time cannot. None where the start time is unknown."""
    start = started(os.getpid())
    if start is None:
        return None
    return f"{re.sub(r'[^A-Za-z0-9.-]', '-', socket.gethostname()) or 'host'}@{os.getpid()}@{start}"


def _remove_dead_scratch(parent: str, base: str, me: str) -> None:
    """Remove what runs killed while writing ``base`` left beside it: their scratch
    folders (and a previous output they had set aside). Only those of this host (that
    of ``me``, this run's :func:`owner`) whose process is gone; a folder whose owner
    may be alive, here or on another machine sharing the disk, stays."""
    host = me.split("@")[0]
    prefix = f".{base}.lumo-"
    # Without the target, a dead run's folder holding a manifest may be the only
    # whole output: a swap by renames (where the file system cannot exchange two
    # folders) cut short between its two steps. It stays.
    target_missing = not os.path.lexists(os.path.join(parent, base))
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        found = _OWNED.fullmatch(name[len(prefix):]) if name.startswith(prefix) else None
        if found is None or found["host"] != host:
            continue
        if started(int(found["pid"])) == int(found["start"]):
            continue                    # its run is still writing
        if target_missing and os.path.exists(os.path.join(parent, name, MANIFEST)):
            continue
        shutil.rmtree(os.path.join(parent, name), ignore_errors=True)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_manifest(folder: str, kind: str, extra: dict) -> None:
    noted = getattr(folder, "digest_of", lambda path, st: None)
    files = {}
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            st = os.stat(full)
            files[rel] = {"size": st.st_size,
                          "sha256": noted(full, st) or file_digest(full)}
    manifest = {"written_by": "lumo", "format": FORMAT, "kind": kind, **extra,
                "files": dict(sorted(files.items()))}
    with open(os.path.join(folder, MANIFEST), "w", encoding="utf-8") as fh:
        json.dump(manifest, fh, indent=2, ensure_ascii=False)


def read_manifest(folder: str, kind: str) -> dict:
    """The manifest of a lumo folder of ``kind``; ValueError naming the file otherwise."""
    path = os.path.join(folder, MANIFEST)
    if not os.path.exists(path):
        raise FileNotFoundError(f"no lumo {kind} in {folder!r} ({MANIFEST} is missing)")
    try:
        with open(path, encoding="utf-8") as fh:
            manifest = json.load(fh)
    except (ValueError, UnicodeDecodeError, RecursionError) as e:
        raise ValueError(f"{path}: not a readable manifest ({e})") from None
    if not isinstance(manifest, dict) or manifest.get("written_by") != "lumo" \
            or manifest.get("kind") != kind or manifest.get("format") != FORMAT \
            or not isinstance(manifest.get("files"), dict):
        raise ValueError(f"{path}: not the manifest of a lumo {kind} (format {FORMAT})")
    return manifest


def verify_files(folder: str, manifest: dict) -> None:
    """Every file the manifest lists exists with its size and SHA-256; ValueError otherwise."""
    for rel, entry in manifest["files"].items():
        if not isinstance(rel, str) or rel.startswith("/") or ".." in rel.split("/") \
                or not isinstance(entry, dict):
            raise ValueError(f"{os.path.join(folder, MANIFEST)}: bad entry {rel!r}")
        path = os.path.join(folder, rel)
        if not os.path.isfile(path):
            raise ValueError(f"{path}: missing (listed in {MANIFEST})")
        if os.path.getsize(path) != entry.get("size") or file_digest(path) != entry.get("sha256"):
            raise ValueError(f"{path}: does not match its size and SHA-256 in {MANIFEST} "
                             "(changed or damaged)")
