"""The run's record: the manifest says what went in and with what, and lumo-config.json runs
the analysis again to the same bytes."""
import hashlib
import json
import warnings

import pandas as pd
import pytest

from lumo.cli import command as cli
from lumo.cli.record import CONFIG

from designs import DESIGN_CODES, study_lines
from sample import CODES, SAMPLE

ARGS = ["analyze", str(SAMPLE), "--units", "class", "student", "--conversation", "conversation",
        "--codes", *CODES, "--quiet"]
TABLES = ["networks.csv", "points.csv", "nodes.csv", "stats.csv", "methods.md"]


def analyze(args, out):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cli.main(args + ["--out", str(out)]) == 0


@pytest.mark.parametrize("options", [
    # No --seed: the one drawn is recorded; --window all is None, not the default window.
    ["--compare", "class", "Class A", "Class B", "--time", "session"],
    ["--model", "pooled", "--weighted", "--window", "all", "--compare", "class", "--dims", "3"],
])
def test_the_config_runs_the_analysis_again_to_the_same_bytes(tmp_path, options):
    analyze(ARGS + options, tmp_path / "first")
    config = tmp_path / "first" / CONFIG
    analyze(["analyze", "--config", str(config), "--quiet"], tmp_path / "again")
    for name in TABLES:
        assert (tmp_path / "again" / name).read_bytes() == \
            (tmp_path / "first" / name).read_bytes() or name == "methods.md", name
    assert (tmp_path / "again" / CONFIG).read_bytes() == config.read_bytes()
    # An option given beside --config changes what it records.
    analyze(["analyze", "--config", str(config), "--dims", "2", "--quiet"], tmp_path / "two")
    assert json.loads((tmp_path / "two" / CONFIG).read_text())["parameters"]["dims"] == 2


def test_the_manifest_records_input_versions_seed_and_how_the_file_was_read(tmp_path):
    lines = study_lines(teams_per_condition=2, speakers=3, lines=10)
    lines["team"] = lines["team"].str.replace("T", "Tü")
    path = tmp_path / "study.csv"
    lines.to_csv(path, index=False, sep=";", encoding="latin-1")
    analyze(["analyze", str(path), "--units", "team", "student", "--conversation", "talk",
             "--codes", *DESIGN_CODES, "--compare", "condition", "--quiet"], tmp_path / "out")
    manifest = json.loads((tmp_path / "out" / "lumo-manifest.json").read_text())
    assert manifest["input"] == [{"path": str(path), "size": path.stat().st_size,
                                  "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}]
    assert manifest["read"] == {"sep": ";", "encoding": "cp1252"}
    assert {"lumo", "python", "numpy", "scipy", "pandas", "statsmodels", "pyarrow",
            "blas"} <= set(manifest["versions"])
    assert manifest["seed_drawn"] and manifest["parameters"]["seed"] == manifest["seed"]
    stats = pd.read_csv(tmp_path / "out" / "stats.csv")
    assert stats["test"].str.contains(f"seed {manifest['seed']}").any()
    assert CONFIG in manifest["files"]


@pytest.mark.parametrize("content, message", [
    (None, "--config: cannot read"), ("{", "is not a lumo-config.json"),
    ('{"parameters": {"units": ["u"]}}', "no parameters with a file"),
    ('{"parameters": {"file": "x.csv", "colour": 1}}', "unknown parameter 'colour'"),
])
def test_a_config_it_cannot_read_is_one_line_naming_the_option(tmp_path, capsys, content,
                                                                message):
    path = tmp_path / "c.json"
    if content is not None:
        path.write_text(content)
    assert cli.main(["analyze", "--config", str(path), "--out", str(tmp_path / "o")]) == 2
    err = capsys.readouterr().err.strip()
    assert err.startswith("lumo: error: --config: ") and message in err
    assert not (tmp_path / "o").exists()


def test_a_csv_on_standard_input_is_analysed_and_recorded_by_its_digest(tmp_path):
    import subprocess
    import sys
    data = SAMPLE.read_bytes()
    res = subprocess.run([sys.executable, "-P", "-m", "lumo.cli", *ARGS[:1], "-", *ARGS[2:],
                          "--out", str(tmp_path / "out")], input=data, capture_output=True,
                         cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    manifest = json.loads((tmp_path / "out" / "lumo-manifest.json").read_text())
    assert manifest["input"] == [{"path": "-", "size": len(data),
                                  "sha256": hashlib.sha256(data).hexdigest()}]
    first = tmp_path / "first"
    analyze(ARGS, first)
    assert (tmp_path / "out" / "networks.csv").read_bytes() == \
        (first / "networks.csv").read_bytes()
