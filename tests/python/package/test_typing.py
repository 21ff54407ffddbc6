"""The lumo package type-checks cleanly with mypy (it ships py.typed)."""
import pathlib
import subprocess
import sys

import pytest

import lumo


def test_lumo_passes_mypy(tmp_path):
    pytest.importorskip("mypy")
    package = pathlib.Path(lumo.__file__).parent
    assert (package / "py.typed").exists()
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental",
         "--cache-dir", str(tmp_path), "-p", "lumo"],
        capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
