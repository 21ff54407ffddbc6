"""Property-based fuzzing of every public function of _lumo.

Arguments are drawn per kind: arrays of any small shape (extents 0 and 1
included), dtype (float64, float32, int64, bool) and layout (C, Fortran,
strided and transposed views, read-only, broadcast), with hostile values
(NaN, ±inf, ±1e308, subnormals, −0.0, huge integers); scalars in and out of
range; sequences with odd elements. For every call:

- arguments that the marshalling rules refuse give TypeError, and only those;
- otherwise the call returns a result of the documented kind, shape and dtype,
  or raises one of the exceptions documented for that function;
- the arguments are unchanged afterwards, bit for bit.

Default example counts keep the file fast; LUMO_FUZZ_EXAMPLES=<n> runs n
examples per function with fresh randomness (e.g. 2000 for a long run).
"""
import math
import os
from collections import UserList
from collections.abc import Iterator

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from lumo_api import FUNCS, INT_MAX, INT_MIN

_LONG = os.environ.get("LUMO_FUZZ_EXAMPLES")
SETTINGS = settings(
    max_examples=int(_LONG) if _LONG else 100,
    derandomize=not _LONG,           # the default run is reproducible
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)

# ---------------------------------------------------------------- values

F64_SPECIAL = [math.nan, -math.nan, math.inf, -math.inf, 1e308, -1e308, 1.7976931348623157e308,
               5e-324, -5e-324, 2.2250738585072014e-308, 1e-310, -0.0, 0.0, 1.0, -1.0, 0.5, 1e-12]
F32_SPECIAL = [math.nan, math.inf, -math.inf, 3.4e38, -3.4e38, 1e-45, 1e-40, -0.0, 0.0, 1.0]
I64_SPECIAL = [np.iinfo(np.int64).max, np.iinfo(np.int64).min, 2**53 + 1, -(2**53) - 1, 2**31, -1, 0, 1]

F64_VALUES = st.one_of(st.sampled_from(F64_SPECIAL), st.integers(-3, 3).map(float),
                       st.floats(-10, 10), st.floats())
ELEMENTS = {
    np.float64: F64_VALUES,
    np.float32: st.one_of(st.sampled_from(F32_SPECIAL), st.integers(-3, 3).map(float),
                          st.floats(width=32)),
    np.int64: st.one_of(st.sampled_from(I64_SPECIAL), st.integers(-3, 3),
                        st.integers(-2**63, 2**63 - 1)),
    np.bool_: st.booleans(),
}
DTYPES = st.sampled_from([np.float64, np.float64, np.float64, np.float32, np.int64, np.bool_])
LAYOUTS = st.sampled_from(["C", "C", "C", "F", "strided", "transposed", "readonly", "broadcast"])


class Drawn:
    """An argument value, whether the marshalling rules accept it, and what to
    compare afterwards to see that the call left it alone."""

    def __init__(self, value, accepted, watch=None):
        self.value = value
        self.accepted = accepted
        self.watch = watch if watch is not None else value   # the buffer to snapshot


def _snapshot(obj):
    if isinstance(obj, np.ndarray):
        return (obj.dtype, obj.shape, obj.strides, obj.tobytes())
    if isinstance(obj, Iterator):
        return None                       # cannot be looked at without consuming it
    return repr(obj)                      # scalars, strings and sequences, NaN included


@st.composite
def arrays(draw, ndim, dims, ascending=False):
    """An array argument of ndim dimensions; extents mostly from the shared dims
    so that related arguments (points and their times) often agree."""
    shape = tuple(draw(st.one_of(st.sampled_from(dims), st.integers(0, 6))) for _ in range(ndim))
    dtype = draw(DTYPES)
    n = int(np.prod(shape))
    values = draw(st.lists(ELEMENTS[dtype], min_size=n, max_size=n))
    with np.errstate(all="ignore"):
        base = np.array(values, dtype=dtype).reshape(shape)
    if ndim == 0:
        return Drawn(base, False)
    if ascending and dtype != np.bool_ and draw(st.booleans()):
        base = np.sort(base, axis=None).reshape(shape)
    layout = draw(LAYOUTS)
    if layout == "F":
        return Drawn(np.asfortranarray(base), True)
    if layout == "strided":                   # every other element of a larger buffer
        big = np.repeat(base, 2, axis=-1)
        return Drawn(big[..., ::2], True, watch=big)
    if layout == "transposed":                # same values, a transposed view
        holder = np.ascontiguousarray(base.T)
        return Drawn(holder.T, True, watch=holder)
    if layout == "readonly":
        base.setflags(write=False)
        return Drawn(base, False)
    if layout == "broadcast" and shape[0] > 0:  # a read-only view repeating row 0
        row = base[:1]
        return Drawn(np.broadcast_to(row, shape), False, watch=row)
    return Drawn(base, True)


@st.composite
def array_arg(draw, ndim, dims, ascending=False, none_ok=False):
    choice = draw(st.integers(0, 19))
    if none_ok and choice == 0:
        return Drawn(None, True)
    if choice == 1:                            # wrong number of dimensions
        wrong = draw(st.sampled_from([d for d in (0, 1, 2, 3) if d != ndim]))
        return Drawn(draw(arrays(wrong, dims)).value, False)
    if choice == 2:                            # not an array at all
        bad = draw(st.sampled_from([[1.0, 2.0], [[1.0, 2.0]], (), 3.0, "ab", b"ab"]
                                   + ([] if none_ok else [None])))
        return Drawn(bad, False)
    return draw(arrays(ndim, dims, ascending))


def int_arg(values=None):
    accepted = st.sampled_from(values) if values else st.one_of(
        st.integers(-3, 25), st.sampled_from([INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1,
                                              46340, 46341, -46341, 65536, 65537]),
        st.integers(INT_MIN, INT_MAX))
    return st.one_of(
        accepted.map(lambda v: Drawn(v, True)),
        accepted.map(lambda v: Drawn(np.int64(v), True)),       # index protocol
        st.booleans().map(lambda v: Drawn(v, True)),
        st.one_of(st.integers(INT_MAX + 1, 2**80), st.integers(-2**80, INT_MIN - 1))
          .map(lambda v: Drawn(v, False)),                       # beyond 32 bits
        st.sampled_from([1.0, math.nan, "1", None, [1]]).map(lambda v: Drawn(v, False)),
    )


FLOAT_ARG = st.one_of(
    F64_VALUES.map(lambda v: Drawn(v, True)),
    st.integers(-2**60, 2**60).map(lambda v: Drawn(v, True)),
    st.sampled_from([np.float32(0.5), np.float64(-2.0), np.int64(3)]).map(lambda v: Drawn(v, True)),
    st.sampled_from(["0.5", None, [0.5], b"1"]).map(lambda v: Drawn(v, False)),
)

BOOL_ARG = st.one_of(
    st.booleans().map(lambda v: Drawn(v, True)),
    st.sampled_from([0, 1, np.bool_(True), None, "True"]).map(lambda v: Drawn(v, False)),
)

SEGMENT_IDS = st.one_of(st.integers(-2, 2), st.sampled_from([INT_MIN, INT_MAX]), st.booleans())
NAMES = st.one_of(st.text(max_size=4), st.sampled_from(["", " & ", "X", "é", "日本", "🙂", "a\x00b", "&"]))


@st.composite
def str_arg(draw, values):
    choice = draw(st.integers(0, 9))
    if choice < 6 and values:
        return Drawn(draw(st.sampled_from(values)), True)
    if choice < 9:
        return Drawn(draw(NAMES), True)
    return Drawn(draw(st.sampled_from([b"raw", None, 1, ["raw"]])), False)


@st.composite
def seq_arg(draw, element, refused_elements):
    """A sequence of accepted elements, sometimes with one refused element, in
    a list, a tuple, another sequence type, or something that is no sequence."""
    items = draw(st.lists(element, max_size=8))
    ok = True
    if draw(st.integers(0, 9)) == 0:
        items.insert(draw(st.integers(0, len(items))), draw(st.sampled_from(refused_elements)))
        ok = False
    wrap = draw(st.sampled_from(["list", "list", "tuple", "userlist", "other"]))
    if wrap == "list":
        return Drawn(items, ok)
    if wrap == "tuple":
        return Drawn(tuple(items), ok)
    if wrap == "userlist":
        return Drawn(UserList(items), ok)
    others = [Drawn(iter(items), False), Drawn(None, False), Drawn(b"ab", False), Drawn("ab", False)]
    if element is SEGMENT_IDS:
        others.append(Drawn(range(len(items)), True))
        if ok:
            others.append(Drawn(np.array(items, dtype=np.int64), True))   # elements with __index__
    return draw(st.sampled_from(others))




@st.composite
def call_args(draw, func):
    dims = draw(st.lists(st.integers(0, 6), min_size=2, max_size=2))
    args = {}
    for arg in func.args:
        if arg.kind in ("A1", "A2", "A1|None"):
            d = draw(array_arg(2 if arg.kind == "A2" else 1, dims, arg.ascending, arg.kind == "A1|None"))
        elif arg.kind == "int":
            d = draw(int_arg(arg.ints))
        elif arg.kind == "float":
            d = draw(FLOAT_ARG)
        elif arg.kind == "bool":
            d = draw(BOOL_ARG)
        elif arg.kind == "str":
            d = draw(str_arg(arg.strs))
        elif arg.kind == "seq_int":
            d = draw(seq_arg(SEGMENT_IDS, [None, 1.5, b"x", 2**40, -2**31 - 1, "1"]))
        elif arg.kind == "seq_str":
            d = draw(seq_arg(NAMES, [None, 1, b"x", 1.5, "\ud800"]))
        else:
            raise AssertionError(arg.kind)
        args[arg.name] = d
    by_keyword = draw(st.booleans())
    return args, by_keyword


def _converted(value):
    """What the routine receives, as far as the result checks need it."""
    if value is None:
        return np.empty(0)
    if isinstance(value, np.ndarray) and value.ndim > 0:
        return np.asarray(value, dtype=np.float64)
    if isinstance(value, (np.integer, bool)):
        return int(value)
    if isinstance(value, (range, np.ndarray)):
        return list(value)
    return value


@pytest.mark.parametrize("func", FUNCS, ids=lambda f: f.qualname)
@SETTINGS
@given(data=st.data())
def test_any_arguments_give_a_documented_result_or_error(func, data):
    fn = func.function
    args, by_keyword = data.draw(call_args(func), label="args")
    before = {name: _snapshot(d.watch) for name, d in args.items()}
    accepted = all(d.accepted for d in args.values())
    values = {name: d.value for name, d in args.items()}
    try:
        result = fn(**values) if by_keyword else fn(*values.values())
    except TypeError:
        assert not accepted, "acceptable arguments were refused"
    except func.raises:
        assert accepted, "refused arguments reached the routine"
    else:
        assert accepted, "refused arguments reached the routine"
        func.check(result, **{name: _converted(v) for name, v in values.items()})
    for name, d in args.items():
        assert _snapshot(d.watch) == before[name], f"argument {name} was changed"
