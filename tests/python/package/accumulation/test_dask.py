"""lumo on Dask: a partitioned table gives the in-memory accumulation, and the
permutation test gives the same p-values here and on a cluster."""
import dataclasses
import glob
import os
import re
import time

import numpy as np
import pandas as pd
import pytest

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import lumo  # noqa: E402
from lumo import cli  # noqa: E402

CODES = ["Q", "H", "D", "E", "C"]
PARTITIONS = 7


def coded_lines(n_lines=1400, seed=5):
    """Lines of 4 teams of 6 speakers in 28 interleaved conversations.

    ``group`` is constant within a unit (a team's class); ``note`` too, but
    missing for one class; ``block`` is constant within every unit inside
    each of the 7 partitions but not across them, so only the whole table can
    tell it is no unit attribute.
    """
    rng = np.random.default_rng(seed)
    conversation = rng.integers(0, 28, n_lines)
    team = conversation % 4
    speaker = rng.integers(0, 6, n_lines)
    frame = pd.DataFrame({
        "team": np.array(["north", "south", "east", "west"])[team],
        "speaker": np.array([f"s{i}" for i in range(6)])[speaker],
        "conversation": conversation,
        "session": 1 + np.arange(n_lines) * 4 // n_lines,
        "group": np.where(team < 2, "A", "B"),
        "note": np.where(team < 2, "pilot", None),
    })
    # Class B talks more of Data and Evidence: a planted group difference.
    rates = np.where(team[:, None] < 2, [0.3, 0.25, 0.15, 0.15, 0.3], [0.3, 0.25, 0.35, 0.4, 0.3])
    values = (rng.random((n_lines, len(CODES))) < rates).astype(np.int64)
    values[rng.random(n_lines) < 0.05, 0] = 2                        # counts > 1
    for j, code in enumerate(CODES):
        frame[code] = values[:, j]
    bounds = dd.from_pandas(frame, npartitions=PARTITIONS, sort=True).divisions
    frame["block"] = np.searchsorted(np.asarray(bounds[1:-1]), frame.index, side="right")
    return frame


@pytest.fixture(scope="module")
def lines():
    return coded_lines()


@pytest.fixture(scope="module")
def partitioned(lines):
    ddf = dd.from_pandas(lines, npartitions=PARTITIONS, sort=True)
    parts = [ddf.get_partition(i).compute() for i in range(ddf.npartitions)]
    assert len(parts) == PARTITIONS
    crossing = set(parts[0]["conversation"]) & set(parts[-1]["conversation"])
    assert crossing, "conversations should run across partitions"
    return ddf


@pytest.fixture(scope="module")
def client():
    """Two worker processes on the loopback interface, for this module only."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, host="127.0.0.1")
    client = distributed.Client(cluster, set_as_default=False)
    yield client
    client.close()
    cluster.close()


@pytest.mark.parametrize("units, params", [
    (["team", "speaker"], dict(model="window", window=4)),
    ("speaker", dict(model="window", window=None)),
    (["team", "speaker"], dict(model="pooled", window=3, weighted=True)),
    (["team", "speaker"], dict(model="ema", alpha=0.3)),
    (["team", "speaker"], dict(model="window", window=3, directed=True)),
])
def test_partitions_give_the_in_memory_accumulation(lines, partitioned, client, units, params):
    expected = lumo.accumulate(lines, units=units, conversation="conversation", codes=CODES,
                               **params)
    with dask.config.set(scheduler=client):
        got = lumo.accumulate(partitioned, units=units, conversation="conversation",
                              codes=CODES, **params)
    exact = params["model"] != "ema"
    pd.testing.assert_frame_equal(got.networks, expected.networks, check_exact=exact,
                                  rtol=0 if exact else 1e-12, atol=0)
    pd.testing.assert_frame_equal(got.units, expected.units)
    pd.testing.assert_series_equal(got.line_counts, expected.line_counts)
    assert got.params == expected.params
    assert got.data is partitioned
    # Constant within each unit in every partition, but not across them.
    assert "block" not in got.units.columns


def _with_value(frame, column, row, value):
    out = frame.copy()
    numeric = isinstance(value, float) and pd.api.types.is_numeric_dtype(out[column])
    out[column] = out[column].astype(float if numeric else object)
    out.loc[row, column] = value
    return out


@pytest.mark.parametrize("change", [
    # Several faults in different partitions: the one the whole table reports first wins.
    [("D", 1100, np.nan), ("E", 30, -1.0)],
    [("E", 30, np.inf), ("E", 1300, -2.0)],
    [("C", 700, "often"), ("conversation", 10, np.nan)],
    [("speaker", 1200, None), ("conversation", 5, np.nan)],
])
def test_bad_lines_get_the_in_memory_message(lines, change):
    bad = lines
    for column, row, value in change:
        bad = _with_value(bad, column, row, value)
    with pytest.raises(ValueError) as expected:
        lumo.accumulate(bad, units=["team", "speaker"], conversation="conversation",
                        codes=CODES)
    ddf = dd.from_pandas(bad, npartitions=PARTITIONS, sort=True)
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError) as got:
        lumo.accumulate(ddf, units=["team", "speaker"], conversation="conversation",
                        codes=CODES)
    assert str(got.value) == str(expected.value)


def test_no_lines_is_an_error(lines):
    empty = dd.from_pandas(lines.iloc[:0], npartitions=1)
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError, match="no lines"):
        lumo.accumulate(empty, units="speaker", conversation="conversation", codes=CODES)


@pytest.fixture(scope="module")
def acc(lines):
    acc = lumo.accumulate(lines, units=["team", "speaker"], conversation="conversation",
                          codes=CODES, window=3)
    # An attribute that ignores the classes: a random half of the units.
    halves = np.random.default_rng(11).permutation(np.arange(len(acc.units)) % 2)
    return dataclasses.replace(acc, units=acc.units.assign(shuffled=halves))


def _refit_oracle(acc, rotation, by, a, b, permutations, seed, dims):
    """p_perm by refitting a whole Model on every relabelling (same random streams)."""
    labels = acc.units[by].to_numpy()
    members = np.flatnonzero((labels == a) | (labels == b))
    in_b = labels[members] == b

    def difference(in_b_now):
        relabelled = labels.copy()
        relabelled[members] = np.where(in_b_now, b, a)
        refit = lumo.Model(dataclasses.replace(acc, units=acc.units.assign(**{by: relabelled})),
                           dims=dims, rotation=rotation)
        pts = refit.points.to_numpy()[members]
        return np.abs(pts[in_b_now].mean(axis=0) - pts[~in_b_now].mean(axis=0))

    observed = difference(in_b)
    hits = np.zeros(dims)
    # Relabelling j from child j of the seed's sequence.
    for seq in np.random.SeedSequence(seed).spawn(permutations):
        hits += difference(np.random.default_rng(seq).permutation(in_b)) >= observed - 1e-9
    return (1 + hits) / (permutations + 1)


@pytest.mark.parametrize("rotation, compared", [
    (("group", "A", "B"), ("group", "A", "B")),      # the rotation's own groups
    (("team", "north", "east"), ("team", "north", "west")),  # one of them
    (lumo.MeansRotation("team"), ("team", "north", "west")),  # two of four, two held fixed
])
def test_permutations_refit_the_rotation_they_relabel(acc, rotation, compared):
    by, a, b = compared
    model = lumo.Model(acc, dims=3, rotation=rotation)
    table = model.compare(by, a, b, permutations=150, seed=4)
    want = _refit_oracle(acc, rotation, by, a, b, 150, 4, 3)
    tested = table["tested"].to_numpy()
    np.testing.assert_allclose(table["p_perm"].to_numpy()[tested], want[tested], rtol=0, atol=0)
    # Dimensions equal by construction are not tested (the oracle finds p = 1 there).
    assert np.isnan(table["p_perm"].to_numpy()[~tested]).all() and (want[~tested] == 1).all()


@pytest.mark.parametrize("rotation, by, expect", [
    (("group", "A", "B"), "group", "small"),        # planted difference, refit per permutation
    ("svd", "group", "small"),
    ("svd", "shuffled", "large"),
])
def test_p_perm_is_the_same_here_and_on_the_cluster(acc, client, rotation, by, expect):
    model = lumo.Model(acc, dims=2, rotation=rotation)
    a, b = sorted(pd.unique(acc.units[by]))
    here = model.compare(by, a, b, permutations=400, seed=2026)
    there = model.compare(by, a, b, permutations=400, seed=2026, client=client)
    with client.as_current():                        # the active client is used by default
        active = model.compare(by, a, b, permutations=400, seed=2026)
    np.testing.assert_array_equal(there["p_perm"], here["p_perm"])
    np.testing.assert_array_equal(active["p_perm"], here["p_perm"])
    p1 = here["p_perm"].iloc[0]
    assert p1 <= 0.01 if expect == "small" else p1 > 0.1
    assert here["p_perm"][here["tested"]].between(1 / 401, 1).all()


@pytest.mark.parametrize("rotation, compared, cluster, permutations, enumerated", [
    (("group", "A", "B"), ("group", "A", "B"), "team", 50, 6),     # 2 vs 2 teams, every one
    (("group", "A", "B"), ("group", "A", "B"), "pod", 300, None),  # 6 vs 6 pods: 300 drawn
    ("svd", ("group", "A", "B"), "pod", 300, None),
    # The rotation of all 4 teams refitted; 3 vs 3 pods of two teams, every relabelling.
    (lumo.MeansRotation("team"), ("team", "north", "east"), "pod", 300, 20),
])
def test_cluster_permutations_are_the_same_here_and_on_the_cluster(
        acc, client, rotation, compared, cluster, permutations, enumerated):
    # Pods: pairs of speakers within a team; a team's group is given per pod too.
    pods = acc.units["team"] + "/" + (acc.units["speaker"].str[1:].astype(int) // 2).astype(str)
    model = lumo.Model(dataclasses.replace(acc, units=acc.units.assign(pod=pods)), dims=2,
                       rotation=rotation)
    by, a, b = compared
    here = model.compare(by, a, b, permutations=permutations, seed=7, cluster=cluster)
    there = model.compare(by, a, b, permutations=permutations, seed=7, cluster=cluster,
                          client=client)
    with client.as_current():                        # the active client, and omnibus's batches
        active = model.omnibus(by, [a, b], permutations=permutations, seed=7, cluster=cluster)
    # The whole table: the mixed models, fitted here while the batches ran there, too.
    pd.testing.assert_frame_equal(there, here)
    np.testing.assert_array_equal(active["p_perm"], here["p_perm"])
    tested = here["p_perm"][here["tested"]].to_numpy()
    assert len(tested) and not np.isnan(tested).any()
    assert (f"exact: {enumerated} relabellings" in here["test"].iloc[0]) == bool(enumerated)
    resolution = enumerated or permutations + 1
    np.testing.assert_allclose(tested * resolution, np.round(tested * resolution), atol=1e-9)


def test_batches_on_the_cluster_are_given_up_when_the_mixed_models_fail(acc, client,
                                                                        monkeypatch):
    model = lumo.Model(acc, dims=2, rotation=("group", "A", "B"))

    def failing(*args, **kwargs):
        raise RuntimeError("the mixed model failed")

    monkeypatch.setattr(lumo.stats.inference, "mixed_models", failing)
    with pytest.raises(RuntimeError, match="the mixed model failed"):
        model.compare("group", "A", "B", permutations=300, seed=7, cluster="team", client=client)
    deadline = time.monotonic() + 10
    while client.who_has() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not client.who_has()            # nothing of the call is left on the cluster


def test_command_line_with_workers_or_a_scheduler(lines, client, tmp_path, capsys):
    csv = tmp_path / "lines.csv"
    lines.drop(columns=["note", "block"]).to_csv(csv, index=False)
    folder = tmp_path / "parts"
    folder.mkdir()
    # Three files cut through conversations, read as one table by a glob.
    for i, rows in enumerate(np.array_split(np.arange(len(lines)), 3)):
        lines.drop(columns=["note", "block"]).iloc[rows].to_parquet(
            folder / f"part-{i}.parquet", index=False)
    common = ["--units", "team", "speaker", "--conversation", "conversation", "--codes",
              *CODES, "--compare", "group", "A", "B", "--permutations", "200", "--seed", "9",
              "--quiet"]
    runs = {"plain": [str(csv)], "csv-workers": [str(csv), "--workers", "2"],
            "glob-workers": [os.path.join(folder, "*.parquet"), "--workers", "2",
                             "--time", "session"],
            "glob-scheduler": [os.path.join(folder, "*.parquet"), "--scheduler",
                               client.scheduler.address]}
    for name, head in runs.items():
        assert cli.main(["analyze", *head, *common, "--out", str(tmp_path / name)]) == 0
    capsys.readouterr()
    for name in ("csv-workers", "glob-workers", "glob-scheduler"):
        for table in ("networks.csv", "points.csv", "stats.csv"):
            got = pd.read_csv(tmp_path / name / table)
            expected = pd.read_csv(tmp_path / "plain" / table)
            pd.testing.assert_frame_equal(got, expected, check_exact=False, rtol=1e-12)
    assert (tmp_path / "glob-workers" / "figures" / "trajectories.png").exists()
    assert "p_perm" in pd.read_csv(tmp_path / "plain" / "stats.csv").columns
    assert not glob.glob(str(tmp_path / ".lumo-*"))


def test_nesting_of_partitions_equals_the_whole(lines, partitioned, client):
    codes = list(CODES)
    frame = lines.assign(Dup=lines[codes[0]], Sub=(lines[codes[1]] > 0) & (lines.index % 3 == 0))
    ddf = dd.from_pandas(frame, npartitions=PARTITIONS, sort=True)
    names = codes + ["Dup", "Sub"]
    with distributed.Client(client.cluster, set_as_default=True):     # the active client
        spread = lumo.nesting(ddf, names, threshold=0.9, min_rows=3)
    whole = lumo.nesting(frame, names, threshold=0.9, min_rows=3)
    pd.testing.assert_frame_equal(spread.cooccurrence, whole.cooccurrence)
    pd.testing.assert_frame_equal(spread.pairs, whole.pairs)
    pd.testing.assert_frame_equal(spread.duplicates, whole.duplicates)
    assert ("Sub", codes[1]) in set(zip(whole.pairs["sub"], whole.pairs["parent"]))
    assert (codes[0], "Dup") in set(zip(whole.duplicates["code_a"], whole.duplicates["code_b"]))


# ------------------------------------------------- files read through a glob
def _write_parts(frame, folder, bounds, fmt, row_group=None):
    """``frame`` cut at ``bounds`` into files part-000.fmt, part-001.fmt, … (in order)."""
    folder.mkdir()
    for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        path = folder / f"part-{i:03d}.{fmt}"
        if fmt == "parquet":
            frame.iloc[a:b].to_parquet(path, index=False, row_group_size=row_group)
        else:
            frame.iloc[a:b].to_csv(path, index=False)
    return str(folder / f"*.{fmt}")


def _assert_same_networks(got, expected, model):
    exact = model != "ema"
    pd.testing.assert_frame_equal(got.networks, expected.networks, check_exact=exact,
                                  rtol=0 if exact else 1e-12, atol=0)
    pd.testing.assert_series_equal(got.line_counts, expected.line_counts)


def test_small_files_with_unused_wide_columns_keep_their_line_order(tmp_path):
    # A on line 3, B on line 4 of one conversation: one co-occurrence within a
    # window of 2, for the unit speaking line 4. Unused wide columns make Dask
    # fuse the projected read of the 2-line files into fewer partitions.
    frame = pd.DataFrame({"unit": [f"u{i}" for i in range(8)], "conversation": 1,
                          "A": [0, 0, 0, 1, 0, 0, 0, 0], "B": [0, 0, 0, 0, 1, 0, 0, 0]})
    for k in range(20):
        frame[f"text{k}"] = [f"line {i} " + "words " * 10 for i in range(8)]
    pattern = _write_parts(frame, tmp_path / "parts", [0, 2, 4, 6, 8], "parquet")
    expected = lumo.accumulate(frame, units="unit", conversation="conversation",
                               codes=["A", "B"], window=2)
    assert expected.networks.loc["u4", "A & B"] == 1
    with dask.config.set(scheduler="sync"):
        got = lumo.accumulate(lumo.read_coded(pattern), units="unit",
                              conversation="conversation", codes=["A", "B"], window=2)
    _assert_same_networks(got, expected, "window")


PARAMS = [dict(model="window", window=2), dict(model="window", window=5),
          dict(model="window", window=None), dict(model="pooled", window=3, weighted=True),
          dict(model="ema", alpha=0.4)]


def _random_lines(rng, n_lines):
    """Few units in interleaved conversations, dense codes, unused text and time columns."""
    frame = pd.DataFrame({
        "unit": rng.choice(["ann", "bo", "cy", "di"], n_lines),
        "conversation": rng.integers(0, 3, n_lines),
        "time": pd.date_range("2024-01-01", periods=n_lines, freq="min"),
    })
    for code in ("A", "B", "C"):
        frame[code] = (rng.random(n_lines) < 0.4).astype(np.int64)
    for k in range(int(rng.integers(0, 12))):
        frame[f"text{k}"] = [f"{k}:{i} " + "x" * int(rng.integers(0, 60)) for i in range(n_lines)]
    return frame


@pytest.mark.parametrize("seed", range(12))
def test_any_partitioning_of_the_files_gives_the_in_memory_networks(tmp_path, seed):
    """Property: files, blocks, row groups and repartitions never change a network."""
    rng = np.random.default_rng(seed)
    n_lines = int(rng.integers(10, 60))
    frame = _random_lines(rng, n_lines)
    n_files = int(rng.integers(1, 7))
    cuts = np.sort(rng.choice(np.arange(1, n_lines), n_files - 1, replace=False))
    bounds = [0, *cuts.tolist(), n_lines]
    if rng.random() < 0.5:
        row_group = int(rng.integers(1, 6))
        pattern = _write_parts(frame, tmp_path / "parts", bounds, "parquet", row_group)
        options = {"split_row_groups": bool(rng.random() < 0.5)}
    else:
        pattern = _write_parts(frame, tmp_path / "parts", bounds, "csv")
        options = {"blocksize": int(rng.integers(400, 4000)), "parse_dates": ["time"]}
    ddf = lumo.read_coded(pattern, **options)
    if rng.random() < 0.5:
        ddf = ddf.repartition(npartitions=int(rng.integers(1, ddf.npartitions + 4)))
    for params in (PARAMS[seed % len(PARAMS)], PARAMS[(seed + 2) % len(PARAMS)]):
        expected = lumo.accumulate(frame, units="unit", conversation="conversation",
                                   codes=["A", "B", "C"], **params)
        with dask.config.set(scheduler="sync"):
            got = lumo.accumulate(ddf, units="unit", conversation="conversation",
                                  codes=["A", "B", "C"], **params)
        _assert_same_networks(got, expected, params["model"])


def _three_files(tmp_path, fmt, change):
    """Three files of coded lines; ``change`` edits the frame of file 1 in place."""
    folder = tmp_path / "parts"
    folder.mkdir()
    for i in range(3):
        frame = pd.DataFrame({"speaker": ["a", "b", "c", "d"], "conversation": i,
                              "A": [1, 0, 1, 0], "B": [0, 1, 1, 0], "C": [1, 1, 0, 0],
                              "note": ["x", None, "y", "z"]})
        if i == 1:
            change(frame)
        path = folder / f"part-{i}.{fmt}"
        frame.to_parquet(path, index=False) if fmt == "parquet" else frame.to_csv(path, index=False)
    return str(folder / f"*.{fmt}"), str(folder / f"part-1.{fmt}")


def _set(column, values):
    return lambda frame: frame.__setitem__(column, values)


def _drop(column):
    return lambda frame: frame.pop(column)


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
@pytest.mark.parametrize("change, column, message", [
    pytest.param(_drop("B"), "B", "has no column", id="missing-code"),
    pytest.param(_set("A", [1.0, 0.0, 1.0, 0.5]), "A", "is float64|is double", id="float-code"),
    pytest.param(_set("A", [True, False, True, False]), "A", "is bool", id="bool-code"),
    pytest.param(_set("speaker", [1, 2, 3, 4]), "speaker", "is int64", id="number-unit"),
    pytest.param(_set("conversation", "c1"), "conversation", "is str", id="text-conversation"),
])
def test_files_of_a_glob_that_disagree_are_named(tmp_path, fmt, change, column, message):
    pattern, culprit = _three_files(tmp_path, fmt, change)
    with pytest.raises(ValueError) as raised:
        lumo.read_coded(pattern)
    text = str(raised.value)
    assert text.startswith("source: ") and repr(culprit) in text and repr(column) in text
    assert re.search(message, text)


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_a_file_whose_optional_column_is_empty_still_reads(tmp_path, fmt):
    pattern, _ = _three_files(tmp_path, fmt, _set("note", None))
    with dask.config.set(scheduler="sync"):
        got = lumo.read_coded(pattern).compute()
    assert len(got) == 12 and got["note"].isna().sum() == 6


def test_command_line_names_the_file_whose_column_type_differs(tmp_path, capsys):
    pattern, culprit = _three_files(tmp_path, "parquet", _set("speaker", [1, 2, 3, 4]))
    code = cli.main(["analyze", pattern, "--units", "speaker", "--conversation",
                     "conversation", "--codes", "A", "B", "C", "--workers", "1", "--quiet",
                     "--out", str(tmp_path / "out")])
    err = capsys.readouterr().err.strip()
    assert code == 2 and len(err.splitlines()) == 1
    assert err.startswith("lumo: error: source: column 'speaker' is int64 in file "
                          f"{culprit!r}")
    assert not (tmp_path / "out").exists()


def _lines_with_values(kind, n_lines=400, seed=3):
    """Interleaved lines of 6 units in 9 conversations; code values counts or reals."""
    rng = np.random.default_rng(seed)
    shape = (n_lines, 4)
    values = (rng.integers(0, 4, shape) if kind == "counts" else rng.random(shape) * 3)
    values = values * (rng.random(shape) < 0.5)
    frame = pd.DataFrame({"unit": rng.integers(0, 6, n_lines),
                          "conversation": rng.integers(0, 9, n_lines)})
    return frame.assign(**{c: values[:, j] for j, c in enumerate("ABCD")})


# The parameters each registry entry is tried with: a new model needs its row.
EXACTNESS_CASES = {"window": [dict(window=3)], "directed": [dict(window=None)],
                   "pooled": [dict(window=3, weighted=True), dict(window=None)],
                   "ema": [dict(alpha=0.3), dict(alpha=1.0)]}


@pytest.mark.parametrize("kind", ["counts", "reals"])
@pytest.mark.parametrize("model, params", [
    pytest.param(name, params, id=f"{name}-{'-'.join(f'{k}={v}' for k, v in params.items())}")
    for name in lumo.accumulation.engine.MODELS for params in EXACTNESS_CASES[name]])
def test_dask_networks_are_as_exact_as_the_models_registry_entry_says(model, params, kind):
    frame = _lines_with_values(kind)
    args = dict(units="unit", conversation="conversation", codes=list("ABCD"), model=model,
                **params)
    expected = lumo.accumulate(frame, **args)
    with dask.config.set(scheduler="sync"):
        got = lumo.accumulate(dd.from_pandas(frame, npartitions=4, sort=True), **args)
    entry = lumo.accumulation.engine.MODELS[expected.params["model"]]
    a, b = got.networks.to_numpy(), expected.networks.to_numpy()
    if entry.exact_sums(expected.params, kind == "counts"):
        assert a.tobytes() == b.tobytes()
    else:
        # The same per-line weights (all ≥ 0) added in another order: a relative
        # difference of at most 2·n·2⁻⁵³ for a unit of n lines.
        bound = 2.0 * expected.line_counts.to_numpy()[:, None] * 2.0 ** -53 * b
        assert (np.abs(a - b) <= bound).all()
