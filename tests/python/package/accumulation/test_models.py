"""The checks every accumulation model owes, run over every entry of the registry.

An accumulation model is one entry of ``MODELS``: its kernel, what a line adds
(the excerpts), its directed form, its pooling and its exactness are its own,
and nothing else in the package names it. So the same checks hold for every
entry, and for two defined here only: a copy of the window model under
another name (the registry's name is all that differs), and a window model
whose line does not connect to itself (a rule of its own).
"""
import dataclasses
import json
import re

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.accumulation import engine, excerpts
from lumo.accumulation.front import accumulate_by_step, accumulate_steps
from lumo._util.arrays import connection_pairs
from lumo.cli import command
from sample import CODES, SAMPLE, UNITS

WINDOW = engine.MODELS["window"]


def _echo_kernel(values, conv, unit, n_units, params, carry):
    return WINDOW.kernel(values, conv, unit, n_units, params, carry)


def _before_line_kernel(values, conv, unit, n_units, params, carry):
    """A line adds 1 to (r, c) when one code is on it and the other on one of the
    ``window − 1`` lines before it in its conversation: never for the line alone."""
    window = params["window"]
    pairs = connection_pairs(values.shape[1])
    nets = np.zeros((n_units, len(pairs)))
    history = {}
    for present, c, u in zip(values > 0, conv.tolist(), unit.tolist()):
        earlier = history.setdefault(c, [])
        reach = earlier if window is None else earlier[max(0, len(earlier) - (window - 1)):]
        seen = np.any(reach, axis=0) if reach else np.zeros_like(present)
        nets[u] += (present[pairs[:, 0]] & seen[pairs[:, 1]]) | (present[pairs[:, 1]]
                                                                 & seen[pairs[:, 0]])
        earlier.append(present)
    return nets


@dataclasses.dataclass(frozen=True)
class BeforeLineModel(engine.WindowModel):
    """What a line adds: the window model's rule with the codes of the lines before it
    as its window, the line itself left out."""

    def contributions(self, lines, frame, params, codes, pairs, pieces=False):
        before = np.zeros_like(lines.present)
        back = lines.back.astype(np.int64)
        for i, b in enumerate(back.tolist()):
            for j in range(i - b, i):
                before[:, i] |= lines.present[:, j]
        return excerpts.Contributions(lines.order, lines.back, pairs, self.directed,
                                      lines.present, seen=before)


TEST_MODELS = {
    "echo": dataclasses.replace(WINDOW, name="echo", kernel=_echo_kernel,
                                describe=lambda p: f"an echo of {engine.window_phrase(p['window'])}"),
    "before": BeforeLineModel(**{
        **{f.name: getattr(WINDOW, f.name) for f in dataclasses.fields(WINDOW)},
        "name": "before", "kernel": _before_line_kernel, "directed_form": None,
        "describe": lambda p: "responses to the lines before, in "
                              f"{engine.window_phrase(p['window'])}"}),
}


@pytest.fixture(autouse=True)
def registered(monkeypatch):
    for name, entry in TEST_MODELS.items():
        monkeypatch.setitem(engine.MODELS, name, entry)


# Every model under each of these: whole-conversation and short windows, weighted or
# not, an EMA that forgets and one that does not (a model reads what it uses).
PARAMS = [dict(window=1), dict(window=3, weighted=True, alpha=0.3),
          dict(window=None, alpha=1.0), dict(window=None, weighted=True, alpha=0.5)]
FORMS = [(name, directed) for name in [*engine.MODELS, *TEST_MODELS]
         for directed in (False, True)
         if not directed or (TEST_MODELS.get(name) or engine.MODELS[name]).directed_form
         not in (None, name)]
CASES = [pytest.param(name, directed, params,
                      id=f"{name}{'-directed' if directed else ''}-"
                         + "-".join(f"{k}={v}" for k, v in params.items()))
         for name, directed in FORMS for params in PARAMS]


def coded_lines(kind="counts", seed=7, n=90):
    """Three interleaved conversations of five speakers over three steps; counts or
    real code values."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"who": rng.choice(list("pqrst"), n), "talk": rng.integers(0, 3, n),
                          "step": np.sort(rng.integers(1, 4, n))})
    values = rng.integers(1, 3, (n, 4)) if kind == "counts" else rng.random((n, 4)) * 3
    values = values * (rng.random((n, 4)) < 0.45)
    return frame.assign(**{c: values[:, j] for j, c in enumerate("ABCD")})


def accumulate(frame, name, directed, params, **kwargs):
    return lumo.accumulate(frame, units="who", conversation="talk", codes=list("ABCD"),
                           model=name, directed=directed, **params, **kwargs)


def entry_of(acc):
    return engine.MODELS[acc.params["model"]]


@pytest.mark.parametrize("name, directed, params", CASES)
def test_each_network_weight_is_what_its_excerpts_add(name, directed, params):
    acc = accumulate(coded_lines(), name, directed, params)
    entry = entry_of(acc)
    assert acc.directed == entry.directed == (directed or engine.MODELS[name].directed)
    # Whole-number weights (exact sums) where the entry says so for whole code values.
    exact = entry.exact_sums(acc.params, True)
    for unit in acc.networks.index:
        for connection in acc.connections:
            got = acc.excerpts(unit, connection)
            weight = acc.networks.loc[unit, connection]
            if entry.whole_counts:
                # A line adds 1: as many lines as the weight.
                assert (got["weight"] == 1).all() and len(got) == weight
            if exact:
                assert got["weight"].sum() == weight
            else:
                assert got["weight"].sum() == pytest.approx(weight, rel=1e-12, abs=0)
            assert (got["weight"] > 0).all()
            assert all(w[-1] == label for label, w in got["window_lines"].items())


@pytest.mark.parametrize("kind", ["counts", "reals"])
@pytest.mark.parametrize("name, directed, params", CASES)
def test_partition_sums_are_the_networks_as_exactly_as_the_entry_says(name, directed, params,
                                                                     kind):
    frame = coded_lines(kind)
    whole = accumulate(frame, name, directed, params)
    with dask.config.set(scheduler="sync"):
        parts = accumulate(dd.from_pandas(frame, npartitions=3, sort=False), name, directed,
                           params)
    a, b = parts.networks.to_numpy(), whole.networks.to_numpy()
    assert parts.connections == whole.connections and parts.params == whole.params
    if entry_of(whole).exact_sums(whole.params, kind == "counts"):
        assert a.tobytes() == b.tobytes()
    else:
        # The same per-line weights (all ≥ 0) added in another order.
        bound = 2.0 * whole.line_counts.to_numpy()[:, None] * 2.0 ** -53 * b
        assert (np.abs(a - b) <= bound).all()


@pytest.mark.parametrize("name, directed, params", CASES)
def test_the_networks_per_step_add_up_to_the_unit_networks(name, directed, params):
    frame = coded_lines()
    args = dict(units="who", conversation="talk", codes=list("ABCD"), model=name,
                directed=directed, **params)
    acc, steps = accumulate_by_step(frame, time="step", **args)
    alone = lumo.accumulate(frame, **args)
    entry = entry_of(acc)
    assert acc.networks.to_numpy().tobytes() == alone.networks.to_numpy().tobytes()
    # One pass gives both exactly when the weights count lines; otherwise the steps
    # are accumulated on their own.
    assert (steps is not None) == entry.whole_counts
    if steps is None:
        steps = accumulate_steps(frame, "step", acc.params)
    per_unit = pd.DataFrame(steps.values, index=steps.index).groupby(level="who").sum()
    summed = per_unit.reindex(acc.networks.index).to_numpy()
    if entry.exact_sums(acc.params, True):
        np.testing.assert_array_equal(summed, acc.networks.to_numpy())
    else:
        np.testing.assert_allclose(summed, acc.networks.to_numpy(), rtol=1e-12, atol=0)


@pytest.mark.parametrize("name", [*engine.MODELS, *TEST_MODELS])
def test_directed_true_takes_the_directed_form_or_is_refused(name):
    entry = engine.MODELS[name]
    if entry.directed_form is None:
        with pytest.raises(ValueError, match=f"^directed: the {name!r} model has no directed "
                                             "form.*; use the window model"):
            accumulate(coded_lines(), name, True, {})
        return
    acc = accumulate(coded_lines(), name, True, {})
    form = engine.MODELS[entry.directed_form]
    assert form.directed and acc.params["model"] == form.name
    assert acc.connections == engine.connection_labels(list("ABCD"), True)[0]


def test_the_copy_under_another_name_is_the_window_model_and_its_excerpts():
    frame = coded_lines()
    copy, window = (accumulate(frame, name, False, dict(window=3)) for name in ("echo", "window"))
    assert copy.networks.to_numpy().tobytes() == window.networks.to_numpy().tobytes()
    for unit in copy.networks.index:
        for connection in copy.connections:
            pd.testing.assert_frame_equal(copy.excerpts(unit, connection),
                                          window.excerpts(unit, connection))


def page_data(path):
    text = path.read_text(encoding="utf-8")
    return json.loads(re.search(r'<script id="lumo-data" type="application/json">(.*?)</script>',
                                text, re.S).group(1))


@pytest.mark.parametrize("name", list(TEST_MODELS))
def test_a_model_of_the_test_alone_works_end_to_end(tmp_path, data, name):
    entry = engine.MODELS[name]
    acc = lumo.accumulate(data, units=UNITS, conversation="conversation", codes=CODES,
                          model=name)
    assert acc.params["model"] == name and name in repr(acc)
    model = lumo.Model(acc, dims=2)
    model.save(tmp_path / "model")
    loaded = lumo.load(tmp_path / "model")
    assert loaded.acc.params == acc.params
    pd.testing.assert_frame_equal(loaded.points, model.points, check_exact=True)

    out = tmp_path / "out"
    assert command.main(["analyze", str(SAMPLE), "--units", *UNITS, "--conversation",
                         "conversation", "--codes", *CODES, "--compare", "class", "Class A",
                         "Class B", "--model", name, "--quiet", "--out", str(out)]) == 0
    written = pd.read_csv(out / "networks.csv", index_col=[0, 1])
    np.testing.assert_array_equal(written.to_numpy(), acc.networks.to_numpy())
    assert entry.describe(acc.params) in (out / "report.md").read_text(encoding="utf-8")
    page = page_data(out / "report.html")
    # The page's lines behind each unit's connections count its network weights, one
    # line each (no counts or weights of their own).
    assert page["unit_excerpts"]["n"] is None and page["unit_excerpts"]["weight"] is None
    assert page["connections"] == acc.connections
