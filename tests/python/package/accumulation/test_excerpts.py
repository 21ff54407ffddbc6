"""Accumulation.excerpts: the lines behind a connection agree with the networks."""
import numpy as np
import pandas as pd
import pytest

import lumo
from sample import CODES, UNITS
from lumo.data import read as lumo_data
from lumo.accumulation import excerpts as excerpts_module
from lumo.accumulation.excerpts import gather, grouped, inverse, packed, sorted_ids, spread, spread_ranks
from window_reference import directed_window_networks, shown_by_rule, window_excerpts


def random_table(seed, n_lines=60, n_codes=None):
    """Interleaved conversations, several speakers, counts as code values, shuffled labels."""
    rng = np.random.default_rng(seed)
    n_codes = int(rng.integers(2, 6)) if n_codes is None else n_codes
    codes = [f"c{j}" for j in range(n_codes)]
    counts = rng.integers(1, 4, size=(n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.35)
    frame = pd.DataFrame(counts, columns=codes)
    frame.insert(0, "team", rng.choice(["x", "y"], n_lines))
    frame.insert(1, "who", rng.choice(["p", "q", "r"], n_lines))
    frame.insert(2, "talk", rng.integers(0, 3, n_lines))
    frame.insert(3, "text", [f"line {i}" for i in range(n_lines)])
    frame.index = rng.permutation(1000)[:n_lines] + 500     # labels unlike positions
    return frame, codes


# Windows of every shape the doubling scan takes (a power of two, one more, one less, the
# whole conversation) and codes in one or two bytes of bits.
@pytest.mark.parametrize("seed, window, n_codes", [
    (0, 4, None), (1, 1, None), (2, 2, None), (3, None, None), (4, 3, None), (5, 7, None),
    (6, 5, 9), (7, 12, 10)])
def test_window_excerpts_are_the_lines_of_the_definition(seed, window, n_codes):
    frame, codes = random_table(seed, n_codes=n_codes)
    acc = lumo.accumulate(frame, units=["team", "who"], conversation="talk", codes=codes,
                          window=window)
    want = window_excerpts(frame.to_dict("records"), frame.index.tolist(), ["team", "who"],
                           ["talk"], codes, window)
    for unit in acc.networks.index:
        for k, name in enumerate(acc.connections):
            pair = [(r, c) for c in range(len(codes)) for r in range(c)][k]
            got = acc.excerpts(unit, name)
            expected = want.get((unit, pair), [])
            carries = (frame[codes[pair[0]]] > 0) | (frame[codes[pair[1]]] > 0)
            assert got.index.tolist() == [label for label, _ in expected]
            assert got["window_lines"].tolist() == [shown_by_rule(seen, carries.get)[0]
                                                    for _, seen in expected]
            assert len(got) == acc.networks.loc[unit, name]
            assert (got["weight"] == 1).all()
            pd.testing.assert_frame_equal(got[frame.columns], frame.loc[got.index])


def directed_by_definition(frame, units, codes, window):
    """{(unit, (ground, response)): [(label, window labels)]}: a line is an excerpt of r → c
    when it carries c and r is on it or on one of the window − 1 lines before it."""
    found, history = {}, {}
    for label, row in frame.iterrows():
        earlier = history.setdefault(row["talk"], [])
        earlier.append((label, {j for j, code in enumerate(codes) if row[code] > 0}))
        seen = earlier if window is None else earlier[-window:]
        ground = set().union(*(s for _, s in seen))
        for r in sorted(ground):
            for c in sorted(earlier[-1][1]):
                key = (tuple(row[u] for u in units), (r, c))
                found.setdefault(key, []).append((label, [lab for lab, _ in seen]))
    return found


@pytest.mark.parametrize("seed, window", [(20, 1), (21, 3), (22, None), (23, 5)])
def test_directed_excerpts_are_the_response_lines_and_their_ground(seed, window):
    frame, codes = random_table(seed, n_lines=50)
    units = ["team", "who"]
    acc = lumo.accumulate(frame, units=units, conversation="talk", codes=codes, window=window,
                          directed=True)
    want = directed_by_definition(frame, units, codes, window)
    counts = directed_window_networks(frame.to_dict("records"), units, ["talk"], codes, window)
    n = len(codes)
    for unit in acc.networks.index:
        for k, name in enumerate(acc.connections):
            r, c = k % n, k // n
            got = acc.excerpts(unit, name)
            expected = want.get((unit, (r, c)), [])
            carries = (frame[codes[r]] > 0) | (frame[codes[c]] > 0)
            assert got.index.tolist() == [label for label, _ in expected]
            assert got["window_lines"].tolist() == [shown_by_rule(seen, carries.get)[0]
                                                    for _, seen in expected]
            assert len(got) == acc.networks.loc[unit, name] == counts.get(unit, {}).get((r, c), 0)
            assert (got["weight"] == 1).all()
    # A pair of codes is (ground, response): its order matters, and one code twice is r → r.
    unit = acc.networks.index[0]
    a, b = codes[0], codes[1]
    assert acc.excerpts(unit, (a, b)).index.tolist() == \
        acc.excerpts(unit, f"{a} \u2192 {b}").index.tolist()
    assert acc.excerpts(unit, (a, a)).index.tolist() == \
        [label for label in frame.index if frame.loc[label, a] > 0
         and tuple(frame.loc[label, units]) == unit]


@pytest.mark.parametrize("limit", [1, 2, 3, 7, 25])
def test_spread_ranks_are_the_linspace_picks_of_every_count(limit):
    counts = np.r_[0, 1, 2, limit - 1, limit, limit + 1, np.arange(2, 400, 7), 10_001]
    owner, rank = spread_ranks(counts, limit)
    for i, n in enumerate(counts):
        want = (np.arange(n) if n <= limit
                else np.unique(np.linspace(0, n - 1, limit).round().astype(np.int64)))
        assert rank[owner == i].tolist() == want.tolist() == spread(int(n), limit).tolist()


def pooled_by_definition(frame, codes, a, b, window):
    """Each line's unweighted pooled value of connection (a, b): products summed over its window."""
    out, history = {}, {}
    for label, row in frame.iterrows():
        earlier = history.setdefault(row["talk"], [])
        earlier.append(float(row[a]) * float(row[b]))
        out[label] = sum(earlier if window is None else earlier[-window:])
    return pd.Series(out)


@pytest.mark.parametrize("model, window, weighted", [
    ("pooled", 3, False), ("pooled", None, False), ("pooled", 2, True), ("ema", 4, False)])
def test_pooled_and_ema_weights_sum_to_the_network(model, window, weighted):
    frame, codes = random_table(11, n_lines=80)
    acc = lumo.accumulate(frame, units=["team", "who"], conversation="talk", codes=codes,
                          window=window, model=model, weighted=weighted, alpha=0.3)
    a, b = codes[0], codes[-1]
    for unit in acc.networks.index:
        got = acc.excerpts(unit, (b, a))
        assert np.isclose(got["weight"].sum(), acc.networks.loc[unit, f"{a} & {b}"],
                          rtol=1e-12, atol=0)
        assert (got["weight"] > 0).all()
        assert all(w[-1] == label for label, w in got["window_lines"].items())
        if model == "pooled" and not weighted:
            want = pooled_by_definition(frame, codes, a, b, window)
            mine = (frame["team"] == unit[0]) & (frame["who"] == unit[1])
            want = want[mine & (want > 0)]
            assert got.index.tolist() == want.index.tolist()
            np.testing.assert_array_equal(got["weight"].to_numpy(), want.to_numpy())


def ema_by_definition(frame, a, b, alpha):
    """{label: (value, shown labels)} of the lines whose EMA value of (a, b) is not 0.

    In line t's value (door.ema_block: a conversation's first line as it is, each later
    one alpha times its product plus 1 − alpha times the value before) the product of
    line s weighs (1 − alpha)^(t − s), times alpha unless s opens the conversation: with
    alpha < 1 every earlier line of the conversation is in its window, and a line whose
    product is not 0 (a co-occurrence) enters the value.
    """
    out, history = {}, {}
    for label, row in frame.iterrows():
        earlier = history.setdefault(row["talk"], [])
        earlier.append((label, float(row[a]) * float(row[b])))
        t = len(earlier) - 1
        weights = [(1.0 if s == 0 else alpha) * (1 - alpha) ** (t - s) for s in range(t + 1)]
        value = sum(w * x for w, (_, x) in zip(weights, earlier))
        window = [lab for (lab, _), w in zip(earlier, weights) if w != 0]
        entering = {lab for (lab, x), w in zip(earlier, weights) if w * x != 0}
        if value != 0:
            out[label] = (value, shown_by_rule(window, entering.__contains__)[0])
    return out


# Two interleaved conversations: talk 2 opens with a co-occurrence, talk 1 has lines
# without one before, between and after its co-occurrences.
EMA_LINES = pd.DataFrame(
    {"who": list("pqppqqppq"), "talk": [1, 1, 2, 1, 1, 2, 1, 1, 2],
     "A": [1, 1, 2, 0, 2, 0, 1, 1, 0], "B": [0, 1, 1, 0, 3, 1, 0, 1, 1],
     "said": [f"s{i}" for i in range(9)]},
    index=[10, 11, 12, 13, 15, 14, 17, 18, 19])

# One long conversation: A on every third line, B on every fourth, so they co-occur on
# every twelfth. A late line's window is the whole conversation (80 lines): it shows its
# co-occurrences with their context, the nearest 20 lines, not the 80.
LONG_TALK = pd.DataFrame({"who": np.where(np.arange(80) % 2, "p", "q"), "talk": 3,
                          "A": (np.arange(80) % 3 == 0).astype(int),
                          "B": (np.arange(80) % 4 == 0).astype(int)},
                         index=np.arange(1000, 1080))


@pytest.mark.parametrize("table", ["interleaved", "long"])
@pytest.mark.parametrize("alpha", [0.3, 0.5, 1.0])
def test_ema_excerpts_show_the_co_occurrences_that_enter_the_value(table, alpha):
    lines = EMA_LINES if table == "interleaved" else LONG_TALK
    acc = lumo.accumulate(lines, units="who", conversation="talk", codes=["A", "B"],
                          model="ema", alpha=alpha)
    want = ema_by_definition(lines, "A", "B", alpha)
    shown = []
    for unit in ("p", "q"):
        got = acc.excerpts(unit, "A & B")
        shown += [len(w) for w in got["window_lines"]]
        mine = [label for label in want if lines.loc[label, "who"] == unit]
        assert got.index.tolist() == mine
        assert got["window_lines"].tolist() == [want[label][1] for label in mine]
        np.testing.assert_allclose(got["weight"], [want[label][0] for label in mine],
                                   rtol=1e-12)
        assert got["weight"].sum() == pytest.approx(acc.networks.loc[unit, "A & B"], rel=1e-12)
    if alpha == 1:
        assert set(shown) == {1}
    elif table == "long":
        assert max(shown) == 20 and len(want) > 60


@pytest.mark.parametrize("model, window, weighted", [
    ("pooled", 3, False), ("pooled", None, False), ("pooled", None, True), ("ema", 4, False)])
def test_pooling_in_blocks_gives_the_values_of_one_block(monkeypatch, model, window, weighted):
    frame, codes = random_table(31, n_lines=120)
    acc = lumo.accumulate(frame, units=["team", "who"], conversation="talk", codes=codes,
                          window=window, model=model, weighted=weighted, alpha=0.3)
    whole = {(u, k): acc.excerpts(u, k) for u in acc.networks.index for k in acc.connections}
    monkeypatch.setattr(excerpts_module, "POOL_BYTES", 16)     # a conversation per block
    for (unit, name), want in whole.items():
        pd.testing.assert_frame_equal(acc.excerpts(unit, name), want, check_exact=True)


def test_a_group_is_its_units_and_limit_spreads_over_them(acc):
    group = acc.excerpts(connection="Evidence & Claim", by=("class", "Class B"))
    units = acc.units[acc.units["class"] == "Class B"]
    parts = [acc.excerpts(tuple(u), "Evidence & Claim")
             for u in units[UNITS].itertuples(index=False)]
    whole = pd.concat(parts).sort_index()
    pd.testing.assert_frame_equal(group, whole)
    assert len(group) == acc.networks.loc[units[UNITS].apply(tuple, axis=1).tolist(),
                                           "Evidence & Claim"].sum()
    few = acc.excerpts(connection=("Claim", "Evidence"), by=("class", "Class B"), limit=7)
    assert len(few) == 7 and few.index.isin(group.index).all()
    assert few.index[0] == group.index[0] and few.index[-1] == group.index[-1]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(unit=("Class A", "Z99"), connection="Data & Evidence"), ValueError,
     r"^unit: \('Class A', 'Z99'\) is not a unit; units \(16\) are \('Class A', 'A01'\)"),
    (dict(unit=("Class A", "A01"), connection="Data & Proof"), ValueError,
     r"^connection: 'Data & Proof' is not a connection; connections are "
     r"'Question & Hypothesis', .*\(45 in all\)"),
    (dict(unit=("Class A", "A01"), connection=("Data", "Proof")), ValueError,
     r"^connection: 'Proof' is not a code; codes are 'Question'"),
    (dict(unit=("Class A", "A01"), connection=("Data", "Data")), ValueError,
     r"^connection: expected two different codes"),
    (dict(unit=("Class A", "A01"), connection=3), TypeError, r"^connection: expected"),
    (dict(unit=("Class A", "A01"), connection="Data \u2192 Evidence"), ValueError,
     r"^connection: 'Data \u2192 Evidence' is not a connection; connections are 'Question & "),
    (dict(connection="Data & Evidence", by=("class", "Class C")), ValueError,
     r"^by: group 'Class C' not found in column 'class'"),
    (dict(unit=("Class A", "A01"), connection="Data & Evidence", by=("class", "Class A")),
     ValueError, r"^unit: give a unit or by="),
    (dict(unit=("Class A", "A01"), connection="Data & Evidence", limit=0), ValueError,
     r"^limit:"),
])
def test_bad_arguments_name_what_was_given_and_what_exists(acc, kwargs, error, message):
    with pytest.raises(error, match=message):
        acc.excerpts(**kwargs)


def test_a_connection_without_lines_gives_an_empty_frame_with_the_same_columns():
    lines = pd.DataFrame({"speaker": ["a", "b", "a"], "talk": 1, "said": ["why?", "so", "thus"],
                          "Q": [1, 0, 0], "C": [0, 1, 1], "E": [0, 0, 1]})
    acc = lumo.accumulate(lines, units="speaker", conversation="talk", codes=["Q", "C", "E"],
                          window=2)
    empty, full = acc.excerpts("a", "Q & C"), acc.excerpts("a", "C & E")
    assert acc.networks.loc["a", "Q & C"] == 0 and len(empty) == 0
    assert full.index.tolist() == [2] and full["window_lines"].tolist() == [[1, 2]]
    assert list(empty.columns) == list(full.columns) == list(lines.columns) + ["window_lines",
                                                                               "weight"]
    assert (empty.dtypes == full.dtypes).all()


def test_the_dask_path_gives_the_same_lines(data):
    dd = pytest.importorskip("dask.dataframe")
    import dask
    lazy = dd.from_pandas(data, npartitions=4)
    with dask.config.set(scheduler="synchronous"):
        acc = lumo.accumulate(lazy, units=UNITS, conversation="conversation", codes=CODES)
        mem = lumo.accumulate(data, units=UNITS, conversation="conversation", codes=CODES)
        for kwargs in (dict(unit=("Class B", "B03"), connection="Challenge & Revision"),
                       dict(connection="Question & Data", by=("class", "Class A"), limit=9)):
            got, want = acc.excerpts(**kwargs), mem.excerpts(**kwargs)
            assert len(got) and got.index.tolist() == want.index.tolist()
            assert got["window_lines"].tolist() == want["window_lines"].tolist()
            for col in want.columns:
                assert got[col].astype(object).tolist() == want[col].astype(object).tolist()


@pytest.mark.parametrize("n_keys, n, chunk", [(3, 1000, 64), (300, 5000, 700), (70_000, 9000, 4000),
                                              (1, 10, 4), (5, 0, 4)])
def test_grouped_and_its_helpers_are_numpy_s_stable_sort_and_fancy_indexing(monkeypatch, n_keys,
                                                                            n, chunk):
    rng = np.random.default_rng(n_keys)
    monkeypatch.setattr(excerpts_module, "CHUNK", chunk)        # several blocks
    keys = rng.integers(0, n_keys, n).astype(np.uint16 if n_keys < 2**16 else np.int32)
    rows = rng.permutation(n).astype(np.int32)
    bits = rng.integers(0, 256, (2, n), dtype=np.uint8)
    want = np.argsort(keys, kind="stable")
    sizes, got_rows, got_bits = grouped(keys, n_keys, rows, bits)
    np.testing.assert_array_equal(sizes, np.bincount(keys, minlength=n_keys))
    np.testing.assert_array_equal(got_rows, rows[want])
    np.testing.assert_array_equal(got_bits, bits[:, want])
    np.testing.assert_array_equal(gather(bits, rows), bits[:, rows])
    np.testing.assert_array_equal(inverse(rows)[rows], np.arange(n))
    flags = rng.random(n) < 0.3
    words = packed(flags)
    assert words.dtype == np.dtype("<u8") and len(words) * 64 > n       # a bit to spare
    unpacked = np.unpackbits(words.view(np.uint8), bitorder="little").astype(bool)
    np.testing.assert_array_equal(unpacked[:n], flags)
    assert not unpacked[n:].any()


@pytest.mark.parametrize("values", [
    [5, -3, 5, 0, 12, -3], np.array([7, 2, 7, 9], dtype=np.uint16),
    [10**12, 1, 10**12],                          # a span far wider than the table: hashed
    ["b", "a", "b"], [2.5, np.nan, 2.5]])
def test_sorted_ids_are_group_ids_sorted(values):
    frame = pd.DataFrame({"key": values, "other": range(len(values))})
    ids, index = sorted_ids(frame, ["key"])
    want_ids, want_index = lumo_data.group_ids(frame, ["key"], sort=True)
    assert ids.tolist() == want_ids.tolist()
    pd.testing.assert_index_equal(index, want_index)
    two_ids, _ = sorted_ids(frame, ["key", "other"])
    assert two_ids.tolist() == lumo_data.group_ids(frame, ["key", "other"], sort=True)[0].tolist()
