"""Connection order, pair counts and names, network ↔ vector conversions."""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from _lumo import adjacency as adj


@pytest.mark.parametrize("n,diagonal,expected", [
    (0, False, 0), (1, False, 0), (2, False, 1), (5, False, 10), (-2, False, 3),
    (4, False, 6), (4, True, 10), (1, True, 1), (0, True, 0),
    (65536, False, 2147450880),          # the largest count that fits 32 bits
    (-46341, False, 1073767311),          # the product overflows 32 bits, the count does not
])
def test_pair_counts(n, diagonal, expected):
    assert adj.n_connections(n, diagonal) == expected
    if not diagonal:
        assert adj.choose_two(n) == expected


@pytest.mark.parametrize("call", [
    lambda: adj.choose_two(65537), lambda: adj.n_connections(65536, True),
    lambda: adj.choose_two(-2**31), lambda: adj.connection_indices(70000),
])
def test_counts_beyond_32_bits_raise_overflow(call):
    with pytest.raises(OverflowError):
        call()


@pytest.mark.parametrize("kwargs,expected,shape", [
    (dict(len=3), [[0, 0, 1], [1, 2, 2]], (2, 3)),
    (dict(len=3, diagonal=True), [[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]], (2, 6)),
    (dict(len=3, row=0), [[0, 0, 1]], (1, 3)),
    (dict(len=3, row=1), [[1, 2, 2]], (1, 3)),
    (dict(len=3, row=5), [[0, 0, 0]], (1, 3)),
    (dict(len=0), np.empty((2, 0)), (2, 0)),
    (dict(len=1), np.empty((2, 0)), (2, 0)),
    (dict(len=1, diagonal=True), [[0], [0]], (2, 1)),
])
def test_connection_indices(kwargs, expected, shape):
    got = adj.connection_indices(**kwargs)
    assert got.dtype == np.int64 and got.shape == shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("n", [2, 7, 40])
@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_order_matches_numpy_triu_in_column_order(n, diagonal):
    # Connection order = upper triangle walked column by column: NumPy's
    # triu_indices of the transpose, i.e. tril of the transposed matrix.
    c, r = np.tril_indices(n, 0 if diagonal else -1)
    np.testing.assert_array_equal(adj.connection_indices(n, diagonal=diagonal), [r, c])


def test_connection_names():
    assert adj.connection_names(["X", "Y", "Z"]) == ["X & Y", "X & Z", "Y & Z"]
    assert adj.connection_names(["X", "Y", "Z"], diagonal=True) == [
        "X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"]
    assert adj.connection_names([]) == [] and adj.connection_names(["X"]) == []
    assert adj.connection_names(["X"], diagonal=True) == ["X & X"]
    assert adj.connection_names(["", "B", "é"]) == [" & B", " & é", "B & é"]


# ASCII names and others (Latin-1, two- and four-byte UTF-8, NUL) side by side:
# the names are Python's own join of the parts, whatever their kinds.
@given(st.lists(st.one_of(st.text(alphabet=st.characters(max_codepoint=127), max_size=6),
                          st.text(max_size=4)), max_size=9),
       st.booleans())
def test_connection_names_are_the_joined_parts(v, diagonal):
    want = [v[r] + " & " + v[c] for c in range(len(v))
            for r in range(c + 1 if diagonal else c)]
    got = adj.connection_names(v, diagonal)
    assert got == want and all(type(s) is str for s in got)


def test_code_connections():
    np.testing.assert_array_equal(adj.code_connections(np.array([2.0, 3.0, 5.0])), [6, 10, 15])
    assert adj.code_connections(np.array([])).shape == (0,)
    assert adj.code_connections(np.array([7.0])).shape == (0,)


def test_code_connections_match_outer_product_in_connection_order(rng):
    v = rng.normal(size=9)
    c, r = np.tril_indices(9, -1)
    np.testing.assert_array_equal(adj.code_connections(v), np.outer(v, v)[r, c])


@pytest.mark.parametrize("v,diagonal,expected", [
    ([1, 2, 3, 4], False, [5]),
    ([1, 2, 3, 4], True, [1, 5, 4]),
    ([1, 2, 3, 4, 99], False, [5]),                       # beyond n² ignored
    ([1, 2, 3, 4, 5, 6, 7], False, [6, 10, 6]),           # 3 × 3, last two positions zero
    ([], True, []),
    ([3.0], True, [3.0]),
])
def test_fold_directed_network(v, diagonal, expected):
    np.testing.assert_array_equal(
        adj.fold_directed_network(np.array(v, dtype=float), diagonal), expected)


@pytest.mark.parametrize("v", [[], [3.0], [1.0, 2.0]])
def test_fold_without_diagonal_needs_two_codes(v):
    with pytest.raises(IndexError, match=r"^trimatu_ind\(\): requested diagonal is out of bounds$"):
        adj.fold_directed_network(np.array(v))


def test_fold_equals_upper_triangle_of_x_plus_xt(rng):
    x = rng.normal(size=(6, 6))
    flat = adj.network_to_vector(x)
    np.testing.assert_array_equal(flat, x.ravel(order="F"))
    np.testing.assert_allclose(adj.fold_directed_network(flat),
                               adj.network_to_vector(x + x.T, full=False), rtol=0, atol=0)


def test_network_to_vector():
    x = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(adj.network_to_vector(x), [1, 3, 2, 4])
    np.testing.assert_array_equal(adj.network_to_vector(x, full=False), [2])
    np.testing.assert_array_equal(adj.network_to_vector(x, full=False, diagonal=True), [1, 2, 4])
    wide = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    np.testing.assert_array_equal(adj.network_to_vector(wide, False, True), [1, 2, 5, 3, 6])
    with pytest.raises(RuntimeError, match=r"^trimatu\(\): given matrix must be square sized$"):
        adj.network_to_vector(wide, full=False)
    with pytest.raises(IndexError, match=r"^trimatu\(\): requested diagonal is out of bounds$"):
        adj.network_to_vector(np.ones((1, 1)), full=False)
