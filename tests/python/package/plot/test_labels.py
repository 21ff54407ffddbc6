"""Label placement: the grid finds what the all-pairs search finds, with work that grows
as n log n, and ranked labels that find no room are left out."""
import numpy as np
import pytest

from lumo.plot import labels as labels
from lumo.plot.labels import arrange, crossings

LABEL = (40.0, 12.0)          # a label's box, pixels
NODE = 5.0                    # a node's half side, pixels


def scene(n, seed=0, room=3.0, lines_per_node=3):
    """``n`` nodes at a constant density (``room`` labels' area each: at 3, some are
    left without), each joined to near neighbours by lines, as a network figure is."""
    rng = np.random.default_rng(seed)
    side = np.sqrt(n * room * LABEL[0] * LABEL[1])
    at = rng.uniform(0, side, size=(n, 2))
    near = np.argsort(np.hypot(*(at[:, None] - at[None]).transpose(2, 0, 1)), axis=1)
    ends = near[:, 1:1 + lines_per_node].ravel()
    starts = np.repeat(np.arange(n), lines_per_node)
    return dict(anchors=at, sizes=np.tile(LABEL, (n, 1)), frame=(0.0, 0.0, side, side),
                markers=np.hstack([at - NODE, at + NODE]), starts=at[starts], ends=at[ends],
                gap=NODE + 1.0, step=10.0, crowd_radius=50.0,
                priority=rng.gamma(2.0, size=n))


def boxes_of(done, sizes):
    half = sizes[done.placed] / 2
    return np.hstack([done.centres[done.placed] - half, done.centres[done.placed] + half])


def overlapping(a, b):
    """Which boxes of ``a`` overlap which of ``b`` (touching is not)."""
    a, b = a[:, None], b[None]
    return ((a[..., 0] < b[..., 2]) & (b[..., 0] < a[..., 2])
            & (a[..., 1] < b[..., 3]) & (b[..., 1] < a[..., 3]))


@pytest.mark.parametrize("ranked", [False, True])
def test_the_grid_places_labels_where_checking_every_pair_does(monkeypatch, ranked):
    # A grid of one cell is the search over every pair: the same spots, more work.
    kw = scene(150, seed=1)
    if not ranked:
        del kw["priority"]
    gridded = arrange(**kw)
    monkeypatch.setattr(labels, "CELL_HEIGHTS", 1e9)
    every_pair = arrange(**kw)
    np.testing.assert_array_equal(gridded.centres, every_pair.centres)
    np.testing.assert_array_equal(gridded.leaders, every_pair.leaders)
    assert gridded.checks < every_pair.checks / 4


def test_placement_work_grows_as_n_log_n():
    # Four times the labels at the same density: the work of checking every pair
    # would grow sixteenfold, n log n a little over fourfold.
    small, large = (arrange(**dict(scene(n, seed=2), priority=None)) for n in (300, 1200))
    assert large.checks / small.checks < 4 * np.log(1200) / np.log(300) * 1.25
    assert large.checks < 200 * 1200 * np.log2(1200)


def test_ranked_labels_without_room_are_left_out_strongest_first():
    # Five labels at one spot of a frame that holds two beside it: the two ranked
    # highest are drawn, free of each other, the node and the frame's edge.
    at = np.full((5, 2), 50.0)
    kw = dict(anchors=at, sizes=np.tile(LABEL, (5, 1)), frame=(0.0, 35.0, 100.0, 65.0),
              markers=np.array([[45.0, 45.0, 55.0, 55.0]]), gap=6.0, step=10.0,
              crowd_radius=50.0)
    done = arrange(**kw, priority=[1, 5, 2, 4, 3])
    assert done.placed.tolist() == [False, True, False, True, False]
    placed = boxes_of(done, kw["sizes"])
    assert not overlapping(placed, placed).sum() - 2
    assert not overlapping(placed, kw["markers"]).any()
    assert (placed[:, [0, 1]] >= [0, 35]).all() and (placed[:, [2, 3]] <= [100, 65]).all()
    # Unranked, every label is drawn, overlapping where it must.
    assert arrange(**kw).placed.all()


def test_a_ranked_scene_where_all_fit_is_placed_as_an_unranked_one():
    kw = scene(40, seed=3, room=12.0)
    done = arrange(**kw)
    np.testing.assert_array_equal(done.centres, arrange(**dict(kw, priority=None)).centres)
    assert done.placed.all()


def test_every_label_placed_is_free_of_the_others_and_inside_the_frame():
    kw = scene(300, seed=4)
    done = arrange(**kw)
    assert 0.3 * 300 < done.placed.sum() < 300
    placed = boxes_of(done, kw["sizes"])
    x0, y0, x1, y1 = kw["frame"]
    assert (placed[:, 0] >= x0).all() and (placed[:, 2] <= x1).all()
    assert (placed[:, 1] >= y0).all() and (placed[:, 3] <= y1).all()
    # Each overlaps itself alone, and no node.
    np.testing.assert_array_equal(overlapping(placed, placed), np.eye(len(placed), dtype=bool))
    assert not overlapping(placed, kw["markers"]).any()


def test_grid_cells_hold_every_box_and_line_that_meets_them():
    # The cells a segment or a box is filed under include every cell it meets,
    # edges and corners touched, outside the frame (the border cells), flat lines.
    rng = np.random.default_rng(6)
    grid = labels._Grid.over((0.0, 0.0, 100.0, 80.0), 10.0)
    starts = rng.uniform(-20, 120, size=(300, 2))
    ends = starts + rng.normal(scale=40, size=(300, 2))
    ends[:20, 1], ends[20:40, 0] = starts[:20, 1], starts[20:40, 0]
    starts[40:50] = np.round(starts[40:50], -1)          # on cell edges and corners
    ends[40:50] = np.round(ends[40:50], -1)
    corner = rng.uniform(-20, 110, size=(100, 2))
    corner[:10] = np.round(corner[:10], -1)
    boxes = np.hstack([corner, corner + rng.uniform(0, 30, size=(100, 2))])
    # Each cell as a box, the border ones reaching out to infinity.
    i, j = np.meshgrid(np.arange(grid.nx), np.arange(grid.ny))
    i, j = i.ravel(), j.ravel()
    cells = np.column_stack([np.where(i == 0, -np.inf, 10.0 * i),
                             np.where(j == 0, -np.inf, 10.0 * j),
                             np.where(i == grid.nx - 1, np.inf, 10.0 * i + 10),
                             np.where(j == grid.ny - 1, np.inf, 10.0 * j + 10)])
    finite = np.clip(cells, -1e6, 1e6)
    met = crossings(finite[:, None], starts, ends)
    seg, cell = grid.segment_cells(starts, ends)
    filed = np.zeros_like(met)
    filed[cell, seg] = True            # cells are numbered row by row, as meshgrid's
    assert met.sum() > 1000 and not (met & ~filed).any()
    met = ((boxes[None, :, 0] <= cells[:, None, 2]) & (cells[:, None, 0] <= boxes[None, :, 2])
           & (boxes[None, :, 1] <= cells[:, None, 3]) & (cells[:, None, 1] <= boxes[None, :, 3]))
    box, cell = grid.box_cells(boxes)
    filed = np.zeros_like(met)
    filed[cell, box] = True
    assert not (met & ~filed).any()
