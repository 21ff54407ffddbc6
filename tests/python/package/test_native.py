"""The package's own kernels (``lumo._native``) keep the signatures their committed stub
states: a changed signature, default or help text shows as a diff. After a deliberate
change, regenerate it with
    python -m nanobind.stubgen -m lumo._native -O /tmp/stubs
and copy /tmp/stubs/_native.pyi to lumo/_native.pyi."""
import difflib
import pathlib
import subprocess
import sys

import lumo

COMMITTED = pathlib.Path(lumo.__file__).parent / "_native.pyi"


def test_the_native_module_matches_its_committed_stub(tmp_path):
    # From an empty folder: stubgen puts the current folder first on the path, where a
    # checkout's lumo/ (without the built module) would shadow the one under test.
    subprocess.run([sys.executable, "-P", "-m", "nanobind.stubgen", "-m", "lumo._native", "-q",
                    "-O", str(tmp_path)], check=True, cwd=tmp_path)
    want = COMMITTED.read_text().splitlines(keepends=True)
    have = (tmp_path / "_native.pyi").read_text().splitlines(keepends=True)
    assert have == want, "".join(difflib.unified_diff(want, have, "lumo/_native.pyi",
                                                      "generated"))
