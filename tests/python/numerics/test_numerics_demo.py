"""The _lumo-level demo runs and shows what was planted in its data."""
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[3] / "examples" / "numerics_demo.py"


def test_demo_reports_planted_structure_and_writes_figure(tmp_path):
    pytest = __import__("pytest")
    pytest.importorskip("matplotlib")
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                            cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    report = result.stdout
    assert "Graph ⊂ Data  1.00" in report                     # the planted nested code
    assert "best lag +1 session(s)" in report                 # Class B trails Class A
    assert "Challenge & Revision" in report and "Agreement & Summary" in report
    assert (tmp_path / "numerics-demo-output" / "zorva.png").stat().st_size > 10_000
