"""lumo._native.window_networks: the moving-window model, checked line by line."""
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _lumo
from lumo import _native
from lumo.accumulation import engine as engine
from window_reference import as_matrix, window_networks


def networks_by_definition(presence, conversation, unit, n_units, window):
    """The line-by-line transcription of the window model, on these arrays."""
    n_codes = presence.shape[1]
    codes = [f"c{j}" for j in range(n_codes)]
    rows = [{"u": int(unit[i]), "conv": int(conversation[i]),
             **{c: presence[i, j] for j, c in enumerate(codes)}} for i in range(len(unit))]
    nets = window_networks(rows, ["u"], ["conv"], codes, None if window == 0 else window)
    return np.array(as_matrix(nets, [(k,) for k in range(n_units)], n_codes), dtype=float) \
        .reshape(n_units, -1)


def random_lines(seed, n_lines=40, n_conversations=3, n_units=4):
    rng = np.random.default_rng(seed)
    n_codes = int(rng.integers(2, 9))
    counts = rng.integers(1, 5, size=(n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.3)
    conversation = rng.integers(0, n_conversations, size=n_lines).astype(np.int64)
    unit = rng.integers(0, n_units, size=n_lines).astype(np.int64)
    return counts, conversation, unit, n_units


def read_only(*arrays):
    for a in arrays:
        a.flags.writeable = False
    return arrays


@pytest.mark.parametrize("seed, dtype", [(0, np.uint8), (1, bool), (2, np.float64), (3, np.uint8)])
@pytest.mark.parametrize("window", [0, 1, 2, 4])
def test_random_lines_match_the_definition(seed, dtype, window):
    counts, conversation, unit, n_units = random_lines(seed)
    presence = counts.astype(dtype)
    inputs = read_only(presence, conversation, unit)
    before = [a.copy() for a in inputs]

    got = _native.window_networks(presence, conversation, unit, n_units, window)

    want = networks_by_definition(counts, conversation, unit, n_units, window)
    n_codes = presence.shape[1]
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, want)
    for a, b in zip(inputs, before):
        np.testing.assert_array_equal(a, b)
    # The columns follow the connection order of _lumo.adjacency.
    rows, cols = _lumo.adjacency.connection_indices(n_codes, -1, False)
    assert [(r, c) for c in range(n_codes) for r in range(c)] == list(zip(rows, cols))


def test_bool_values_and_any_memory_order_give_the_same_networks():
    counts, conversation, unit, n_units = random_lines(7, n_lines=60)
    want = _native.window_networks(counts.astype(np.uint8), conversation, unit, n_units, 3)
    # Code values: present above zero; zero, negative values and NaN absent.
    values = np.where(counts > 0, counts * 0.5, np.resize([0.0, -1.0, np.nan], counts.shape))
    for presence in (counts > 0, values, np.asfortranarray(counts.astype(np.uint8)),
                     np.repeat(counts.astype(np.uint8), 2, axis=1)[:, ::2]):
        np.testing.assert_array_equal(
            _native.window_networks(presence, conversation, unit, n_units, 3), want)
    strided_unit = np.repeat(unit, 2)[::2]
    np.testing.assert_array_equal(
        _native.window_networks(counts.astype(np.uint8), conversation, strided_unit, n_units, 3),
        want)


def test_threads_share_inputs_and_agree():
    counts, conversation, unit, n_units = random_lines(11, n_lines=20_000, n_conversations=50,
                                                       n_units=30)
    presence = counts.astype(np.uint8)
    want = _native.window_networks(presence, conversation, unit, n_units, 4)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(
            lambda _: _native.window_networks(presence, conversation, unit, n_units, 4), range(8)))
    for got in results:
        np.testing.assert_array_equal(got, want)


def test_empty_inputs_give_zero_networks():
    none = np.zeros(0, dtype=np.int64)
    for n_codes, n_units, shape in [(3, 2, (2, 3)), (1, 2, (2, 0)), (0, 0, (0, 0))]:
        got = _native.window_networks(np.zeros((0, n_codes), np.uint8), none, none, n_units, 0)
        assert got.shape == shape and not got.any()


PRESENCE = np.array([[1, 1], [0, 1], [1, 0]], dtype=np.uint8)
IDS = np.array([0, 0, 1], dtype=np.int64)


@pytest.mark.parametrize("args, error, message", [
    ((PRESENCE, IDS[:2], IDS, 2, 2), ValueError,
     "window_networks: conversation must hold one id per line (got 2 for 3 lines)"),
    ((PRESENCE, IDS, np.zeros(4, np.int64), 2, 2), ValueError,
     "window_networks: unit must hold one id per line (got 4 for 3 lines)"),
    ((PRESENCE, np.array([0, -3, 1]), IDS, 2, 2), ValueError,
     "window_networks: conversation ids must be >= 0 (line 1 has -3)"),
    ((PRESENCE, IDS, np.array([0, 0, -1]), 2, 2), ValueError,
     "window_networks: unit ids must be >= 0 (line 2 has -1)"),
    ((PRESENCE, IDS, np.array([0, 2, 1]), 2, 2), ValueError,
     "window_networks: unit id 2 on line 1 is not below n_units = 2"),
    ((PRESENCE, IDS, IDS, -1, 2), ValueError, "window_networks: n_units must be >= 0"),
    ((PRESENCE, IDS, IDS, 2, -1), ValueError,
     "window_networks: window must be >= 0 (0 = the whole conversation)"),
    ((PRESENCE.astype(np.int64), IDS, IDS, 2, 2), TypeError,
     "window_networks: presence must be a uint8, bool or float64 array (got int64)"),
    ((PRESENCE.astype(np.float32), IDS, IDS, 2, 2), TypeError,
     "window_networks: presence must be a uint8, bool or float64 array (got float32)"),
    ((PRESENCE, IDS.astype(np.int32), IDS, 2, 2), TypeError,
     "window_networks: conversation must be an int64 array (got int32)"),
    ((PRESENCE, IDS, IDS.astype(float), 2, 2), TypeError,
     "window_networks: unit must be an int64 array (got float64)"),
])
def test_bad_arguments_are_named(args, error, message):
    with pytest.raises(error) as caught:
        _native.window_networks(*args)
    assert str(caught.value) == message


def test_help_texts():
    assert _native.__doc__.startswith("Native kernels of the lumo package.")
    doc = _native.window_networks.__doc__
    assert doc.startswith("window_networks(presence: ")
    assert "moving-window model" in doc and "window = 0 means every" in doc


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("n_lines, n_groups", [(0, 0), (1, 1), (7, 3), (100_003, 50), (5_000, 9_000)])
def test_group_order_is_numpys_stable_argsort(dtype, n_lines, n_groups):
    ids = np.random.default_rng(n_lines).integers(0, max(n_groups, 1), n_lines).astype(dtype)
    order = _native.group_order(ids, n_groups)
    assert order.dtype == np.int32
    np.testing.assert_array_equal(order, np.argsort(ids, kind="stable"))


@pytest.mark.parametrize("ids, n_groups, error, message", [
    (np.array([0, 3]), 3, ValueError, "ids must lie in [0, n_groups) = [0, 3), got 3 at 1"),
    (np.array([-1], dtype=np.int32), 3, ValueError, "got -1 at 0"),
    (np.array([0]), -1, ValueError, "n_groups must be >= 0, got -1"),
    (np.array([0.0]), 1, TypeError, "ids must be an int32 or int64 array (got float64)"),
])
def test_group_order_names_bad_arguments(ids, n_groups, error, message):
    with pytest.raises(error, match="group_order: .*" + re.escape(message)):
        _native.group_order(ids, n_groups)


# Every element type a code column can have, values at the edges of float64's
# whole numbers included (2**53 + 1 and 2**64 - 1 round as NumPy rounds them).
GATHER_COLUMNS = [
    np.array([True, False, True, True]),
    np.array([-128, 0, 127, 5], dtype=np.int8),
    np.array([0, 255, 7, 1], dtype=np.uint8),
    np.array([-32768, 3, 32767, 0], dtype=np.int16),
    np.array([65535, 0, 2, 9], dtype=np.uint16),
    np.array([-2**31, 2**31 - 1, 0, 4], dtype=np.int32),
    np.array([2**32 - 1, 0, 6, 1], dtype=np.uint32),
    np.array([2**53 + 1, -(2**63), 2**63 - 1, 3], dtype=np.int64),
    np.array([2**64 - 1, 2**53 + 3, 0, 8], dtype=np.uint64),
    np.array([0.1, -0.0, np.inf, 1e-40], dtype=np.float32),
    np.array([0.1, -0.0, np.nan, 5e-324]),
]


@pytest.mark.parametrize("lines_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("lines", [[3, 0, 2, 2, 1, 0], [], [1]])
def test_gather_rows_is_numpys_columnwise_assignment(lines_dtype, lines):
    lines = np.array(lines, dtype=lines_dtype)
    want = np.empty((len(lines), len(GATHER_COLUMNS)))
    for j, column in enumerate(GATHER_COLUMNS):
        want[:, j] = column[lines]
    got = np.full(want.shape, np.nan)
    _native.gather_rows(GATHER_COLUMNS, lines, got)
    assert got.tobytes() == want.tobytes()
    _native.gather_rows([], lines, np.empty((len(lines), 0)))


@pytest.mark.parametrize("n_lines", [0, 4, 20_000])   # none, fewer than a block, several blocks
def test_presence_matrix_is_numpys_greater_than_zero(n_lines):
    columns = [np.resize(c, n_lines) for c in GATHER_COLUMNS]
    want = np.empty((n_lines, len(columns)), dtype=np.uint8)
    for j, column in enumerate(columns):
        np.greater(column, 0, out=want[:, j], casting="unsafe")
    got = _native.presence_matrix(columns, n_lines)
    assert got.dtype == np.uint8 and got.flags.c_contiguous and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("columns, n_lines, error, message", [
    ([np.zeros(3)], 4, ValueError, "column 0 has 3 values, not 4"),
    ([np.zeros(4), np.zeros(4, np.float16)], 4, TypeError, "column 1 must be of a bool, integer"),
])
def test_presence_matrix_names_bad_arguments(columns, n_lines, error, message):
    with pytest.raises(error, match="presence_matrix: " + re.escape(message)):
        _native.presence_matrix(columns, n_lines)


@pytest.mark.parametrize("columns, lines, error, message", [
    ([np.arange(3)], np.array([0, 3]), IndexError, "line 3 at 1 is outside the columns' 3 values"),
    ([np.arange(3)], np.array([-1], dtype=np.int32), IndexError, "line -1 at 0"),
    ([np.arange(3), np.arange(4)], np.array([0]), ValueError, "column 1 has 4 values, column 0 3"),
    ([np.arange(3)], np.array([0.0]), TypeError, "lines must be an int32 or int64 array"),
    ([np.arange(3), np.zeros(3, np.complex128)], np.array([0]), TypeError,
     "column 1 must be of a bool, integer or float type (got another type"),
    ([np.arange(3)], np.array([0, 1, 2]), ValueError, "out must be 3 x 1, one row per line (got 2 x 1)"),
])
def test_gather_rows_names_bad_arguments(columns, lines, error, message):
    out = np.empty((min(len(lines), 2), len(columns)))
    with pytest.raises(error, match="gather_rows: " + re.escape(message)):
        _native.gather_rows(columns, lines, out)


@pytest.mark.parametrize("values, low, span, error, message", [
    (np.array([5, 2]), 3, 3, ValueError, "value at 1 lies outside [low, low + span) = [3, 3 + 3)"),
    (np.array([-7, 1], dtype=np.int8), -5, 10, ValueError, "value at 0 lies outside"),
    (np.array([2**64 - 1], dtype=np.uint64), 0, 10, ValueError, "value at 0 lies outside"),
    (np.array([1]), 0, -1, ValueError, "span must be >= 0, got -1"),
    (np.array([1.0]), 0, 2, TypeError, "values must be an integer array (got float64)"),
])
def test_dense_codes_names_bad_arguments(values, low, span, error, message):
    with pytest.raises(error, match="dense_codes: " + re.escape(message)):
        _native.dense_codes(values, low, span, True)


def test_releasing_kept_memory_changes_no_result():
    rng = np.random.default_rng(3)
    presence = (rng.random((200_000, 12)) < 0.2).astype(np.uint8)
    conv = np.sort(rng.integers(0, 2_000, len(presence)))
    unit = rng.integers(0, 3_000, len(presence))
    first = _native.window_networks(presence, conv, unit, 3_000, 4)
    kept = first.copy()
    del first                       # its block is kept for reuse, then handed back
    _native.release_memory()
    again = _native.window_networks(presence, conv, unit, 3_000, 4)
    _native.release_memory()
    assert again.tobytes() == kept.tobytes()


@pytest.mark.parametrize("n_lines, n_conversations", [(1, 1), (10, 3), (1000, 50), (20_000, 700)])
def test_a_stretch_of_sorted_lines_has_the_conversations_a_gather_gives(n_lines, n_conversations):
    rng = np.random.default_rng(n_lines)
    conv = np.unique(rng.integers(0, n_conversations, n_lines), return_inverse=True)[1]
    order = np.argsort(conv, kind="stable")
    ends = np.cumsum(np.bincount(conv))
    for a, b in [(0, n_lines), (0, 1), (n_lines - 1, n_lines), (3, 3)] + [
            tuple(sorted(rng.integers(0, n_lines + 1, 2))) for _ in range(30)]:
        want = conv[order[a:b]].astype(np.int64)
        got = engine.stretch_conversations(ends, a, b)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, want - want[0] if len(want) else want)
