"""Directed networks: accumulation against the definition, the fold, the model, the
picture, the report and the command line."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from _lumo import adjacency

import lumo
from lumo.report import markdown as report
from lumo.model.projection import centroid_weights

from sample import CODES as SAMPLE_CODES, SAMPLE, UNITS
from window_reference import directed_window_networks

CODES = ["Q", "H", "D", "E", "C"]


def random_lines(seed, n_lines=300, n_codes=5):
    """Interleaved conversations, units speaking in several, counts up to 3."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"unit": rng.choice(["u1", "u2", "u3", "u4"], n_lines),
                          "conv": rng.integers(0, 6, n_lines)})
    values = rng.integers(0, 4, (n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.35)
    for j, code in enumerate(CODES[:n_codes]):
        frame[code] = values[:, j]
    return frame


@pytest.mark.parametrize("window", [1, 3, None])
@pytest.mark.parametrize("seed", [1, 2])
def test_directed_networks_follow_the_definition(window, seed):
    frame = random_lines(seed)
    acc = lumo.accumulate(frame, units="unit", conversation="conv", codes=CODES, window=window,
                          directed=True)
    ref = directed_window_networks(frame.to_dict("records"), ["unit"], ["conv"], CODES, window)
    n = len(CODES)
    names = [f"{CODES[r]} → {CODES[c]}" for c in range(n) for r in range(n)]
    assert list(acc.networks.columns) == names
    want = [[ref[(u,)].get((r, c), 0) for c in range(n) for r in range(n)]
            for u in acc.networks.index]
    np.testing.assert_array_equal(acc.networks.to_numpy(), want)
    assert acc.directed and acc.params["model"] == "directed"
    # Column r + c·n is X(r, c): the flat order of network_to_vector(full=True).
    x = np.asarray(want[0], dtype=float).reshape(n, n, order="F")
    np.testing.assert_array_equal(adjacency.network_to_vector(x, full=True), want[0])


@pytest.mark.parametrize("window", [1, 4, None])
def test_fold_adds_both_directions(window):
    frame = random_lines(7)
    kw = dict(units="unit", conversation="conv", codes=CODES)
    acc = lumo.accumulate(frame, window=window, directed=True, **kw)
    undirected = lumo.accumulate(frame, window=window, **kw).networks
    within = lumo.accumulate(frame, window=1, **kw).networks
    folded = acc.fold()
    # Each line counts once per code of a pair that responds to the other,
    # so a line carrying both counts twice: the undirected network plus window 1.
    pd.testing.assert_frame_equal(folded, undirected + within, check_exact=True)
    # The same from the n × n matrices with NumPy: the upper triangle of X + Xᵀ.
    n = len(CODES)
    x = acc.networks.to_numpy().reshape(-1, n, n).transpose(0, 2, 1)     # x[u, r, c]
    with_diagonal = acc.fold(diagonal=True)
    r, c = np.triu_indices(n)
    order = np.lexsort((r, c))                                 # (0,0), (0,1), (1,1), (0,2) …
    sym = x + x.transpose(0, 2, 1)
    sym[:, np.arange(n), np.arange(n)] /= 2
    np.testing.assert_array_equal(with_diagonal.to_numpy(), sym[:, r[order], c[order]])
    assert with_diagonal.columns[0] == "Q & Q"
    # r → r counts the lines that carry r.
    carried = (frame[CODES] > 0).groupby(frame["unit"]).sum()
    np.testing.assert_array_equal(with_diagonal[[f"{k} & {k}" for k in CODES]].to_numpy(),
                                  carried.to_numpy())


@pytest.mark.parametrize("call, error, message", [
    (dict(model="pooled", directed=True), ValueError, "directed: the 'pooled' model has no"),
    (dict(model="ema", directed=True), ValueError, "directed: the 'ema' model has no"),
    (dict(directed=1), TypeError, "directed:"),
    (dict(codes=["Q"], directed=True), ValueError, "codes:"),
])
def test_directed_refusals(call, error, message):
    kw = dict(units="unit", conversation="conv", codes=CODES) | call
    with pytest.raises(error, match=message):
        lumo.accumulate(random_lines(1, 40), **kw)


def test_fold_of_undirected_networks_is_refused():
    acc = lumo.accumulate(random_lines(1, 40), units="unit", conversation="conv", codes=CODES)
    with pytest.raises(ValueError, match="fold: the networks are undirected"):
        acc.fold()


def test_arrow_in_a_code_name_cannot_make_two_connections_one_name():
    frame = random_lines(1, 40).rename(columns={"Q": "a → b"})
    frame["a"], frame["b"] = frame["H"], frame["D"]
    with pytest.raises(ValueError, match="codes: the connection .* is named 'a → b'"):
        lumo.accumulate(frame, units="unit", conversation="conv", codes=["a", "b", "a → b"],
                        directed=True)


@pytest.fixture(scope="module")
def directed_model(data):
    acc = lumo.accumulate(data, units=UNITS, conversation="conversation",
                          codes=SAMPLE_CODES, directed=True)
    return lumo.Model(acc, rotation=("class", "Class A", "Class B"))


def test_directed_model_invariants(directed_model):
    m = directed_model
    n = len(m.acc.codes)
    nets = m.acc.networks.to_numpy()
    norms = np.linalg.norm(m.normalized.to_numpy(), axis=1)
    np.testing.assert_allclose(norms, 1.0, rtol=1e-14)
    np.testing.assert_allclose((m.normalized.to_numpy() - m.state.centre.to_numpy())
                               @ m.loadings.to_numpy(), m.points.to_numpy(), atol=1e-14)
    np.testing.assert_allclose(m.loadings.to_numpy().T @ m.loadings.to_numpy(), np.eye(2),
                               atol=1e-12)
    # Centroids: r → c at the midpoint of r and c, r → r at node r, weight-averaged.
    x = m.normalized.to_numpy().reshape(-1, n, n)              # x[u, c, r] = r → c
    share = (x.sum(axis=1) + x.sum(axis=2)) / 2 / x.sum(axis=(1, 2))[:, None]
    np.testing.assert_allclose(m.centroids.to_numpy(), share @ m.node_positions.to_numpy(),
                               atol=1e-12)
    want, *_ = np.linalg.lstsq(share, m.points.to_numpy(), rcond=None)
    np.testing.assert_allclose(m.node_positions.to_numpy(), want, atol=1e-10)
    assert (m.fit["pearson"] > 0.9).all()
    assert nets.shape[1] == n * n
    # Its own networks project onto its points; undirected ones are refused.
    np.testing.assert_allclose(m.project(m.acc).to_numpy(), m.points.to_numpy(), atol=1e-14)
    undirected = lumo.accumulate(m.acc.data, units=["class", "student"],
                                 conversation="conversation", codes=m.acc.codes)
    with pytest.raises(ValueError, match="other: the networks have other connections"):
        m.project(undirected)


def test_self_connection_alone_sits_at_its_node():
    frame = pd.DataFrame({"unit": ["a", "a", "b", "b", "c", "c"], "conv": [0, 0, 1, 1, 2, 2],
                          "Q": [1, 1, 0, 1, 0, 0], "H": [0, 0, 1, 0, 1, 0],
                          "D": [0, 0, 0, 0, 0, 1]})
    # Window 1 and one code per line: nothing but self-connections.
    acc = lumo.accumulate(frame, units="unit", conversation="conv", codes=["Q", "H", "D"],
                          window=1, directed=True)
    w = centroid_weights(acc.networks.to_numpy(), 3, directed=True)
    np.testing.assert_array_equal(w[0], [1, 0, 0])              # only Q → Q
    np.testing.assert_array_equal(w[1], [0.5, 0.5, 0])          # Q → Q and H → H
    np.testing.assert_array_equal(w[2], [0, 0.5, 0.5])


def test_directed_picture_draws_an_arrow_per_direction(directed_model):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import FancyArrowPatch
    fig, ax = plt.subplots()
    lumo.plot.network(directed_model, by="class", difference=("Class A", "Class B"), ax=ax)
    arrows = [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
    n = len(directed_model.acc.codes)
    weights = (directed_model.normalized.groupby(directed_model.units["class"].to_numpy())
               .mean())
    between = [f"{a} → {b}" for a in directed_model.acc.codes for b in directed_model.acc.codes
               if a != b]
    assert len(arrows) == int((weights.loc["Class A", between]
                               != weights.loc["Class B", between]).sum())
    assert len(arrows) <= n * (n - 1)
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels[0].startswith("A → B: arrow head at the response")
    assert any(t.startswith("node area: A → A") for t in labels)
    assert "stronger in Class A" in labels and "stronger in Class B" in labels
    assert min(t.get_fontsize() for t in ax.get_legend().get_texts()) >= 8   # legible in print
    # The two directions of a pair bend to opposite sides: their paths differ.
    fig.canvas.draw()
    paths = {tuple(np.round(a.get_path().vertices[1], 6)) for a in arrows}
    assert len(paths) == len(arrows)
    plt.close(fig)


def test_report_names_who_responds_to_what(directed_model):
    m = directed_model
    groups = m.units["class"]
    masks = {g: (groups == g).to_numpy() for g in ("Class A", "Class B")}
    asym = report.direction_asymmetries(m, masks)
    # An independent reading: mean normalized Claim → Evidence minus Evidence → Claim.
    want = (m.normalized["Claim → Evidence"] - m.normalized["Evidence → Claim"])[
        masks["Class B"]].mean()
    assert asym.loc["Evidence → Claim", "Class B"] == pytest.approx(-want, abs=1e-15)
    assert len(asym) == len(m.acc.codes) * (len(m.acc.codes) - 1) // 2


def test_cli_directed_end_to_end(tmp_path):
    out = tmp_path / "result"
    res = subprocess.run(
        [sys.executable, "-P", "-m", "lumo.cli", "analyze", str(SAMPLE), "--units", "class",
         "student", "--conversation", "conversation", "--codes", *SAMPLE_CODES, "--compare",
         "class", "Class A", "Class B", "--directed", "--out", str(out)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    networks = pd.read_csv(out / "networks.csv")
    assert networks.shape == (16, 2 + 100)
    assert list(networks.columns[2:4]) == ["Question → Question", "Hypothesis → Question"]
    assert (out / "figures" / "difference.png").stat().st_size > 0
    text = (out / "report.md").read_text()
    for line in ["directed moving window of 4 lines", "## Directed connections",
                 "A → B counts the lines on which B responds", "Largest differences of "
                 "direction between Class A and Class B"]:
        assert line in text
    acc = lumo.accumulate(lumo.read_coded(SAMPLE), units=["class", "student"],
                          conversation="conversation", codes=SAMPLE_CODES, directed=True)
    np.testing.assert_array_equal(networks.iloc[:, 2:].to_numpy(), acc.networks.to_numpy())
    bad = subprocess.run(
        [sys.executable, "-P", "-m", "lumo.cli", "analyze", str(SAMPLE), "--units", "class",
         "--conversation", "conversation", "--codes", *SAMPLE_CODES, "--model", "ema",
         "--directed", "--out", str(tmp_path / "bad")],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert bad.returncode == 2
    assert bad.stderr.startswith("lumo: error: --directed: the 'ema' model has no directed")
    assert not (tmp_path / "bad").exists()


def test_a_saved_directed_model_loads_directed(directed_model, tmp_path):
    directed_model.save(tmp_path / "model")
    loaded = lumo.load(tmp_path / "model")
    assert loaded.acc.directed
    pd.testing.assert_frame_equal(loaded.node_positions, directed_model.node_positions,
                                  check_exact=True)


def test_directed_picture_for_files_is_laid_out_before_it_is_saved(directed_model):
    import io
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = lumo.plot.network(directed_model, by="class", group="Class A")
    held = plt.get_fignums()
    saved = lumo.plot.network(directed_model, by="class", group="Class A", pyplot=False)
    assert plt.get_fignums() == held
    shown.figure.draw_without_rendering()
    where = saved.get_position().bounds
    np.testing.assert_allclose(where, shown.get_position().bounds, atol=2e-3)
    saved.figure.savefig(io.BytesIO(), format="png")
    assert saved.get_position().bounds == where
    plt.close(shown.figure)
