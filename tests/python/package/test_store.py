"""Keeping a model: an exact round trip, whole folders, verified loads."""
import json
import os

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo import outputs
from sample import GROUPS


def test_save_and_load_round_trip_exactly(tmp_path, models):
    for name, m in models.items():
        m.save(tmp_path / name)
        back = lumo.load(tmp_path / name)
        for attr in ("points", "loadings", "node_positions", "centroids", "fit", "normalized"):
            pd.testing.assert_frame_equal(getattr(back, attr), getattr(m, attr), check_exact=True)
        pd.testing.assert_frame_equal(back.acc.networks, m.acc.networks, check_exact=True)
        pd.testing.assert_frame_equal(back.units, m.units, check_exact=True)
        pd.testing.assert_series_equal(back.variance_explained, m.variance_explained)
        np.testing.assert_array_equal(back.state.centred, m.state.centred)
        assert back.rotation == m.rotation and back.acc.params == m.acc.params
        pd.testing.assert_frame_equal(back.compare(*GROUPS, permutations=50, seed=1),
                                      m.compare(*GROUPS, permutations=50, seed=1))
        np.testing.assert_array_equal(back.project(m.acc).to_numpy(), m.points.to_numpy())
    with pytest.raises(FileNotFoundError):
        lumo.load(tmp_path / "nothing")


@pytest.fixture
def saved(tmp_path, models):
    models["svd"].save(tmp_path / "m2")
    return tmp_path / "m2"


def _rewrite_manifest(folder, change):
    path = folder / "lumo-manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    for name, entry in manifest["files"].items():          # keep the checksums honest
        entry["size"] = (folder / name).stat().st_size
        entry["sha256"] = outputs.file_digest(str(folder / name))
    path.write_text(json.dumps(manifest))


def test_a_flipped_byte_anywhere_is_refused_naming_the_file(saved):
    for path in sorted(saved.glob("*.parquet")):
        original = path.read_bytes()
        damaged = bytearray(original)
        damaged[len(damaged) // 2] ^= 0x01
        path.write_bytes(bytes(damaged))
        with pytest.raises(ValueError, match=path.name):
            lumo.load(saved)
        path.write_bytes(original)
    lumo.load(saved)


def test_tables_of_another_model_are_refused(tmp_path, saved, acc):
    """The saved model has 3 dimensions; tables of a 2-dimension model do not fit it."""
    lumo.Model(acc, dims=2).save(tmp_path / "m2d")
    for name in ("points", "loadings"):
        original = (saved / f"{name}.parquet").read_bytes()
        (saved / f"{name}.parquet").write_bytes((tmp_path / "m2d" / f"{name}.parquet").read_bytes())
        with pytest.raises(ValueError, match="SHA-256"):
            lumo.load(saved)
        _rewrite_manifest(saved, lambda m: None)            # now the checksums fit
        with pytest.raises(ValueError, match=f"{name}.parquet: shape"):
            lumo.load(saved)
        (saved / f"{name}.parquet").write_bytes(original)
        _rewrite_manifest(saved, lambda m: None)
    lumo.load(saved)


@pytest.mark.parametrize("change, message", [
    (lambda m: m["state"].update(rotation={"kind": "foo"}), "unknown rotation"),
    (lambda m: m["state"].update(rotation="foo"), "unknown rotation"),
    (lambda m: m["shape"].update(dims=2.5), "shape"),
    (lambda m: m.pop("shape"), "incomplete"),
    (lambda m: m.update(kind="analysis"), "not the manifest of a lumo model"),
])
def test_a_manifest_that_does_not_describe_the_model_is_refused(saved, change, message):
    _rewrite_manifest(saved, change)
    with pytest.raises(ValueError, match=message):
        lumo.load(saved)


def test_an_unreadable_manifest_is_a_value_error_naming_it(saved):
    (saved / "lumo-manifest.json").write_text("{not json")
    with pytest.raises(ValueError, match="lumo-manifest.json"):
        lumo.load(saved)


def test_mixed_tables_with_matching_shapes_are_refused(tmp_path, saved, acc):
    other = lumo.Model(acc, dims=3, rotation=("class", "Class A", "Class B"))
    other.save(tmp_path / "other")
    (saved / "points.parquet").write_bytes((tmp_path / "other" / "points.parquet").read_bytes())
    _rewrite_manifest(saved, lambda m: None)
    with pytest.raises(ValueError, match="come from different models"):
        lumo.load(saved)


def test_save_refuses_a_folder_it_did_not_write(tmp_path, models):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "draft.txt").write_text("mine")
    with pytest.raises(ValueError, match="holds files lumo did not write"):
        models["svd"].save(folder)
    assert sorted(os.listdir(folder)) == ["draft.txt"]
