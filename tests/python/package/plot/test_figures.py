"""The pictures: what they draw, at equal scale, in the group palette, explained and legible."""
import itertools
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest
from scipy import stats as sps

import lumo
from lumo._util.palette import DIFFERENCE_COLORS, GROUP_COLORS, MAX_GROUPS

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import to_hex  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def coded_lines(n_codes, n_groups, units_per_group=3, n_lines=1500, seed=3):
    """Coded lines with a unit attribute of ``n_groups`` values, each group its own codes."""
    rng = np.random.default_rng(seed)
    codes = [f"Code {i:02d}" for i in range(n_codes)]
    unit = rng.integers(0, n_groups * units_per_group, n_lines)
    group = unit % n_groups
    prefs = rng.dirichlet(np.full(n_codes, 0.3), size=n_groups)
    values = np.zeros((n_lines, n_codes), dtype=int)
    for i in range(n_lines):
        values[i, rng.choice(n_codes, size=2, replace=False, p=prefs[group[i]])] = 1
    frame = pd.DataFrame(values, columns=codes)
    frame.insert(0, "conv", np.arange(n_lines) // 40)
    frame.insert(0, "unit", [f"u{u:02d}" for u in unit])
    frame.insert(0, "cond", [f"g{g}" for g in group])
    return frame, codes


def model_of(n_codes, n_groups, directed=False, **kwargs):
    frame, codes = coded_lines(n_codes, n_groups, **kwargs)
    acc = lumo.accumulate(frame, units=["cond", "unit"], conversation="conv", codes=codes,
                          directed=directed)
    return lumo.Model(acc, rotation=("cond", "g0", "g1"))


PICTURES = {
    "points": lambda m, **kw: lumo.plot.points(m, by="class", **kw),
    "points d1 d3": lambda m, **kw: lumo.plot.points(m, dims=("d1", "d3"), labels=True, **kw),
    "unit": lambda m, **kw: lumo.plot.network(m, unit=("Class A", "A01"), **kw),
    "group": lambda m, **kw: lumo.plot.network(m, by="class", group="Class B", node_sizes=True,
                                               **kw),
    "difference": lambda m, **kw: lumo.plot.network(m, by="class",
                                                    difference=("Class A", "Class B"), **kw),
    "trajectories": lambda m, **kw: lumo.plot.trajectories(m, time="session", by="class", **kw),
    "trajectories d2 d3": lambda m, **kw: lumo.plot.trajectories(m, time="session", by="class",
                                                                 dims=("d2", "d3"), **kw),
}


@pytest.mark.parametrize("name", PICTURES)
def test_every_picture_is_at_equal_scale_explained_and_legible(models, name):
    ax = PICTURES[name](models["group"])
    fig = ax.figure
    fig.draw_without_rendering()
    assert ax.get_aspect() == 1.0
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    box = ax.get_window_extent()
    # One unit of the data is as long on both axes, as drawn.
    assert box.width / (x1 - x0) == pytest.approx(box.height / (y1 - y0), rel=2e-3)
    assert fig.get_figwidth() in (3.5, 7.0)
    texts = [t for t in fig.findobj(matplotlib.text.Text) if t.get_visible() and t.get_text()]
    assert min(t.get_fontsize() for t in texts) >= 8
    assert legend_texts(ax)


def test_a_picture_draws_on_the_axes_it_is_given(models):
    m = models["group"]
    fig, axes = plt.subplots(1, 3)
    drawn = [lumo.plot.points(m, by="class", ax=axes[0]),
             lumo.plot.network(m, by="class", difference=("Class A", "Class B"), ax=axes[1]),
             lumo.plot.trajectories(m, time="session", by="class", ax=axes[2])]
    assert drawn == list(axes)
    assert len(axes[1].collections[0].get_segments()) == 45
    with pytest.raises(ValueError, match="at most one"):
        lumo.plot.network(m, unit=("Class A", "A01"), by="class", group="Class B")
    with pytest.raises(ValueError, match="^dims: "):
        lumo.plot.points(m, dims=("d1", "d9"))


def test_legends_explain_means_intervals_and_edges(models):
    m = models["group"]
    assert legend_texts(lumo.plot.points(m, by="class")) == [
        "Class A (n = 8)", "Class B (n = 8)", "group mean ± 95% CI (t, per axis)"]
    texts = legend_texts(lumo.plot.network(m, by="class", difference=("Class A", "Class B")))
    for entry in ["units' points (n = 16)", "Class A mean (n = 8)", "code (node position)",
                  "stronger in Class A", "stronger in Class B",
                  "difference of mean weights (line width):"]:
        assert entry in texts
    texts = legend_texts(lumo.plot.trajectories(m, time="session", by="class"))
    assert any("95% CI" in t and "fitted polynomial" in t for t in texts)


@pytest.mark.parametrize("k", [2, 3, 5, MAX_GROUPS])
def test_k_groups_take_the_palette_in_order_with_a_marker_each(k):
    m = model_of(8, k, n_lines=400)
    ax = lumo.plot.points(m, by="cond")
    groups = ax.collections[:k]
    assert [to_hex(c.get_facecolor()[0]) for c in groups] == \
        [c.lower() for c in GROUP_COLORS[:k]]
    paths = [tuple(map(tuple, c.get_paths()[0].vertices.round(3))) for c in groups]
    assert len(set(paths)) == k
    diff = lumo.plot.network(m, by="cond", difference=("g0", "g1"))
    edge_colors = {to_hex(c, keep_alpha=False) for c in diff.collections[0].get_colors()}
    assert edge_colors <= {c.lower() for c in DIFFERENCE_COLORS}
    assert not edge_colors & {c.lower() for c in GROUP_COLORS}


def test_more_groups_than_colours_is_refused():
    m = model_of(6, MAX_GROUPS + 1, units_per_group=2, n_lines=400)
    with pytest.raises(ValueError, match=f"^by: {MAX_GROUPS + 1} groups .* at most {MAX_GROUPS}"):
        lumo.plot.points(m, by="cond")


def boxes_of(annotations):
    return [a.get_bbox_patch().get_window_extent() for a in annotations]


@pytest.mark.parametrize("min_share", [0.0, None])
def test_sixty_code_labels_overlap_neither_each_other_nor_nodes(min_share):
    m = model_of(60, 2, units_per_group=8, n_lines=5000)
    ax = lumo.plot.network(m, by="cond", difference=("g0", "g1"), min_share=min_share)
    ax.figure.canvas.draw()
    labels = [t for t in ax.texts if t.get_text().startswith("Code")]
    assert len(labels) >= 20
    boxes = boxes_of(labels)
    for a, b in itertools.combinations(boxes, 2):
        assert not a.overlaps(b)
    nodes = ax.transData.transform(m.node_positions[["d1", "d2"]].to_numpy())
    radius = 3.5 * ax.figure.dpi / 72
    frame = ax.get_window_extent()
    for box in boxes:
        near_x = np.clip(nodes[:, 0], box.x0, box.x1)
        near_y = np.clip(nodes[:, 1], box.y0, box.y1)
        assert np.hypot(nodes[:, 0] - near_x, nodes[:, 1] - near_y).min() >= radius
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1 + 1
        assert frame.y0 <= box.y0 and box.y1 <= frame.y1 + 1


def test_three_hundred_codes_label_the_strongest_that_fit_and_say_how_many_do_not(monkeypatch):
    # Every connection drawn: 280 codes to name in a page-wide figure, more than fit.
    from lumo.plot import labels as labels
    placements = []

    def counted(*args, **kwargs):
        placements.append(labels_arrange(*args, **kwargs))
        return placements[-1]

    labels_arrange = labels.arrange
    monkeypatch.setattr(labels, "arrange", counted)
    m = model_of(300, 2, units_per_group=8, n_lines=12000)
    ax = lumo.plot.network(m, by="cond", difference=("g0", "g1"), min_share=0.0, pyplot=False)
    ax.figure.canvas.draw()
    drawn = [t for t in ax.texts if t.get_text().startswith("Code")]
    named = len(placements[-1].placed)
    assert 50 <= len(drawn) < named
    note = f"not labelled for lack of room:\n{named - len(drawn)} of {named} codes"
    assert any(t.startswith(note) for t in legend_texts(ax))
    # The work of placing them grows as n log n: checking every pair would take
    # some thirty times this.
    assert sum(p.checks for p in placements) < 2500 * named * np.log2(named)
    boxes = boxes_of(drawn)
    for a, b in itertools.combinations(boxes, 2):
        assert not a.overlaps(b)
    frame = ax.get_window_extent()
    nodes = ax.transData.transform(m.node_positions[["d1", "d2"]].to_numpy())
    radius = 3.5 * ax.figure.dpi / 72
    for box in boxes:
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1 + 1
        assert frame.y0 <= box.y0 and box.y1 <= frame.y1 + 1
        near_x, near_y = np.clip(nodes[:, 0], box.x0, box.x1), np.clip(nodes[:, 1], box.y0, box.y1)
        assert np.hypot(nodes[:, 0] - near_x, nodes[:, 1] - near_y).min() >= radius
    # The strongest codes (weighted degree) have theirs.
    is_g0 = (m.units["cond"] == "g0").to_numpy()
    strength = (m.normalized[is_g0].mean() - m.normalized[~is_g0].mean()).abs()
    ends = strength.index.str.split(" & ", expand=True)
    degree = pd.concat([pd.Series(strength.to_numpy(), index=ends.get_level_values(k))
                        for k in (0, 1)]).groupby(level=0).sum()
    assert set(degree.nlargest(20).index) <= {t.get_text() for t in drawn}


@pytest.mark.parametrize("share", [0.0, 0.3, 0.6])
def test_min_share_hides_weak_connections_and_says_how_many(models, share):
    m = models["group"]
    ax = lumo.plot.network(m, by="class", difference=("Class A", "Class B"), min_share=share)
    nets = m.normalized.to_numpy()
    is_a = (m.units["class"] == "Class A").to_numpy()
    diff = np.abs(nets[is_a].mean(axis=0) - nets[~is_a].mean(axis=0))
    hidden = int(((diff == 0) | (diff < share * diff.max())).sum())
    assert len(ax.collections[0].get_segments()) == 45 - hidden
    notes = [t for t in legend_texts(ax) if t.startswith("not drawn")]
    assert notes == ([f"not drawn: {hidden} of 45\nconnections weaker than {share:.0%}\n"
                      "of the strongest"] if hidden else [])


def test_trajectory_bars_are_the_t_interval_of_each_step(models):
    m = models["group"]
    res = m.trajectories("session", "class")
    ax = lumo.plot.trajectories(m, result=res, dims=("d1", "d3"))
    assert ax.get_xlabel().startswith("d1") and ax.get_ylabel().startswith("d3")
    pts = res.points.xs(("Class B", 4), level=("class", "session"))["d3"].to_numpy()
    lo, hi = sps.t.interval(0.95, len(pts) - 1, loc=pts.mean(), scale=sps.sem(pts))
    ci = lumo.plot.figures.step_intervals(m, res, ("d1", "d3"), 0.95)
    np.testing.assert_allclose(ci.loc[[("Class B", 4)], ["d3_lower", "d3_upper"]].to_numpy(),
                               [[lo, hi]], rtol=1e-12)
    bars = [seg for c in ax.collections if isinstance(c, matplotlib.collections.LineCollection)
            for seg in c.get_segments()]
    assert any(np.allclose(seg[:, 1], [lo, hi]) or np.allclose(seg[:, 1], [hi, lo])
               for seg in bars)


def test_a_group_of_one_unit_is_drawn_without_interval_and_said(data):
    from sample import CODES
    lines = data.assign(part=np.where(data["student"] == "A01", "alone", data["class"]))
    acc = lumo.accumulate(lines, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    m = lumo.Model(acc)
    with warnings.catch_warnings():
        warnings.simplefilter("error", lumo.warnings.SmallGroupWarning)
        ax = lumo.plot.points(m, by="part")
    texts = legend_texts(ax)
    assert "alone (n = 1): mean without interval" in texts
    assert "a group of one unit has no interval" in texts
    # Bars (two LineCollections per group) for the two classes, none for the lone unit.
    bars = [c for c in ax.collections if isinstance(c, matplotlib.collections.LineCollection)]
    assert len(bars) == 4


STUDENTS = {f"{c}0{i}" for c in "AB" for i in range(1, 9)}


@pytest.mark.parametrize("by, names", [(None, {f"Class {s[0]} · {s}" for s in STUDENTS}),
                                       ("class", STUDENTS)])
def test_unit_labels_are_their_values_joined(models, by, names):
    texts = [t.get_text() for t in lumo.plot.points(models["group"], by=by, labels=True).texts]
    assert len(texts) >= 8 and set(texts) <= names


def test_more_units_than_can_be_named_are_refused_before_drawing(models, monkeypatch):
    monkeypatch.setattr(lumo.plot.figures, "MAX_LABELS", 15)          # the sample has 16 units
    with pytest.raises(ValueError, match=r"^labels: 16 units are too many to name in one "
                                         r"figure \(at most 15\)"):
        lumo.plot.points(models["group"], labels=True)
    lumo.plot.points(models["group"])                         # without names: drawn


def test_crossings_agree_with_matplotlib_paths_in_every_broadcast_form():
    from matplotlib.path import Path
    from matplotlib.transforms import Bbox
    from lumo.plot.labels import crossings
    rng = np.random.default_rng(5)
    corner = rng.uniform(0, 8, size=(40, 2))
    boxes = np.hstack([corner, corner + rng.uniform(0.5, 3, size=(40, 2))])
    starts = rng.uniform(-1, 11, size=(60, 2))
    ends = starts + rng.normal(scale=3, size=(60, 2))
    # Flat segments take the parallel branch of the clipping; the last lies inside box 0.
    ends[:8, 1], ends[8:16, 0] = starts[:8, 1], starts[8:16, 0]
    starts[-1] = boxes[0, :2] + 0.1
    ends[-1] = boxes[0, 2:] - 0.1
    oracle = np.array([[Path([s, e]).intersects_bbox(Bbox.from_extents(*b), filled=True)
                        for s, e in zip(starts, ends)] for b in boxes])
    assert 100 < oracle.sum() < oracle.size - 100
    table = crossings(boxes[:, None], starts, ends)
    np.testing.assert_array_equal(table, oracle)
    for k in (0, 17):
        np.testing.assert_array_equal(crossings(boxes[k], starts, ends), oracle[k])
        np.testing.assert_array_equal(crossings(boxes, starts[k], ends[k]), oracle[:, k])
    # One start, many ends (a label's leader lines to each candidate spot).
    np.testing.assert_array_equal(crossings(boxes, starts[3], ends[:, None]), np.array(
        [[Path([starts[3], e]).intersects_bbox(Bbox.from_extents(*b), filled=True)
          for b in boxes] for e in ends]))


@pytest.mark.parametrize("name", PICTURES)
def test_a_figure_for_files_is_laid_out_once_as_the_pyplot_figure_is(models, name):
    import io
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    made = []
    for pyplot in (True, False):
        before = plt.get_fignums()
        made.append(PICTURES[name](models["group"], pyplot=pyplot))
        assert (plt.get_fignums() != before) == pyplot
    shown, saved = made
    fig = saved.figure
    assert type(fig.canvas) is FigureCanvasAgg and fig.get_layout_engine() is None
    # The same picture at the same size (its height fitted from a layout measured
    # once instead of twice).
    assert fig.get_figwidth() == shown.figure.get_figwidth()
    assert fig.get_figheight() == pytest.approx(shown.figure.get_figheight(), rel=0.02)
    # Where not every label finds room, which do may differ between the two by a
    # hundredth of an inch of layout; how many, and so the legend, do not.
    assert len(saved.texts) == len(shown.texts)
    assert legend_texts(saved) == legend_texts(shown)
    # Saving lays nothing out again: the Axes and the view stay where the labels were placed.
    where = saved.get_position().bounds, saved.get_xlim(), saved.get_ylim()
    fig.savefig(io.BytesIO(), format="png", dpi=150)
    assert (saved.get_position().bounds, saved.get_xlim(), saved.get_ylim()) == where
    box = saved.get_window_extent()
    x0, x1 = saved.get_xlim()
    y0, y1 = saved.get_ylim()
    assert box.width / (x1 - x0) == pytest.approx(box.height / (y1 - y0), rel=2e-3)
    # Placed where matplotlib's constrained layout places it at that size.
    fig.set_layout_engine("constrained")
    fig.draw_without_rendering()
    np.testing.assert_allclose(where[0], saved.get_position().bounds, atol=2e-3)


@pytest.fixture(scope="module")
def spread():
    """Two groups far apart on d1, the connections of 12 codes, four sessions."""
    frame, codes = coded_lines(12, 2, units_per_group=30, n_lines=2400)
    frame["session"] = frame["conv"] % 4 + 1
    acc = lumo.accumulate(frame, units=["cond", "unit"], conversation="conv", codes=codes)
    m = lumo.Model(acc, rotation=("cond", "g0", "g1"))
    return m, m.trajectories("session", "cond", data=frame)


@pytest.mark.parametrize("pyplot", [True, False])
@pytest.mark.parametrize("name", ["points", "difference", "trajectories"])
def test_a_fitted_figure_shows_its_data_without_blank_bands(spread, name, pyplot):
    # The first layout's aspect widens the view on one axis; the fitted height
    # must not keep that and widen the other too.
    m, traj = spread
    ax = {"points": lambda: lumo.plot.points(m, by="cond", pyplot=pyplot),
          "difference": lambda: lumo.plot.network(m, by="cond", difference=("g0", "g1"),
                                                  pyplot=pyplot),
          "trajectories": lambda: lumo.plot.trajectories(m, result=traj, pyplot=pyplot)}[name]()
    lim, (mx, my) = ax.dataLim, ax.margins()
    wide, tall = lim.width * (1 + 2 * mx), lim.height * (1 + 2 * my)
    # The height follows the data between half and 1.6 times the width; beyond,
    # the view widens on the one axis that needs it.
    ratio = tall / wide
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    assert x1 - x0 <= 1.03 * wide * max(1.0, ratio / 1.6)
    assert y1 - y0 <= 1.03 * tall * max(1.0, 0.5 / ratio)



@pytest.mark.parametrize("name", PICTURES)
def test_a_figure_for_files_measured_without_its_canvas_is_the_same_picture(
        models, name, monkeypatch):
    # Laid out, a figure's text is measured by a small renderer at its dpi, not by the
    # canvas's own (a pixel buffer of the figure's size, made anew at each size the
    # figure passes through): the same picture, pixel for pixel, and one canvas-sized
    # buffer made per figure.
    from matplotlib.backends import backend_agg
    from lumo.plot import figures as plot
    made = []

    class Counted(backend_agg.RendererAgg):
        def __init__(self, width, height, dpi):
            super().__init__(width, height, dpi)
            made.append((width, height))

    monkeypatch.setattr(backend_agg, "RendererAgg", Counted)
    pictures, canvases = [], []
    for measurer in (plot._measurer, lambda fig: fig.canvas.get_renderer()):
        monkeypatch.setattr(plot, "_measurer", measurer)
        made.clear()
        with matplotlib.rc_context({"figure.dpi": 300}):
            fig = PICTURES[name](models["group"], pyplot=False).figure
        fig.canvas.draw()
        pictures.append(np.asarray(fig.canvas.buffer_rgba()).copy())
        canvases.append(sum(w > 1 for w, h in made))
    np.testing.assert_array_equal(*pictures)
    assert canvases[0] == 1


def test_step_intervals_of_one_group_ignore_a_unit_column_named_group():
    # With every unit in one group the trajectory's groups are labelled "group": a unit
    # attribute of that name is not the grouping, and the intervals are not NaN.
    from sample import CODES, SAMPLE
    data = lumo.read_coded(SAMPLE).rename(columns={"class": "group"})
    acc = lumo.accumulate(data, units=["group", "student"], conversation="conversation",
                          codes=CODES)
    model = lumo.Model(acc)
    result = model.trajectories("session", None, data=data)
    intervals = lumo.plot.figures.step_intervals(model, result, ("d1", "d2"), 0.95)
    assert len(intervals) == 6 and np.isfinite(intervals.to_numpy()).all()


# ---------------------------------------------------------------- text on the page
def drawn_texts(fig):
    """The figure drawn, and its texts as drawn: (fixed, labels), each a list of (text,
    extent). Fixed: titles, axis labels, the tick labels of ticks in view, the legend (one
    box); labels: the Axes' own texts (point and code labels, notes under the Axes)."""
    from matplotlib.text import Text
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    fixed, labels = [], []
    for ax in fig.axes:
        ticks = []
        for axis in (ax.xaxis, ax.yaxis):
            low, high = sorted(axis.get_view_interval())
            slack = 1e-9 * (high - low)
            ticks += [t.label1 for t in axis.get_major_ticks()
                      if low - slack <= t.get_loc() <= high + slack]
        for text in [ax.title, ax.xaxis.label, ax.yaxis.label, *ticks]:
            if text.get_visible() and text.get_text().strip():
                fixed.append((text.get_text(), text.get_window_extent(renderer)))
        if ax.get_legend() is not None:
            fixed += [(t.get_text(), t.get_window_extent(renderer))
                      for t in ax.get_legend().get_texts()]
            fixed.append(("legend", ax.get_legend().get_window_extent(renderer)))
        # A label's text alone: an annotation's extent takes in its leader line too.
        labels += [(t.get_text(), Text.get_window_extent(t, renderer)) for t in ax.texts
                   if t.get_visible() and t.get_text().strip()]
    return fixed, labels


def text_faults(fig):
    """Texts lying off the figure, and labels over each other or over any fixed text."""
    fixed, labels = drawn_texts(fig)
    page = fig.bbox
    off = [name for name, box in fixed + labels
           if box.x0 < page.x0 - 0.5 or box.y0 < page.y0 - 0.5 or box.x1 > page.x1 + 0.5
           or box.y1 > page.y1 + 0.5]
    over = [(a, b) for (a, box), (b, other) in itertools.combinations(labels, 2)
            if box.overlaps(other)]
    over += [(a, b) for a, box in labels for b, other in fixed if box.overlaps(other)]
    return off, over


@pytest.fixture(scope="module")
def crowds():
    """Models made once: "points" of n units, "codes" of n codes (undirected, directed)."""
    made = {}

    def model(kind, n, directed=False):
        if (kind, n, directed) not in made:
            made[kind, n, directed] = (
                model_of(10, 2, units_per_group=n // 2, n_lines=max(1500, 30 * n))
                if kind == "points" else
                model_of(n, 2, directed=directed, units_per_group=8, n_lines=100 * n))
        return made[kind, n, directed]
    return model


NETWORK_CASES = [(n, directed, difference) for n in (14, 60) for directed in (False, True)
                 for difference in (False, True)]


@pytest.mark.parametrize("n", [10, 60, 300])
def test_point_labels_stay_on_the_figure_clear_of_every_text_extremes_first(crowds, n):
    m = crowds("points", n)
    with matplotlib.rc_context({"figure.dpi": 72}):
        ax = lumo.plot.points(m, by="cond", labels=True, pyplot=False)
    assert text_faults(ax.figure) == ([], [])
    named = [t.get_text() for t in ax.texts]
    at = m.points[["d1", "d2"]].to_numpy()
    farthest = np.argmax(np.hypot(*(at - at.mean(axis=0)).T))
    assert lumo.plot.unit_label(m.points.index[farthest], drop=(0,)) in named
    notes = [t for t in legend_texts(ax) if t.startswith("not labelled")]
    assert notes == ([f"not labelled for lack of room: {n - len(named)} of {n} units\n"
                      "(the farthest from the centre labelled first)"]
                     if len(named) < n else [])


@pytest.mark.parametrize("n, directed, difference", NETWORK_CASES,
                         ids=[f"{n} codes{' directed' * d}{' difference' * f}"
                              for n, d, f in NETWORK_CASES])
def test_code_labels_stay_on_the_figure_clear_of_each_other_and_every_text(
        crowds, n, directed, difference):
    m = crowds("codes", n, directed)
    kw = dict(by="cond", difference=("g0", "g1")) if difference else {}
    with matplotlib.rc_context({"figure.dpi": 72}):
        ax = lumo.plot.network(m, pyplot=False, **kw)
    assert text_faults(ax.figure) == ([], [])
    assert len(ax.texts) >= min(n, 14) // 2


LONG = {"Class A": "Morning section with peer feedback", "Class B": "Afternoon section (control)"}


@pytest.fixture(scope="module")
def long_names(data):
    """The sample with group names that make long titles and a wide legend."""
    from sample import CODES
    lines = data.replace({"class": LONG})
    return {directed: lumo.Model(lumo.accumulate(lines, units=["class", "student"],
                                                 conversation="conversation", codes=CODES,
                                                 directed=directed),
                                 rotation=("class", *LONG.values()))
            for directed in (False, True)}


@pytest.mark.parametrize("dpi", [72, 300])           # PDF's text measure, and the PNG's
@pytest.mark.parametrize("name", ["points", "difference", "directed difference",
                                  "trajectories"])
def test_every_title_lies_on_its_figure(long_names, name, dpi):
    m = long_names[name.startswith("directed")]
    with matplotlib.rc_context({"figure.dpi": dpi}):
        ax = {"points": lambda: lumo.plot.points(m, by="class", pyplot=False),
              "trajectories": lambda: lumo.plot.trajectories(m, time="session", by="class",
                                                             pyplot=False)}.get(
            name, lambda: lumo.plot.network(m, by="class", difference=tuple(LONG.values()),
                                            pyplot=False))()
    fig = ax.figure
    fig.draw_without_rendering()
    title = ax.title.get_window_extent(fig.canvas.get_renderer())
    assert fig.bbox.x0 <= title.x0 and title.x1 <= fig.bbox.x1
    assert fig.bbox.y0 <= title.y0 and title.y1 <= fig.bbox.y1
    if "difference" in name:                # broken into lines, not cut
        assert LONG["Class A"] in ax.title.get_text().replace("\n", " ")


@pytest.mark.parametrize("directed", [False, True])
def test_a_code_without_any_connection_is_drawn_apart_and_said(data, directed):
    from sample import CODES
    acc = lumo.accumulate(data.assign(Silent=0), units=["class", "student"],
                          conversation="conversation", codes=CODES + ["Silent"],
                          directed=directed)
    m = lumo.Model(acc, rotation=("class", "Class A", "Class B"))
    with matplotlib.rc_context({"figure.dpi": 72}):
        ax = lumo.plot.network(m, by="class", difference=("Class A", "Class B"), pyplot=False)
    assert text_faults(ax.figure) == ([], [])
    row = [t for t in ax.texts if "without any connection" in t.get_text()]
    assert len(row) == 1 and row[0].get_text().endswith("\u25cb Silent")
    assert "Silent" not in [t.get_text() for t in ax.texts]
    # Under the x axis' label, and no node at the code's position.
    renderer = ax.figure.canvas.get_renderer()
    assert row[0].get_window_extent(renderer).y1 <= \
        ax.xaxis.label.get_window_extent(renderer).y0
    nodes = [c for c in ax.collections if c.get_zorder() == 3]
    assert sum(len(c.get_offsets()) for c in nodes) == len(CODES)


def test_each_dimension_against_time_shows_every_step_mean_on_its_figure(models):
    from lumo.plot import over_time
    model = models["group"]
    traj = model.trajectories("session", "class", seed=1)
    ax = over_time(model, result=traj, pyplot=False)
    fig = ax.figure
    assert len(fig.axes) == 2 and text_faults(fig) == ([], [])
    # Every group mean of every step is a marker at its place, d1 above, d2 below.
    for panel, d in zip(fig.axes, ("d1", "d2")):
        from matplotlib.collections import PathCollection
        shown = np.concatenate([c.get_offsets() for c in panel.collections
                                if isinstance(c, PathCollection)])
        want = traj.means[["t", d]].to_numpy()
        assert sorted(map(tuple, np.round(shown, 12))) == sorted(map(tuple, np.round(want, 12)))
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1", "2", "3", "4", "5", "6"]
    legend = fig.legends[0].get_window_extent(fig.canvas.get_renderer())
    assert fig.bbox.x0 <= legend.x0 and legend.x1 <= fig.bbox.x1


@pytest.mark.parametrize("inside", [True, False])
def test_the_style_leaves_interactive_mode_as_the_figures_inside_it_set_it(inside):
    # A notebook's first pyplot figure turns interactive mode on inside the style; turned
    # off again on leaving it, no later figure would show.
    import matplotlib
    from lumo.plot import style
    before = matplotlib.is_interactive()
    try:
        matplotlib.interactive(False)
        with style():
            matplotlib.interactive(inside)
        assert matplotlib.is_interactive() is inside
    finally:
        matplotlib.interactive(before)
