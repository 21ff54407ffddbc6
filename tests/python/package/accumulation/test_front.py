"""lumo.read_coded and lumo.accumulate: the three models against independent
transcriptions, the unit table, and errors that name the column and row."""
import numpy as np
import pandas as pd
import pytest

import dataclasses
import tracemalloc
import warnings


import lumo
from lumo.accumulation import engine as engine
from _lumo import adjacency, door

from window_reference import as_matrix, window_networks

CODES = ["Q", "C", "E", "D"]


def lines(rows, codes=CODES):
    """A coded-lines table from (unit, conversation, codes…) tuples."""
    return pd.DataFrame(rows, columns=["unit", "conv", *codes])


# Small tables where each row of a case shows one rule of the window model.
INTERLEAVED = lines([
    ("a", 1, 1, 0, 0, 0),
    ("b", 2, 0, 1, 0, 0),      # another conversation in between
    ("b", 1, 0, 1, 0, 0),      # connects to line 0 (same conversation), not line 1
    ("a", 2, 0, 0, 1, 0),      # connects to line 1 only
    ("a", 1, 0, 0, 0, 1),
    ("b", 1, 2, 3, 0, 0),      # counts > 1: present, and at most once per connection
])
BOUNDARY = lines([
    ("a", 1, 1, 1, 0, 0),
    ("a", 1, 0, 0, 1, 0),
    ("b", 2, 0, 0, 0, 1),      # first line of conversation 2: its window may not reach back
    ("b", 2, 1, 0, 0, 0),
])
LONG = lines([("a" if i % 3 else "b", i % 2, *(int(v) for v in row))
              for i, row in enumerate(np.random.default_rng(7).random((60, 4)) < 0.35)])


@pytest.mark.parametrize("frame", [INTERLEAVED, BOUNDARY, LONG], ids=["interleaved", "boundary", "random"])
@pytest.mark.parametrize("window", [1, 2, 3, 5, None])
def test_window_model_matches_definition(frame, window):
    acc = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES, window=window)
    keys = sorted(frame["unit"].unique())
    ref = window_networks(frame.to_dict("records"), ["unit"], ["conv"], CODES, window)
    expected = as_matrix(ref, [(k,) for k in keys], len(CODES))
    np.testing.assert_array_equal(acc.networks.to_numpy(), expected)
    assert list(acc.networks.index) == keys
    assert list(acc.networks.columns) == adjacency.connection_names(CODES)


def test_window_one_is_co_occurrence_within_the_line():
    acc = lumo.accumulate(INTERLEAVED, units="unit", conversation="conv", codes=CODES, window=1)
    presence = np.array(INTERLEAVED[CODES] > 0, dtype=float)
    per_line = np.array([adjacency.code_connections(row) for row in presence])
    expected = pd.DataFrame(per_line).groupby(INTERLEAVED["unit"].to_numpy()).sum()
    np.testing.assert_array_equal(acc.networks.to_numpy(), expected.to_numpy())


def test_several_unit_and_conversation_columns():
    rng = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({
        "team": rng.choice(["t1", "t2"], n), "speaker": rng.choice(["x", "y", "z"], n),
        "day": rng.integers(0, 3, n), "topic": rng.choice(["p", "q"], n),
        **{c: rng.integers(0, 3, n) * (rng.random(n) < 0.4) for c in CODES}})
    units, conv = ["team", "speaker"], ["day", "topic"]
    acc = lumo.accumulate(frame, units=units, conversation=conv, codes=CODES, window=3)
    ref = window_networks(frame.to_dict("records"), units, conv, CODES, 3)
    keys = list(acc.networks.index)
    assert keys == sorted(ref)                                  # sorted, like groupby
    assert acc.networks.index.names == units
    np.testing.assert_array_equal(acc.networks.to_numpy(), as_matrix(ref, keys, len(CODES)))
    assert acc.line_counts.sum() == n


def by_hand(frame, per_line_pool):
    """Per-line code_connections, pooled per conversation by hand, summed per unit."""
    values = np.array(frame[CODES], dtype=float)
    out = {}
    for _, conv in frame.groupby("conv", sort=False):
        block = np.array([adjacency.code_connections(values[i]) for i in conv.index])
        pooled = per_line_pool(block)
        for u, row in zip(conv["unit"], pooled):
            out[u] = out.get(u, 0) + row
    return np.array([out[k] for k in sorted(out)])


@pytest.mark.parametrize("model, kwargs, pool", [
    ("pooled", dict(window=3), lambda b: door.lookback_block(b, lookback_size=3)),
    ("pooled", dict(window=2, weighted=True),
     lambda b: door.lookback_block(b, lookback_size=2, weighting_linear=True)),
    ("pooled", dict(window=None), lambda b: door.lookback_block(b, lookback_size=len(b))),
    ("ema", dict(alpha=0.3), lambda b: door.ema_block(b, alpha=0.3)),
])
def test_pooled_and_ema_equal_lumo_called_by_hand(model, kwargs, pool):
    acc = lumo.accumulate(LONG, units="unit", conversation="conv", codes=CODES, model=model,
                          **kwargs)
    np.testing.assert_allclose(acc.networks.to_numpy(), by_hand(LONG, pool), rtol=1e-13,
                               atol=0)


@pytest.mark.parametrize("bar", [None, False])
@pytest.mark.parametrize("model", ["window", "pooled", "ema", "directed"])
def test_chunks_of_whole_conversations_change_nothing(monkeypatch, model, bar):
    # Without a bar the window models take every line at once in file order (their
    # chunks only drive one); the pooled ones stay in blocks bounded by their bytes.
    rng = np.random.default_rng(11)
    n = 2_000
    frame = pd.DataFrame({"unit": rng.integers(0, 7, n), "conv": rng.integers(0, 40, n),
                          **{c: (rng.random(n) < 0.3).astype(int) for c in CODES}})
    kwargs = dict(directed=True) if model == "directed" else dict(model=model)
    whole = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES, **kwargs)
    monkeypatch.setitem(engine.MODELS, model, dataclasses.replace(engine.MODELS[model],
                                                                  chunk_lines=97))
    calls = []
    real = engine.conversation_chunks
    monkeypatch.setattr(engine, "conversation_chunks",
                        lambda *a, **k: calls.append(1) or real(*a, **k))
    chunked = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES,
                              progress_bar=bar, **kwargs)
    assert len(calls) == (0 if bar is False and model in ("window", "directed") else 1)
    np.testing.assert_allclose(chunked.networks.to_numpy(), whole.networks.to_numpy(),
                               rtol=1e-13, atol=0)
    if model in ("window", "directed"):         # whole counts: the same bits in any order
        assert chunked.networks.to_numpy().tobytes() == whole.networks.to_numpy().tobytes()


def test_unit_table_carries_columns_constant_within_units():
    frame = INTERLEAVED.assign(group=INTERLEAVED["unit"].map({"a": "g1", "b": "g2"}),
                               mood=range(len(INTERLEAVED)))
    acc = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES)
    assert list(acc.units.columns) == ["unit", "group"]        # conv and mood vary
    assert acc.units["group"].tolist() == ["g1", "g2"]
    assert acc.units["unit"].tolist() == list(acc.networks.index)


@pytest.mark.parametrize("dtype", ["str", "string[pyarrow]", "string[python]", object,
                                   "large_string[pyarrow]"])
@pytest.mark.parametrize("values", [["x", "x", "y", "y", "x"], ["x", "x", "y", "z", "x"],
                                    [None, None, "y", "y", None], [None, "x", "y", "y", None],
                                    ["x", None, "y", "y", "x"], [None] * 5, ["", "", "y", "y", ""]])
def test_a_column_is_constant_within_units_as_its_factorized_codes_say(dtype, values):
    # Text Arrow holds is compared by Arrow (take, equal); the rule is the codes'.
    from lumo.accumulation.engine import _arrow_strings, _constant_within
    if dtype == "large_string[pyarrow]":
        import pyarrow as pa
        dtype = pd.ArrowDtype(pa.large_string())
    column = pd.Series(values, dtype=dtype)
    unit_ids = np.array([0, 0, 1, 1, 0])
    first_line = np.array([0, 2])
    codes, _ = pd.factorize(column, use_na_sentinel=False)
    assert _constant_within(column, first_line, unit_ids) == np.array_equal(
        codes, codes[first_line][unit_ids])
    assert (_arrow_strings(column) is not None) == (dtype not in ("string[python]", object))


@pytest.mark.parametrize("values", [
    [1, 1, 2, 2, 1], [1, 1, 2, 3, 1], [2.0, np.nan, 1.0, 1.0, 2.0],
    [np.nan, np.nan, 1.0, 1.0, np.nan], [0.0, -0.0, 1.5, 1.5, 0.0],
    [True, True, False, False, True], [True, False, True, True, True],
    np.array([3, 3, 250, 250, 3], dtype=np.uint8)])
def test_a_number_column_is_constant_within_units_as_its_factorized_codes_say(values):
    # NumPy numbers are compared by value; the rule is still the codes'.
    from lumo.accumulation.engine import _constant_within
    column = pd.Series(values)
    unit_ids = np.array([0, 0, 1, 1, 0])
    first_line = np.array([0, 2])
    codes, _ = pd.factorize(column, use_na_sentinel=False)
    assert _constant_within(column, first_line, unit_ids) == np.array_equal(
        codes, codes[first_line][unit_ids])


def test_caller_frame_is_untouched_and_read_only_arrays_are_accepted():
    frame = LONG.copy()
    for c in CODES:                     # read-only column buffers, as pandas may hand out
        arr = frame[c].to_numpy().copy()
        arr.flags.writeable = False
        frame[c] = arr
    before = frame.copy()
    acc = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES, model="pooled")
    pd.testing.assert_frame_equal(frame, before)
    lumo.Model(acc, dims=1)                         # two units vary along one dimension


@pytest.mark.parametrize("change, kwargs, message", [
    (None, dict(units="speaker"), "units: column 'speaker' not found"),
    (None, dict(conversation=["conv", "topic"]), "conversation: column 'topic' not found"),
    (None, dict(codes=["Q", "C", "X"]), "codes: column 'X' not found"),
    (None, dict(codes=["Q", "C", "Q"]), "codes: code 'Q' is named twice"),
    (None, dict(codes=["Q"]), "at least 2 code columns"),
    (lambda f: f.assign(**{"Q & C": 1}), dict(codes=["Q", "C", "Q & C"]),
     "codes: the connection of 'Q' and 'C' is named 'Q & C', like the code 'Q & C'"),
    (lambda f: f.assign(**{"Q & C": 1, "C & E": 1}), dict(codes=["Q & C", "E", "Q", "C & E"]),
     "codes: the connection of 'Q' and 'C & E' is named 'Q & C & E', like the connection of "
     "'Q & C' and 'E'"),
    (lambda f: f.rename(columns={"unit": "Q & C"}), dict(units="Q & C"),
     "codes: the connection of 'Q' and 'C' is named 'Q & C', like the unit column 'Q & C'"),
    (lambda f: f.assign(C=f["C"].astype(str).where(f.index != 2, "yes")), {},
     "column 'C' is not numeric: row 2 holds 'yes'"),
    (lambda f: f.assign(E=f["E"].where(f.index != 3, -1)), {},
     "column 'E' at row 3 is negative (-1)"),
    (lambda f: f.assign(D=f["D"].astype(float).where(f.index != 4, np.nan)), {},
     "column 'D' at row 4 is missing (NaN)"),
    (lambda f: f.assign(unit=f["unit"].where(f.index != 1, None)), {},
     "units: column 'unit' is empty (NaN) at row 1"),
    (lambda f: f.iloc[:0], {}, "no lines"),
    (None, dict(window=0), "window: expected a whole number ≥ 1 or None"),
    (None, dict(model="moving"), "model: expected one of"),
    (None, dict(model="ema", alpha=0.0), "alpha: expected a number in (0, 1]"),
])
def test_bad_values_name_the_problem(change, kwargs, message):
    frame = INTERLEAVED if change is None else change(INTERLEAVED)
    args = dict(units="unit", conversation="conv", codes=CODES)
    args.update(kwargs)
    with pytest.raises(ValueError) as err:
        lumo.accumulate(frame, **args)
    assert message in str(err.value)


@pytest.mark.parametrize("kwargs, message", [
    (dict(window="abc"), "window: expected a whole number ≥ 1 or None, got 'abc'"),
    (dict(window=2.0), "window: expected a whole number ≥ 1 or None"),
    (dict(weighted=1), "weighted: expected True or False, got 1"),
    (dict(alpha="0.5"), "alpha: expected a number, got str"),
    (dict(model=3), "model: expected one of"),
])
def test_wrong_types_are_type_errors_naming_the_argument(kwargs, message):
    with pytest.raises(TypeError) as err:
        lumo.accumulate(INTERLEAVED, units="unit", conversation="conv", codes=CODES, **kwargs)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_read_coded_files_round_trip(tmp_path, suffix):
    path = tmp_path / f"lines{suffix}"
    (INTERLEAVED.to_csv(path, index=False) if suffix == ".csv"
     else INTERLEAVED.to_parquet(path, index=False))
    pd.testing.assert_frame_equal(lumo.read_coded(path), INTERLEAVED, check_dtype=False)
    assert lumo.read_coded(INTERLEAVED) is INTERLEAVED
    with pytest.raises(FileNotFoundError):
        lumo.read_coded(tmp_path / "missing.csv")
    with pytest.raises(ValueError, match="cannot tell the file type"):
        lumo.read_coded(tmp_path / "lines.xlsx")


def long_conversations(seed, n=600, counts=True):
    """Lines of few, long, interleaved conversations; code values counts or reals."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 3, (n, len(CODES))) if counts else rng.random((n, len(CODES)))
    values = values * (rng.random((n, len(CODES))) < 0.5)
    return pd.DataFrame({"unit": rng.integers(0, 5, n), "conv": rng.integers(0, 4, n),
                         **dict(zip(CODES, values.T))})


@pytest.mark.parametrize("counts", [True, False], ids=["counts", "reals"])
@pytest.mark.parametrize("model, kwargs, splits", [
    ("pooled", dict(window=3), True),
    ("pooled", dict(window=40, weighted=True), True),
    ("pooled", dict(window=None), True),
    ("pooled", dict(window=None, weighted=True), False),
    ("ema", dict(alpha=0.3), True),
])
def test_blocks_are_bounded_by_bytes_and_long_conversations_go_in_pieces(monkeypatch, model,
                                                                         kwargs, splits, counts):
    frame = long_conversations(5, counts=counts)
    args = dict(units="unit", conversation="conv", codes=CODES, model=model, **kwargs)
    whole = lumo.accumulate(frame, **args)
    blocks = []
    pool = engine.pool_networks

    def recording(values, *rest):
        blocks.append(len(values))
        return pool(values, *rest)

    n_connections = len(CODES) * (len(CODES) - 1) // 2
    monkeypatch.setattr(engine, "pool_networks", recording)
    monkeypatch.setattr(engine, "BLOCK_BYTES", 8 * n_connections * 17 + 5)   # 17 lines
    pieces = lumo.accumulate(frame, **args)
    # Each line's pooled values are the same; the sums over a unit's lines are
    # formed block by block, in another order (exact for pooled counts).
    np.testing.assert_allclose(pieces.networks.to_numpy(), whole.networks.to_numpy(),
                               rtol=0 if counts and model == "pooled" else 1e-14, atol=0)
    assert sum(blocks) == len(frame)
    longest = frame["conv"].value_counts().max()
    assert max(blocks) == (17 if splits else longest) and longest > 17


@pytest.mark.parametrize("model, kwargs", [("pooled", dict(window=3)), ("ema", dict(alpha=0.5)),
                                           ("pooled", dict(window=None, weighted=True))])
@pytest.mark.parametrize("scale, message", [
    (2.0 ** 300, None),
    (2.0 ** -300, None),
    (2.0 ** 520, "codes: the network weights of 'Q', 'C', 'E', 'D' overflow to infinity"),
    (2.0 ** -520, "codes: the values of '[QCED]' and '[QCED]' are too small: their product underflows"),
])
def test_code_values_far_from_one_scale_the_networks_or_are_refused(model, kwargs, scale,
                                                                    message):
    frame = long_conversations(6)
    args = dict(units="unit", conversation="conv", codes=CODES, model=model, **kwargs)
    scaled = frame.assign(**{c: frame[c] * scale for c in CODES})
    if message is None:
        # Products of two values: the networks scale by scale², exactly (a power of two).
        got = lumo.accumulate(scaled, **args).networks.to_numpy()
        want = lumo.accumulate(frame, **args).networks.to_numpy() * scale ** 2
        np.testing.assert_array_equal(got, want)
        assert np.isfinite(got).all() and (got > 0).any()
    else:
        with pytest.raises(ValueError, match="^" + message):
            lumo.accumulate(scaled, **args)


@pytest.mark.parametrize("model, kwargs", [("pooled", dict(window=3)), ("ema", dict(alpha=0.5))])
def test_tiny_values_that_never_meet_on_a_line_are_not_refused(monkeypatch, model, kwargs):
    # Two codes hold values whose product would underflow, but never on the same
    # line: the check of the whole input cannot clear them, the check of each
    # block (lines of 17) does, and the networks are door's to the bit.
    frame = long_conversations(7, counts=False)
    q, c = frame["Q"] > 0, frame["C"] > 0
    frame.loc[q, "C"] = 0
    frame.loc[q, "Q"] = 2.0 ** -520
    frame.loc[c & ~q, "C"] = 2.0 ** -520
    n_connections = len(CODES) * (len(CODES) - 1) // 2
    monkeypatch.setattr(engine, "BLOCK_BYTES", 8 * n_connections * 17 + 5)
    args = dict(units="unit", conversation="conv", codes=CODES, model=model, **kwargs)
    ours = lumo.accumulate(frame, **args).networks.to_numpy()
    monkeypatch.setattr(engine, "pool_networks", pooled_by_door)
    assert ours.tobytes() == lumo.accumulate(frame, **args).networks.to_numpy().tobytes()


def pooled_by_door(values, conv, unit, n_units, params, carry=None):
    """The pooled networks as door's kernels give them: the lines × connections
    products pooled by ``engine.pool_block``, summed per unit by np.bincount."""
    per_line = engine.pool_block(values, conv, params, carry)
    return np.column_stack([np.bincount(unit, weights=per_line[:, k], minlength=n_units)
                            for k in range(per_line.shape[1])])


@pytest.mark.parametrize("data", ["counts", "reals", "large"])
@pytest.mark.parametrize("model, kwargs", [
    ("pooled", dict(window=1)),
    ("pooled", dict(window=3)),
    ("pooled", dict(window=40, weighted=True)),
    ("pooled", dict(window=3, weighted=True)),
    ("pooled", dict(window=None)),
    ("pooled", dict(window=None, weighted=True)),
    ("ema", dict(alpha=0.3)),
    ("ema", dict(alpha=1.0)),
])
@pytest.mark.parametrize("block_lines", [None, 17])
def test_one_pass_pooling_gives_door_kernels_networks_to_the_bit(monkeypatch, data, model,
                                                                  kwargs, block_lines):
    frame = long_conversations(9, counts=data != "reals")
    if data == "large":          # whole numbers too large to slide a window exactly
        frame[CODES] = frame[CODES] * 2.0 ** 24 + 1
    args = dict(units="unit", conversation="conv", codes=CODES, model=model, **kwargs)
    if block_lines:              # blocks of a few lines: conversations continue across them
        n_connections = len(CODES) * (len(CODES) - 1) // 2
        monkeypatch.setattr(engine, "BLOCK_BYTES", 8 * n_connections * block_lines + 5)
    ours = lumo.accumulate(frame, **args).networks.to_numpy()
    monkeypatch.setattr(engine, "pool_networks", pooled_by_door)
    theirs = lumo.accumulate(frame, **args).networks.to_numpy()
    assert ours.tobytes() == theirs.tobytes()


@pytest.mark.parametrize("model, kwargs", [("pooled", dict(window=3)), ("ema", dict(alpha=0.2))])
def test_pooled_blocks_read_code_values_without_a_float64_copy_of_every_line(model, kwargs):
    rng = np.random.default_rng(5)
    n_lines, codes = 600_000, [f"k{j}" for j in range(12)]
    frame = pd.DataFrame((rng.random((n_lines, 12)) < 0.2).astype(np.int8), columns=codes)
    frame.insert(0, "conv", rng.integers(0, 20_000, n_lines))
    frame.insert(0, "unit", rng.integers(0, 500, n_lines))
    args = dict(units="unit", conversation="conv", codes=codes, model=model, **kwargs)
    lumo.accumulate(frame.head(1000), **args)
    tracemalloc.start()
    try:
        lumo.accumulate(frame, **args)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Less than the lines × codes float64 matrix alone (58 MB): each block gathers its own lines.
    assert peak < n_lines * len(codes) * 8


def lines_over_steps(seed, n=500):
    """Lines of units that talk in several sessions; conversations run across sessions;
    one unit never codes anything, one session of one unit neither."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "unit": rng.choice(["u1", "u2", "u3", "u4", "u5", "mute"], n),
        "team": rng.integers(0, 2, n), "conv": np.sort(rng.integers(0, 12, n)),
        "session": rng.integers(1, 5, n),
        **{c: rng.integers(0, 3, n) * (rng.random(n) < 0.4) for c in CODES}})
    frame.loc[frame["unit"] == "mute", CODES] = 0
    frame.loc[(frame["unit"] == "u2") & (frame["session"] == 3), CODES] = 0
    frame["week"] = frame["session"].map({1: "Week 2", 2: "Week 10", 3: "Week 9", 4: "wk 1"})
    frame["stage"] = pd.Categorical(frame["week"], categories=["Week 9", "wk 1", "Week 2",
                                                               "Week 10"], ordered=True)
    return frame


@pytest.mark.parametrize("chunk_lines", [None, 37])
@pytest.mark.parametrize("kwargs", [dict(window=3), dict(window=1), dict(window=None),
                                    dict(window=2, directed=True)])
@pytest.mark.parametrize("units, time", [("unit", "session"), (["team", "unit"], "week"),
                                         ("unit", "stage"), (["stage", "team"], "unit"),
                                         (["week", "unit"], "team")])
def test_one_pass_by_step_gives_both_accumulations_to_the_bit(monkeypatch, units, time, kwargs,
                                                               chunk_lines):
    from lumo.accumulation.front import accumulate_by_step
    frame = lines_over_steps(len(str(units)) + len(kwargs))
    model = "directed" if kwargs.get("directed") else "window"
    if chunk_lines:
        monkeypatch.setitem(engine.MODELS, model, dataclasses.replace(engine.MODELS[model],
                                                                      chunk_lines=chunk_lines))
    acc, steps = accumulate_by_step(frame, time=time, units=units, conversation="conv",
                                    codes=CODES, **kwargs)
    alone = lumo.accumulate(frame, units=units, conversation="conv", codes=CODES, **kwargs)
    keys = [units] if isinstance(units, str) else units
    per_step = lumo.accumulate(frame, units=keys + [time], conversation="conv", codes=CODES,
                               **kwargs).networks
    assert acc.networks.to_numpy().tobytes() == alone.networks.to_numpy().tobytes()
    pd.testing.assert_frame_equal(acc.networks, alone.networks, check_exact=True)
    for name in ("units", "empty_units"):
        pd.testing.assert_frame_equal(getattr(acc, name), getattr(alone, name))
    pd.testing.assert_series_equal(acc.line_counts, alone.line_counts)
    assert acc.params == alone.params and acc.data is frame
    assert steps.values.flags.c_contiguous and steps.values.flags.writeable
    assert steps.values.tobytes() == per_step.to_numpy().tobytes()
    pd.testing.assert_index_equal(steps.index, per_step.index, exact=True)


@pytest.mark.parametrize("change, kwargs", [
    ({}, dict(model="pooled", window=3)),
    ({}, dict(model="ema")),
    ({"session": [np.nan] + [1.0] * 499}, {}),                   # trajectories refuse it
    ({"Q & C": 1}, dict(time="Q & C")),                          # a connection's name
    ({}, dict(time="unit")),
    ({}, dict(time="nowhere")),
])
def test_by_step_leaves_the_steps_to_trajectories_where_one_pass_cannot_serve(change, kwargs):
    from lumo.accumulation.front import accumulate_by_step
    frame = lines_over_steps(1).assign(**change)
    kwargs = {"time": "session", **kwargs}
    acc, steps = accumulate_by_step(frame, units="unit", conversation="conv", codes=CODES,
                                    **kwargs)
    kwargs.pop("time")
    alone = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES, **kwargs)
    assert steps is None
    assert acc.networks.to_numpy().tobytes() == alone.networks.to_numpy().tobytes()


@pytest.mark.parametrize("owner", [[0, 0, 1, 2, 2, 2], [2, 0, 1, 0, 2, 2], [0]])
def test_rows_sum_per_owner(owner):
    rows = np.random.default_rng(len(owner)).integers(0, 9, (len(owner), 3)).astype(float)
    expected = np.zeros((max(owner) + 1, 3))
    np.add.at(expected, np.array(owner), rows)
    np.testing.assert_array_equal(engine.sum_rows(rows, np.array(owner), max(owner) + 1),
                                  expected)


def talk(conversations, speakers, seed=0):
    """Four coded lines a conversation, its speakers taking turns: ``conversations`` holds
    the columns' values of each conversation, ``speakers(conversation)`` its speakers."""
    rows = [{**conv, "conv": i, "speaker": speakers(conv)[k % 2], "turn": k}
            for i, conv in enumerate(conversations) for k in range(4)]
    frame = pd.DataFrame(rows)
    values = np.random.default_rng(seed).integers(0, 2, (len(frame), len(CODES)))
    return frame.assign(**dict(zip(CODES, values.T)))


# Speakers S1 and S2 of every team, two conversations a team.
TEAMS = talk([{"team": t} for t in ("north", "south", "east") for _ in range(2)],
             lambda c: ["S1", "S2"])
# Teams t1, t2 in class A and t3, t4 in class B, speakers numbered within the team.
TEAMS_IN_CLASSES = talk([{"class": k, "team": t} for k, ts in (("A", "t1 t2"), ("B", "t3 t4"))
                         for t in ts.split() for _ in range(2)], lambda c: ["S1", "S2"])
# Each class's students in one conversation per session, as in the README's sample.
SESSIONS = talk([{"class": k, "session": s} for k in "AB" for s in (1, 2, 3)],
                lambda c: [c["class"] + "1", c["class"] + "2"])
# One class's students in new pairs every session: two conversations a session, one
# for each student.
ROUNDS = [[("A1", "A2"), ("A3", "A4")], [("A1", "A3"), ("A2", "A4")], [("A1", "A4"), ("A2", "A3")]]
PAIRS = talk([{"session": s, "pair": p} for s in range(3) for p in range(2)],
             lambda c: ROUNDS[c["session"]][c["pair"]]).drop(columns="pair")
# Two tasks that every team does, in two conversations each.
TASKS = talk([{"team": t, "task": x} for t in ("north", "south") for x in "xy" for _ in range(2)],
             lambda c: ["S1", "S2"])


@pytest.mark.parametrize("cells", ["tabulated", "factorized"])
@pytest.mark.parametrize("frame, units, suggested", [
    (TEAMS, "speaker", ["team", "speaker"]),
    (TEAMS, ["team", "speaker"], None),
    (TEAMS_IN_CLASSES, ["class", "speaker"], ["class", "team", "speaker"]),
    (TEAMS_IN_CLASSES, ["team", "speaker"], None),       # the class is constant within teams
    (SESSIONS, "speaker", None),                          # a session is an occasion
    (SESSIONS, ["class", "speaker"], None),
    (PAIRS, "speaker", None),                             # one conversation per session
    (TASKS, ["team", "speaker"], None),                   # tasks recur in every team
], ids=["teams", "teams-named", "teams-in-classes", "teams-in-classes-named", "sessions",
        "sessions-with-class", "pairs", "tasks"])
def test_units_that_pool_the_speakers_of_several_groups_are_warned_of(monkeypatch, frame, units,
                                                                      suggested, cells):
    if cells == "factorized":
        monkeypatch.setattr(engine, "CHECK_CELLS", 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        acc = lumo.accumulate(frame, units=units, conversation="conv", codes=CODES)
    said = [w for w in caught if w.category is engine.PooledUnitsWarning]
    if suggested is None:
        assert said == []
        return
    message, group = str(said[0].message), suggested[-2]
    assert len(said) == 1 and len(message.splitlines()) == 1 and said[0].filename == __file__
    assert message.startswith(f"units: {len(acc.networks)} of {len(acc.networks)} units have "
                              f"lines in conversations of several values of {group!r}")
    assert message.endswith(f"e.g. units={suggested!r}")


def test_the_readme_sample_is_not_warned_of(data):
    from sample import CODES as SAMPLE_CODES, UNITS
    with warnings.catch_warnings():
        warnings.simplefilter("error", engine.PooledUnitsWarning)
        for units in (UNITS, UNITS[-1]):
            lumo.accumulate(data, units=units, conversation="conversation", codes=SAMPLE_CODES)


@pytest.mark.parametrize("kwargs", [{}, dict(model="pooled")], ids=["one-pass", "accumulate"])
def test_by_step_warns_as_accumulate_does_but_not_of_its_time_steps(kwargs):
    from lumo.accumulation.front import accumulate_by_step
    args = dict(units="speaker", conversation="conv", codes=CODES, **kwargs)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        accumulate_by_step(TEAMS, time="turn", **args)
        # Teams' structure, but named as the time steps: occasions of the talk.
        accumulate_by_step(TEAMS.rename(columns={"team": "week"}), time="week", **args)
    said = [w for w in caught if w.category is engine.PooledUnitsWarning]
    assert [str(w.message).endswith("e.g. units=['team', 'speaker']") for w in said] == [True]
    assert said[0].filename == __file__


@pytest.mark.parametrize("given", ["\u00dcbung", "U\u0308bung"], ids=["NFC", "NFD"])
def test_a_time_column_named_in_another_unicode_form_is_the_datas(given):
    from lumo.accumulation.front import accumulate_by_step, accumulate_steps
    frame = lines_over_steps(1).rename(columns={"session": "\u00dcbung"})
    args = dict(units="unit", conversation="conv", codes=CODES)
    with warnings.catch_warnings():
        # The trajectories, which check the time column, say so; the steps do not again.
        warnings.simplefilter("error", lumo.warnings.ColumnNameNote)
        acc, steps = accumulate_by_step(frame, time=given, **args)
        again = accumulate_steps(frame, given, acc.params)
    expected = lumo.accumulate(frame, units=["unit", "\u00dcbung"], conversation="conv",
                               codes=CODES).networks
    for got in (steps, again):
        pd.testing.assert_index_equal(got.index, expected.index, exact=True)
        np.testing.assert_array_equal(got.values, expected.to_numpy())


@pytest.mark.parametrize("widgets, kind", [(False, "tqdm.std"), (True, "tqdm")])
def test_the_progress_bar_is_text_where_notebook_widgets_are_missing(monkeypatch, widgets,
                                                                      kind):
    # tqdm's notebook bar without ipywidgets only warns ("IProgress not found").
    import importlib.util
    from lumo._util import progress
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: (
        (object() if widgets else None) if name == "ipywidgets" else real(name, *a)))
    bar = progress._bar_class()
    assert bar.__module__.startswith(kind)
    assert (bar.__module__ == "tqdm.std") is not widgets
