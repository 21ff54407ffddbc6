"""Arguments in, results out: acceptance, conversion, ownership and error mapping."""
import gc

import numpy as np
import pytest

from _lumo import adjacency, normalization

A1_RENDER = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
A2_RENDER = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"


def test_rendered_signatures():
    assert normalization.normalize_networks.__doc__.splitlines()[0] == (
        f"normalize_networks(m: {A2_RENDER}) -> numpy.ndarray[dtype=float64, shape=(*, *)]")
    assert adjacency.code_connections.__doc__.splitlines()[0] == (
        f"code_connections(v: {A1_RENDER}) -> numpy.ndarray[dtype=float64, shape=(*)]")
    assert adjacency.connection_indices.__doc__.splitlines()[0] == (
        "connection_indices(len: int, row: int = -1, diagonal: bool = False)"
        " -> numpy.ndarray[dtype=int64, shape=(*, *)]")


@pytest.mark.parametrize("make", [
    lambda x: np.asfortranarray(x),
    lambda x: x.astype(np.int64),
    lambda x: x.astype(np.float32),
    lambda x: np.ascontiguousarray(x.T).T,          # transposed view
    lambda x: np.repeat(x, 2, axis=1)[:, ::2],       # strided view
], ids=["fortran", "int64", "float32", "transposed", "strided"])
def test_other_layouts_and_dtypes_are_converted(make):
    x = np.array([[3.0, 4.0, 1.0], [0.0, 2.0, 5.0]])
    expected = normalization.normalize_networks(x)
    np.testing.assert_array_equal(normalization.normalize_networks(make(x)), expected)


@pytest.mark.parametrize("bad", [
    np.ones(3),                        # 1-D where 2-D is declared
    np.ones((2, 2, 2)),
    [[1.0, 2.0], [3.0, 4.0]],          # a list is not an array
    None,
    "abc",
])
def test_arrays_of_the_wrong_kind_are_refused(bad):
    with pytest.raises(TypeError):
        normalization.normalize_networks(bad)


def test_read_only_arrays_are_refused_and_a_writable_copy_accepted():
    x = np.ones((2, 2))
    x.setflags(write=False)
    with pytest.raises(TypeError):
        normalization.normalize_networks(x)
    with pytest.raises(TypeError):
        normalization.normalize_networks(np.broadcast_to(np.ones(2), (3, 2)))
    assert normalization.normalize_networks(x.copy()).shape == (2, 2)


def test_empty_extents_pass_through():
    assert normalization.normalize_networks(np.empty((0, 3))).shape == (0, 3)
    assert normalization.scale_networks(np.empty((3, 0))).shape == (3, 0)
    assert adjacency.network_to_vector(np.empty((0, 3))).shape == (0,)


def test_extents_beyond_32_bits_are_refused():
    # No memory behind it: 2^31 rows of zero columns.
    with pytest.raises(ValueError, match="2147483647"):
        normalization.normalize_networks(np.empty((2**31, 0)))


def test_results_own_fresh_memory():
    x = np.array([[3.0, 4.0], [6.0, 8.0]])
    keep = x.copy()
    a = normalization.normalize_networks(x)
    b = normalization.normalize_networks(x)
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False
    assert not np.shares_memory(a, x) and not np.shares_memory(a, b)
    a[0, 0] = 99.0
    assert b[0, 0] == 0.6 and np.array_equal(x, keep)


def test_result_outlives_the_call_through_a_view():
    v = adjacency.code_connections(np.arange(1.0, 5.0))
    view = v[1:]
    del v
    gc.collect()
    np.testing.assert_array_equal(view, [3.0, 6.0, 4.0, 8.0, 12.0])


def test_result_buffers_are_freed_when_dropped():
    import resource
    x = np.ones((1000, 1000))                        # 8 MB per result
    for _ in range(50):
        normalization.scale_networks(x)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(300):                             # 2.4 GB if nothing were freed
        normalization.scale_networks(x)
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kb < 100_000


@pytest.mark.parametrize("call", [
    lambda: adjacency.n_connections(5, 1),          # 1 is not a bool
    lambda: adjacency.n_connections(5, np.bool_(True)),
    lambda: adjacency.choose_two(3.0),
    lambda: adjacency.choose_two(2**31),
    lambda: adjacency.choose_two(-2**31 - 1),
    lambda: adjacency.connection_names("XYZ"),       # a str is not a sequence of str
    lambda: adjacency.connection_names(["X", 1]),
    lambda: adjacency.connection_names(b"XY"),
])
def test_scalars_and_sequences_of_the_wrong_kind_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_scalar_conversions_that_are_accepted():
    assert adjacency.choose_two(np.int64(5)) == 10
    assert adjacency.choose_two(True) == 0
    assert adjacency.choose_two(-(2**31) + 2**31 + 7) == 21
    assert adjacency.connection_names(("A", "B")) == ["A & B"]


@pytest.mark.parametrize("call,exc,message", [
    (lambda: adjacency.fold_directed_network(np.array([])), IndexError,
     "trimatu_ind(): requested diagonal is out of bounds"),
    (lambda: adjacency.network_to_vector(np.ones((2, 3)), full=False), RuntimeError,
     "trimatu(): given matrix must be square sized"),
    (lambda: adjacency.connection_indices(-1), ValueError, "connection_indices: len must be >= 0"),
    (lambda: adjacency.choose_two(65537), OverflowError, "choose_two: "),
])
def test_library_errors_map_to_python_exceptions(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
