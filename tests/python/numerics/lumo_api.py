"""The public functions of _lumo, described once for the robustness tests.

Each entry names a function, its arguments (name and kind, in order), the
checks its result must pass, and the exception types that a call with
acceptable arguments may raise. The fuzz tests draw arguments from these
descriptions; the leak tests call the functions on the sample arguments;
test_api runs the checks that every function owes over the table.
"""
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

import _lumo

INT_MIN, INT_MAX = -2**31, 2**31 - 1


@dataclass(frozen=True)
class Arg:
    name: str
    kind: str                      # A1, A2, A1|None, int, float, bool, str, seq_int, seq_str
    # For int arguments that size an allocation: the accepted values to draw,
    # chosen so that a call either stays small or overflows the 32-bit pair
    # count at once (never a multi-gigabyte result).
    ints: Optional[tuple] = None
    strs: Optional[tuple] = None   # str arguments: values that select a code path
    ascending: bool = False        # arrays of times: often drawn sorted


@dataclass(frozen=True)
class Func:
    module: str
    name: str
    args: tuple
    check: Callable                # check(result, **converted_args) asserts shape/dtype
    raises: tuple = ()             # Python exceptions a call with acceptable arguments may raise
    sample: Callable = field(default=None)  # () -> kwargs of a typical call (leak tests)

    @property
    def qualname(self):
        return f"{self.module}.{self.name}"

    @property
    def function(self):
        """The function object of the module under test."""
        return getattr(getattr(_lumo, self.module), self.name)


# ---------------------------------------------------------------- result checks

def _array(x, dtype, shape):
    assert isinstance(x, np.ndarray), type(x)
    assert x.dtype == dtype, x.dtype
    assert x.shape == tuple(shape), (x.shape, shape)
    assert x.flags.c_contiguous and x.flags.writeable


def _f64(x, *shape):
    _array(x, np.float64, shape)


def _i64(x, *shape):
    _array(x, np.int64, shape)


def _is_int(x):
    assert type(x) is int, type(x)
    assert INT_MIN <= x <= INT_MAX


def _is_float(x):
    assert type(x) is float, type(x)


def pair_count(n, diagonal=False):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


def _check_choose_two(r, n):
    assert r == pair_count(n)


def _check_n_connections(r, n, diagonal):
    assert r == pair_count(n, diagonal)


def _check_connection_indices(r, len, row, diagonal):
    k = pair_count(len, diagonal)
    _i64(r, 2 if row == -1 else 1, k)


def _check_connection_names(r, v, diagonal):
    assert type(r) is list and all(type(s) is str for s in r)
    assert len(r) == pair_count(len(v), diagonal)


def _check_fold(r, v, diagonal):
    n = int(np.floor(np.sqrt(float(v.shape[0])) + 0.5))
    _f64(r, pair_count(n, diagonal))


def _check_network_to_vector(r, x, full, diagonal):
    rows, cols = x.shape
    if full:
        k = rows * cols
    elif diagonal:
        k = sum(min(c + 1, rows) for c in range(cols))
    else:
        k = pair_count(rows)
    _f64(r, k)


def _check_group_stats(r, g1, g2):
    assert type(r).__name__ == "GroupStatsResult"
    assert (r.n1, r.n2) == (g1.shape[0], g2.shape[0])
    d = g1.shape[1]
    for name in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
        _f64(getattr(r, name), d)
    for name in ("means", "sds", "medians"):
        _f64(getattr(r, name), 2, d)
    assert repr(r) == f"<GroupStatsResult n1={r.n1} n2={r.n2}>"


FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
            "cv_error", "aic", "t", "fitted_points"]


def _check_fit_poly(r, points, t, max_degree, fixed_degree, criterion, basis):
    assert type(r) is dict and list(r) == FIT_KEYS
    n = points.shape[0]
    deg = r["degree"]
    _is_int(deg)
    assert type(r["basis"]) is str
    _is_float(r["cv_error"])
    _is_float(r["aic"])
    if r["coeffs_x"].shape[0] == 0:      # no degree was fitted: the initial record
        assert deg == 1 and r["basis"] == "orthogonal"
        for key in ("coeffs_y", "basis_alpha", "basis_norm2", "t"):
            _f64(r[key], 0)
        assert r["fitted_points"].size == 0 and r["fitted_points"].dtype == np.float64
        return
    assert 1 <= deg <= n - 1 and r["basis"] == basis
    _f64(r["coeffs_x"], deg + 1)
    _f64(r["coeffs_y"], deg + 1)
    _f64(r["basis_alpha"], deg if basis == "orthogonal" else 0)
    _f64(r["basis_norm2"], deg + 2 if basis == "orthogonal" else 0)
    _f64(r["t"], n)
    _f64(r["fitted_points"], n, 2)


def _check_eval_curve(r, coeffs_x, coeffs_y, t_eval):
    _f64(r, t_eval.shape[0], 2)


DERIV_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def _check_eval_derivatives(r, coeffs_x, coeffs_y, t_eval):
    assert type(r) is dict and list(r) == DERIV_KEYS
    for key in DERIV_KEYS:
        _f64(r[key], t_eval.shape[0])


def _check_turn_lag(r, pts_a, pts_b, times_a, times_b, delta):
    assert type(r) is dict and list(r) == ["mean_distance", "valid_count"]
    _is_float(r["mean_distance"])
    _is_int(r["valid_count"])
    assert 0 <= r["valid_count"] <= pts_a.shape[0]


def _check_sweep(r, pts_a, pts_b, times_a, times_b, max_lag):
    assert type(r) is dict
    assert list(r) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    m = max_lag if max_lag > 0 else 1
    _is_int(r["best_lag"])
    assert -m <= r["best_lag"] <= m
    _is_float(r["min_mean_distance"])
    for key in ("lags", "mean_distances", "valid_counts"):
        _f64(r[key], 2 * m + 1)
    np.testing.assert_array_equal(r["lags"], np.arange(-m, m + 1, dtype=np.float64))


def _check_nesting(r, codes, threshold, min_rows):
    assert type(r).__name__ == "NestingCandidatesResult"
    c = codes.shape[1]
    _i64(r.cooccurrence, c, c)
    k, d = len(r.pairs), len(r.duplicates)
    _i64(r.pairs, k, 2)
    _f64(r.containment, k)
    _i64(r.duplicates, d, 2)
    assert repr(r) == f"<NestingCandidatesResult pairs={k} duplicates={d}>"


def _same_shape(r, **kw):
    (x,) = [v for v in kw.values() if isinstance(v, np.ndarray)][:1]
    _f64(r, *x.shape)


# ---------------------------------------------------------------- sample calls

def _rng():
    return np.random.default_rng(7)


def _m(rows, cols, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols))


def _traj(n, seed=0):
    t = np.linspace(0.0, 1.0, n)
    noise = np.random.default_rng(seed).normal(scale=0.05, size=(n, 2))
    return np.column_stack([np.cos(3 * t), np.sin(2 * t)]) + noise


# ---------------------------------------------------------------- the table

SMALL_LEN = tuple(range(-3, 12)) + (INT_MIN, -65537, 65537, 10**6, INT_MAX)

FUNCS = [
    Func("adjacency", "choose_two", (Arg("n", "int"),), lambda r, n: (_is_int(r), _check_choose_two(r, n)),
         raises=(OverflowError,), sample=lambda: dict(n=40)),
    Func("adjacency", "n_connections", (Arg("n", "int"), Arg("diagonal", "bool")),
         lambda r, n, diagonal: (_is_int(r), _check_n_connections(r, n, diagonal)),
         raises=(OverflowError,), sample=lambda: dict(n=40, diagonal=True)),
    Func("adjacency", "connection_indices",
         (Arg("len", "int", ints=SMALL_LEN), Arg("row", "int"), Arg("diagonal", "bool")),
         _check_connection_indices, raises=(OverflowError, ValueError),
         sample=lambda: dict(len=40, row=-1, diagonal=False)),
    Func("adjacency", "code_connections", (Arg("v", "A1"),),
         lambda r, v: _f64(r, pair_count(v.shape[0])), sample=lambda: dict(v=_m(40, 1)[:, 0])),
    Func("adjacency", "fold_directed_network", (Arg("v", "A1"), Arg("diagonal", "bool")),
         _check_fold, raises=(IndexError,), sample=lambda: dict(v=_m(30, 30).ravel(), diagonal=False)),
    Func("adjacency", "network_to_vector", (Arg("x", "A2"), Arg("full", "bool"), Arg("diagonal", "bool")),
         _check_network_to_vector, raises=(RuntimeError, IndexError),
         sample=lambda: dict(x=_m(30, 30), full=False, diagonal=False)),
    Func("adjacency", "connection_names", (Arg("v", "seq_str"), Arg("diagonal", "bool")),
         _check_connection_names,
         sample=lambda: dict(v=[f"code{i}" for i in range(30)], diagonal=True)),
    Func("normalization", "normalize_networks", (Arg("m", "A2"),), _same_shape,
         sample=lambda: dict(m=_m(40, 30))),
    Func("normalization", "scale_networks", (Arg("m", "A2"),), _same_shape,
         sample=lambda: dict(m=_m(40, 30))),
    Func("modeling", "center_points", (Arg("values", "A2"),), _same_shape,
         raises=(RuntimeError,), sample=lambda: dict(values=_m(40, 8))),
    Func("modeling", "mean_ci", (Arg("points", "A2"), Arg("conf_level", "float")),
         lambda r, points, conf_level: _f64(r, points.shape[1], 3),
         sample=lambda: dict(points=_m(40, 8), conf_level=0.9)),
    Func("modeling", "outlier_ci", (Arg("points", "A2"), Arg("iqr_factor", "float")),
         lambda r, points, iqr_factor: _f64(r, points.shape[1], 2), raises=(RuntimeError,),
         sample=lambda: dict(points=_m(40, 8), iqr_factor=1.5)),
    Func("modeling", "group_stats", (Arg("g1", "A2"), Arg("g2", "A2")), _check_group_stats,
         raises=(RuntimeError, IndexError), sample=lambda: dict(g1=_m(30, 8, 1), g2=_m(25, 8, 2))),
    Func("door", "lookback_block",
         (Arg("block", "A2"), Arg("lookback_size", "int"), Arg("aggregate_mean", "bool"),
          Arg("weighting_linear", "bool"), Arg("segment_ids", "seq_int")), _same_shape,
         sample=lambda: dict(block=_m(60, 20), lookback_size=5, aggregate_mean=True,
                             weighting_linear=True, segment_ids=[i // 15 for i in range(60)])),
    Func("door", "ema_block", (Arg("block", "A2"), Arg("alpha", "float"), Arg("segment_ids", "seq_int")),
         _same_shape,
         sample=lambda: dict(block=_m(60, 20), alpha=0.3, segment_ids=[i // 15 for i in range(60)])),
    Func("trajectory", "fit_poly",
         (Arg("points", "A2"), Arg("t", "A1|None", ascending=True), Arg("max_degree", "int"),
          Arg("fixed_degree", "int"), Arg("criterion", "str", strs=("loocv", "aic")),
          Arg("basis", "str", strs=("orthogonal", "raw"))),
         _check_fit_poly, raises=(ValueError, RuntimeError),
         sample=lambda: dict(points=_traj(30), t=None, max_degree=3, fixed_degree=0,
                             criterion="loocv", basis="orthogonal")),
    Func("trajectory", "eval_curve", (Arg("coeffs_x", "A1"), Arg("coeffs_y", "A1"), Arg("t_eval", "A1")),
         _check_eval_curve,
         sample=lambda: dict(coeffs_x=_m(4, 1)[:, 0], coeffs_y=_m(3, 1)[:, 0],
                             t_eval=np.linspace(0, 1, 50))),
    Func("trajectory", "eval_derivatives", (Arg("coeffs_x", "A1"), Arg("coeffs_y", "A1"), Arg("t_eval", "A1")),
         _check_eval_derivatives,
         sample=lambda: dict(coeffs_x=_m(4, 1)[:, 0], coeffs_y=_m(3, 1)[:, 0],
                             t_eval=np.linspace(0, 1, 50))),
    Func("trajectory", "integrated_distance",
         (Arg("coeffs_ax", "A1"), Arg("coeffs_ay", "A1"), Arg("coeffs_bx", "A1"), Arg("coeffs_by", "A1"),
          Arg("t_start", "float"), Arg("t_end", "float")),
         lambda r, **kw: _is_float(r),
         sample=lambda: dict(coeffs_ax=_m(4, 1)[:, 0], coeffs_ay=_m(3, 1)[:, 0],
                             coeffs_bx=_m(4, 1, 3)[:, 0], coeffs_by=_m(2, 1, 4)[:, 0],
                             t_start=0.0, t_end=1.0)),
    Func("trajectory", "lagged_distance",
         (Arg("coeffs_fol_x", "A1"), Arg("coeffs_fol_y", "A1"), Arg("coeffs_ldr_x", "A1"),
          Arg("coeffs_ldr_y", "A1"), Arg("lag", "float")),
         lambda r, **kw: _is_float(r),
         sample=lambda: dict(coeffs_fol_x=_m(4, 1)[:, 0], coeffs_fol_y=_m(3, 1)[:, 0],
                             coeffs_ldr_x=_m(4, 1, 3)[:, 0], coeffs_ldr_y=_m(2, 1, 4)[:, 0], lag=0.2)),
    Func("trajectory", "signed_turn_lag",
         (Arg("pts_a", "A2"), Arg("pts_b", "A2"), Arg("times_a", "A1", ascending=True),
          Arg("times_b", "A1", ascending=True), Arg("delta", "int")),
         _check_turn_lag, raises=(IndexError, ValueError),
         sample=lambda: dict(pts_a=_traj(30, 1), pts_b=_traj(25, 2), times_a=np.arange(30.0),
                             times_b=np.arange(25.0), delta=2)),
    Func("trajectory", "sweep_signed_turn_lags",
         (Arg("pts_a", "A2"), Arg("pts_b", "A2"), Arg("times_a", "A1", ascending=True),
          Arg("times_b", "A1", ascending=True),
          Arg("max_lag", "int", ints=tuple(range(-3, 6)) + (INT_MIN, -1000))),
         _check_sweep, raises=(IndexError, ValueError),
         sample=lambda: dict(pts_a=_traj(30, 1), pts_b=_traj(25, 2), times_a=np.arange(30.0),
                             times_b=np.arange(25.0), max_lag=4)),
    Func("trajectory", "dist_dist_correlation", (Arg("X", "A2"), Arg("Y", "A2")),
         lambda r, X, Y: _is_float(r), sample=lambda: dict(X=_m(30, 4, 5), Y=_m(30, 3, 6))),
    Func("nesting", "nesting_candidates",
         (Arg("codes", "A2"), Arg("threshold", "float"), Arg("min_rows", "int")),
         _check_nesting, raises=(ValueError,),
         sample=lambda: dict(codes=(_m(60, 12) > 0.3).astype(np.float64), threshold=0.8, min_rows=2)),
]

BY_NAME = {f.name: f for f in FUNCS}
