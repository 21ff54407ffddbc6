"""Keeping a model: an exact round trip, whole folders, verified loads."""
import hashlib
import json
import math
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import lumo
from lumo.io import folders as outputs
from sample import CODES, GROUPS, UNITS

# Where networks.parquet's footer keeps its record of the model.
RECORD = b"lumo.model"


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


def _digest(manifest):
    """SHA-256 of the manifest's JSON without its digest: sorted keys, no spaces, UTF-8."""
    rest = {k: v for k, v in manifest.items() if k != "digest"}
    return hashlib.sha256(json.dumps(rest, sort_keys=True, separators=(",", ":"),
                                     ensure_ascii=False).encode()).hexdigest()


def _rewrite_manifest(folder, change, rehash=True):
    """Apply ``change`` to the manifest; with ``rehash`` the checksums and the digest are
    made to fit again, as a careful hand edit would leave them."""
    path = folder / "lumo-manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    if rehash:
        for name, entry in manifest["files"].items():
            if (folder / name).is_file():
                entry["size"] = (folder / name).stat().st_size
                entry["sha256"] = outputs.file_digest(str(folder / name))
        manifest["digest"] = _digest(manifest)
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


# ---------------------------------------------------------------- edits a load refuses
@pytest.fixture(scope="module")
def condition_model(acc):
    """A means rotation on a unit attribute that is not part of the unit's name."""
    units = acc.units.assign(condition=["x", "y"] * 8)
    other = lumo.Accumulation(acc.networks, units, acc.codes, acc.params, acc.line_counts)
    return lumo.Model(other, dims=3, rotation=lumo.MeansRotation("condition"))


@pytest.fixture
def every_model(models, condition_model):
    return {**models, "condition": condition_model}


def _description(manifest):
    return {k: manifest[k] for k in ("lumo_version", "shape", "accumulation", "codes", "state")}


def _replace_table(path, frame):
    """Write ``frame`` at ``path`` with the file's record of its model kept, as a careful
    forger would: what is left to find the edit is the refit."""
    kept = {k: v for k, v in (pq.read_schema(path).metadata or {}).items() if k != b"pandas"}
    table = pa.Table.from_pandas(frame)
    pq.write_table(table.replace_schema_metadata({**table.schema.metadata, **kept}), path)


def _edit_table(folder, name, change):
    path = folder / f"{name}.parquet"
    _replace_table(path, change(pd.read_parquet(path)))


def _record_like_the_manifest(folder):
    """networks.parquet's record made to say what the manifest says (a forgery)."""
    description = _description(json.loads((folder / "lumo-manifest.json").read_text()))
    path = folder / "networks.parquet"
    table = pq.read_table(path)
    pq.write_table(table.replace_schema_metadata(
        {**table.schema.metadata, RECORD: json.dumps(description).encode()}), path)


def _set(section, **values):
    return lambda m: m[section].update(values)


def _swap_two_codes(m):
    for codes in (m["codes"], m["accumulation"]["codes"]):
        codes[0], codes[1] = codes[1], codes[0]


MEANS = {"kind": "means", "column": "class", "groups": list(GROUPS[1:])}

MANIFEST_EDITS = {
    "window 4 → 5": ("svd", _set("accumulation", window=5)),
    "window of the whole conversation": ("svd", _set("accumulation", window=None)),
    "window 0": ("svd", _set("accumulation", window=0)),
    "model 'bogus'": ("svd", _set("accumulation", model="bogus")),
    "model pooled": ("svd", _set("accumulation", model="pooled")),
    "model directed": ("svd", _set("accumulation", model="directed")),
    "directed": ("svd", _set("accumulation", directed=True)),
    "alpha 7": ("svd", _set("accumulation", alpha=7)),
    "alpha 0.2": ("svd", _set("accumulation", alpha=0.2)),
    "weighted": ("svd", _set("accumulation", weighted=True)),
    "parameters as text": ("svd", lambda m: m.update(accumulation="window")),
    "two codes swapped": ("svd", _swap_two_codes),
    "codes a number": ("svd", lambda m: m.update(codes=5)),
    "rotation svd → means": ("svd", _set("state", rotation=MEANS)),
    "rotation means → svd": ("group", _set("state", rotation={"kind": "svd"})),
    "rotation column class → blass": ("group", lambda m: m["state"]["rotation"].update(
        column="blass")),
    "rotation groups reversed": ("group", lambda m: m["state"]["rotation"]["groups"].reverse()),
    "rotation by regression": ("svd", _set("state", rotation={"kind": "regression",
                                                              "columns": ["class"]})),
    "dims 3 → 2": ("svd", lambda m: (m["state"].update(dims=2), m["shape"].update(dims=2))),
    "state null": ("svd", lambda m: m.update(state=None)),
    "one unit more": ("svd", _set("shape", units=17)),
    "a shape of Infinity": ("svd", _set("shape", units=math.inf)),
    "a shape as text": ("svd", _set("shape", units="16")),
    "a left-out unit": ("svd", _set("shape", left_out=1)),
    "another lumo version": ("svd", lambda m: m.update(lumo_version="9.9")),
    "a field of its own": ("svd", lambda m: m.update(note="mine")),
    "a table not listed": ("svd", lambda m: m["files"].pop("fit.parquet")),
}


@pytest.mark.parametrize("rehash", [True, False], ids=["re-hashed", "digest left stale"])
@pytest.mark.parametrize("which, change", MANIFEST_EDITS.values(), ids=MANIFEST_EDITS)
def test_an_edited_manifest_is_refused_naming_it(tmp_path, models, which, change, rehash):
    models[which].save(tmp_path / "m")
    _rewrite_manifest(tmp_path / "m", change, rehash)
    with pytest.raises(ValueError, match="lumo-manifest.json: "):
        lumo.load(tmp_path / "m")


# Edits written into networks.parquet's record as well: the parameter checks and the
# refit find them, and the message names the file that disagrees.
RECORDED_EDITS = {
    name: (*MANIFEST_EDITS[name], file) for name, file in [
        ("window 0", "lumo-manifest.json"), ("model 'bogus'", "lumo-manifest.json"),
        ("directed", "lumo-manifest.json"), ("alpha 7", "lumo-manifest.json"),
        ("two codes swapped", "networks.parquet"), ("rotation svd → means", "loadings.parquet"),
        ("rotation means → svd", "loadings.parquet"),
        ("rotation column class → blass", "lumo-manifest.json"),
        ("rotation groups reversed", "loadings.parquet"), ("dims 3 → 2", "loadings.parquet"),
        ("one unit more", "units.parquet")]}


@pytest.mark.parametrize("which, change, file", RECORDED_EDITS.values(), ids=RECORDED_EDITS)
def test_an_edit_recorded_in_the_networks_too_is_still_refused(tmp_path, models, which,
                                                                change, file):
    folder = tmp_path / "m"
    models[which].save(folder)
    _rewrite_manifest(folder, change)
    _record_like_the_manifest(folder)
    _rewrite_manifest(folder, lambda m: None)
    with pytest.raises(ValueError, match=f"{file}: "):
        lumo.load(folder)


def _swap_condition(t):
    return t.assign(condition=["y", "x"] + t["condition"].tolist()[2:])


def _reverse_units_everywhere(folder, others):
    for name in ("networks", "units", "line_counts", "normalized", "centred", "points",
                 "centroids"):
        _edit_table(folder, name, lambda t: t.iloc[::-1].reset_index(drop=True)
                    if isinstance(t.index, pd.RangeIndex) else t.iloc[::-1])


def _copy_rotated(folder, others):
    for name in ("loadings", "points", "centroids", "node_positions", "fit",
                 "variance_explained"):
        (folder / f"{name}.parquet").write_bytes((others["group"] / f"{name}.parquet")
                                                 .read_bytes())


def _edit(name, change):
    return lambda folder, others: _edit_table(folder, name, change)


TABLE_EDITS = {
    "two units' labels swapped": ("svd", "units.parquet", _edit(
        "units", lambda t: t.iloc[[15, *range(1, 15), 0]].reset_index(drop=True))),
    "unit rows reversed": ("svd", "units.parquet", _edit(
        "units", lambda t: t.iloc[::-1].reset_index(drop=True))),
    "unit rows reversed in every table": ("svd", "units.parquet", _reverse_units_everywhere),
    "the attribute of a rotation swapped": ("condition", "loadings.parquet",
                                            _edit("units", _swap_condition)),
    "networks of another model": ("svd", "normalized.parquet", lambda folder, others:
                                  _replace_table(folder / "networks.parquet",
                                                 others["window 2"])),
    "networks that are not line counts": ("svd", "networks.parquet",
                                          _edit("networks", lambda t: t * 1.5)),
    "the axes of another rotation": ("svd", "loadings.parquet", _copy_rotated),
    "fit edited": ("svd", "fit.parquet", _edit("fit", lambda t: t.assign(
        pearson=t["pearson"] * 0.9))),
    "fit exact by construction": ("svd", "fit.parquet", _edit("fit", lambda t: t.assign(
        exact_by_construction=True))),
    "variance explained edited": ("group", "variance_explained.parquet", _edit(
        "variance_explained", lambda t: t * 0.9)),
    "node positions edited": ("svd", "node_positions.parquet", _edit(
        "node_positions", lambda t: t.assign(d1=t["d1"] * 1.1))),
    "centroids edited": ("svd", "centroids.parquet", _edit(
        "centroids", lambda t: t.assign(d2=t["d2"] + 0.01))),
    "units without lines": ("svd", "line_counts.parquet", _edit("line_counts",
                                                                  lambda t: t * 0)),
    "points stored as text": ("svd", "points.parquet", _edit("points",
                                                             lambda t: t.astype(str))),
    "a left-out unit added": ("svd", "left_out.parquet", _edit("left_out", lambda t: pd.concat(
        [t, pd.DataFrame({"class": ["Class C"], "student": ["C01"]})], ignore_index=True))),
}


@pytest.fixture(scope="module")
def others(tmp_path_factory, data, models):
    """What the table edits take from other models: a saved group model, and networks of
    the same units and codes accumulated with another window."""
    folder = tmp_path_factory.mktemp("others") / "group"
    models["group"].save(folder)
    window_2 = lumo.accumulate(data, units=UNITS, conversation="conversation", codes=CODES,
                               window=2)
    return {"group": folder, "window 2": window_2.networks}


@pytest.mark.parametrize("which, file, edit", TABLE_EDITS.values(), ids=TABLE_EDITS)
def test_an_edited_table_is_refused_naming_it(tmp_path, every_model, others, which, file,
                                              edit):
    folder = tmp_path / "m"
    every_model[which].save(folder)
    edit(folder, others)
    _rewrite_manifest(folder, lambda m: None)
    with pytest.raises(ValueError, match=f"{file}: "):
        lumo.load(folder)


@pytest.mark.parametrize("old, new", [
    ('"state": {', '"state": {"deep": ' + "[" * 100_000 + "]" * 100_000 + ", "),
    ('"units": 16', '"units": 1' + "0" * 5000),
    ('"dims": 3', '"dims": 1e999'),
], ids=["nested deeply", "more digits than a number may have", "an infinity"])
def test_a_malformed_manifest_is_one_value_error_naming_it(saved, old, new):
    path = saved / "lumo-manifest.json"
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))
    with pytest.raises(ValueError, match="lumo-manifest.json: "):
        lumo.load(saved)


def test_a_folder_without_a_digest_is_refused_saying_what_to_do(saved):
    _rewrite_manifest(saved, lambda m: m.pop("digest"), rehash=False)
    with pytest.raises(ValueError, match="lumo-manifest.json: has no digest.*save it"):
        lumo.load(saved)


def test_a_table_that_would_expand_far_beyond_its_shape_is_refused_unread(saved, monkeypatch):
    path = saved / "points.parquet"
    chunk = pa.table({f"d{j + 1}": np.zeros(2 ** 20) for j in range(3)})
    with pq.ParquetWriter(path, chunk.schema) as writer:
        for _ in range(40):
            writer.write_table(chunk)
    assert path.stat().st_size < 2 ** 20        # 1 GB of float64 once read
    _rewrite_manifest(saved, lambda m: None)
    read, read_parquet = [], pd.read_parquet
    monkeypatch.setattr(pd, "read_parquet", lambda p, *args, **kwargs: (
        read.append(os.fspath(p)), read_parquet(p, *args, **kwargs))[1])
    with pytest.raises(ValueError, match="points.parquet: shape: 41,943,040 rows"):
        lumo.load(saved)
    assert str(path) not in read


# ---------------------------------------------------------------- bit flips
def _assert_same_model(back, m):
    for name in m.state.field_names():
        mine, theirs = getattr(back.state, name), getattr(m.state, name)
        if name == "acc":
            pd.testing.assert_frame_equal(mine.networks, theirs.networks, check_exact=True)
            pd.testing.assert_frame_equal(mine.units, theirs.units, check_exact=True)
            pd.testing.assert_series_equal(mine.line_counts, theirs.line_counts)
            assert mine.params == theirs.params and list(mine.codes) == list(theirs.codes)
        elif isinstance(theirs, pd.DataFrame):
            pd.testing.assert_frame_equal(mine, theirs, check_exact=True)
        elif isinstance(theirs, pd.Series):
            pd.testing.assert_series_equal(mine, theirs, check_exact=True)
        elif isinstance(theirs, np.ndarray):
            np.testing.assert_array_equal(mine, theirs)
        else:
            assert mine == theirs and type(mine) is type(theirs)


def _flip_and_load(folder, model, bits):
    """Flip each bit of the manifest in turn: a load refuses it or gives the same model."""
    path = folder / "lumo-manifest.json"
    original = path.read_bytes()
    refused = 0
    for bit in bits:
        damaged = bytearray(original)
        damaged[bit // 8] ^= 1 << (bit % 8)
        path.write_bytes(bytes(damaged))
        try:
            back = lumo.load(folder)
        except ValueError:
            refused += 1
            continue
        _assert_same_model(back, model)
    path.write_bytes(original)
    return refused


def test_single_bit_flips_of_the_manifest_are_refused_or_change_nothing(saved, models):
    """Half the flips fall in the fields that describe the model, where a flip changes
    the model rather than a checksum; half anywhere."""
    text = (saved / "lumo-manifest.json").read_bytes()
    described = text.index(b'"files"')
    rng = np.random.default_rng(np.random.SeedSequence(20270102))
    bits = np.concatenate([rng.choice(described * 8, 25, replace=False),
                           rng.choice(len(text) * 8, 25, replace=False)])
    assert _flip_and_load(saved, models["svd"], bits) == len(bits)


@pytest.mark.skipif(os.environ.get("LUMO_MANIFEST_FLIPS") != "all",
                    reason="every bit of two manifests (about 45,000 loads): "
                           "LUMO_MANIFEST_FLIPS=all")
@pytest.mark.parametrize("which", ["svd", "group"])
def test_every_single_bit_flip_of_the_manifest_is_refused(tmp_path, models, which):
    models[which].save(tmp_path / "m")
    bits = range((tmp_path / "m" / "lumo-manifest.json").stat().st_size * 8)
    assert _flip_and_load(tmp_path / "m", models[which], bits) == len(bits)


def test_save_refuses_a_folder_it_did_not_write(tmp_path, models):
    folder = tmp_path / "notes"
    folder.mkdir()
    (folder / "draft.txt").write_text("mine")
    with pytest.raises(ValueError, match="holds files lumo did not write"):
        models["svd"].save(folder)
    assert sorted(os.listdir(folder)) == ["draft.txt"]


def test_save_keeps_what_a_user_added_to_a_model_folder(tmp_path, models):
    folder = tmp_path / "model"
    models["svd"].save(folder)
    (folder / "notes.txt").write_text("mine")
    with pytest.raises(ValueError, match=r"holds files lumo did not write \(notes.txt\)"):
        models["svd"].save(folder)
    assert (folder / "notes.txt").read_text() == "mine"
    lumo.load(folder)                       # the model beside the note is whole
