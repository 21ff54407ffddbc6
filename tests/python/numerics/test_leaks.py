"""Memory stays flat when every function is called over and over.

One round calls every function on its sample arguments, also along the
error paths (refused arguments, errors raised by the routines), and reads every
attribute of the two result classes and sends them through pickle. After a warm-up, resident memory may not
grow by more than 5 MB. The sample arrays are a few kilobytes each, so a leaked
argument copy or result buffer shows within the default rounds; the full run
is LUMO_LEAK_ROUNDS=100000 (make test-leaks).

At interpreter exit nanobind reports instances, functions and types that were
never freed; a run that exercises everything must leave that report empty.
"""
import gc
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from lumo_api import BY_NAME, FUNCS

ROUNDS = int(os.environ.get("LUMO_LEAK_ROUNDS", "10000"))
WARMUP = 500
LIMIT = 5 * 2**20

RESULT_ATTRIBUTES = {
    "GroupStatsResult": ("n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means", "sds", "U",
                         "pvalue_u", "effect_r", "medians"),
    "NestingCandidatesResult": ("cooccurrence", "pairs", "containment", "duplicates"),
}

# Calls that end in an error, by function: arguments that the routine rejects
# or that raise inside it. Functions missing here still run their refused-
# argument path (a list for the first parameter).
ERROR_CALLS = {
    "choose_two": dict(n=2**31 - 1),
    "connection_indices": dict(len=-1, row=-1, diagonal=False),
    "fold_directed_network": dict(v=np.ones(2), diagonal=False),
    "network_to_vector": dict(x=np.ones((2, 3)), full=False, diagonal=False),
    "center_points": dict(values=np.ones((0, 5))),
    "outlier_ci": dict(points=np.full((30, 4), np.nan), iqr_factor=1.5),
    "group_stats": dict(g1=np.ones((20, 6)), g2=np.ones((20, 3))),
    "fit_poly": dict(points=np.ones((20, 2)), t=np.zeros(20), max_degree=3, fixed_degree=0,
                     criterion="aic", basis="orthogonal"),
    "signed_turn_lag": dict(pts_a=np.ones((20, 1)), pts_b=np.ones((20, 1)), times_a=np.arange(20.0),
                            times_b=np.arange(20.0), delta=0),
    "nesting_candidates": dict(codes=np.ones((20, 5)), threshold=2.0, min_rows=5),
}


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_round():
    """A function that performs one round over every function."""
    steps = []
    for func in FUNCS:
        fn = func.function
        kwargs = func.sample()
        refused = [[1.0, 2.0]] + [None] * (len(func.args) - 1)
        steps.append((fn, kwargs, ERROR_CALLS.get(func.name), refused))

    def one_round():
        for fn, kwargs, error_kwargs, refused in steps:
            result = fn(**kwargs)
            attributes = RESULT_ATTRIBUTES.get(type(result).__name__)
            if attributes:
                for name in attributes:
                    getattr(result, name)
                repr(result)
                pickle.loads(pickle.dumps(result))
            if error_kwargs is not None:
                try:
                    fn(**error_kwargs)
                except (ValueError, RuntimeError, IndexError, OverflowError):
                    pass
            try:
                fn(*refused)
            except TypeError:
                pass
    return one_round


@pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZED")),
                    reason="AddressSanitizer holds freed memory in quarantine")
def test_memory_stays_flat_over_repeated_calls():
    one_round = make_round()
    for _ in range(WARMUP):
        one_round()
    gc.collect()
    start = rss()
    for _ in range(ROUNDS):
        one_round()
    gc.collect()
    grown = rss() - start
    assert grown < LIMIT, f"resident memory grew by {grown / 2**20:.1f} MB over {ROUNDS} rounds"


EXIT_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    import test_leaks
    test_leaks.make_round()()
    # Results still referenced at exit, also from a reference cycle.
    from lumo_api import FUNCS
    kept = [f.function(**f.sample()) for f in FUNCS]
    cycle = [kept]
    cycle.append(cycle)
    print("exercised", len(kept))
""")


def _run(script):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), timeout=600)


def test_nanobind_reports_no_leaks_at_exit():
    here = str(Path(__file__).parent)
    proc = _run(EXIT_SCRIPT.format(here=here))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("exercised"), proc.stdout
    assert "nanobind: leaked" not in proc.stderr, proc.stderr


def test_the_exit_report_sees_a_leaked_instance():
    # The check above is only worth something if nanobind does report: leak
    # one reference on purpose and look for the report.
    func = BY_NAME["nesting_candidates"]
    here = str(Path(__file__).parent)
    proc = _run(textwrap.dedent(f"""
        import ctypes, sys
        sys.path.insert(0, {here!r})
        from lumo_api import BY_NAME
        f = BY_NAME[{func.name!r}]
        r = f.function(**f.sample())
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(r))
    """))
    assert proc.returncode == 0, proc.stderr
    assert "nanobind: leaked" in proc.stderr
