"""The generated type stubs let mypy check callers of _lumo."""
import pathlib
import subprocess
import sys

import pytest

TYPING = pathlib.Path(__file__).resolve().parents[2] / "typing"


def run_mypy(path):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict-optional",
         "--python-version", f"{sys.version_info.major}.{sys.version_info.minor}", str(path)],
        capture_output=True, text=True, cwd=TYPING)


@pytest.fixture(scope="module")
def mypy_available():
    pytest.importorskip("mypy")


def test_typed_usage_passes(mypy_available):
    result = run_mypy(TYPING / "usage.py")
    assert result.returncode == 0, result.stdout + result.stderr


def test_wrong_argument_types_are_reported(mypy_available):
    result = run_mypy(TYPING / "misuse.py")
    assert result.returncode == 1
    out = result.stdout
    assert 'Argument 1 to "choose_two" has incompatible type "str"' in out, out
    assert 'Argument 1 to "mean_ci" has incompatible type "list[list[float]]"' in out, out
    assert 'Argument "conf_level" to "mean_ci" has incompatible type "str"' in out, out
    assert 'Argument "diagonal" to "n_connections" has incompatible type "float"' in out, out
