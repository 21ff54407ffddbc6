"""Temporal pooling: lookback windows and EMA smoothing, checked against pandas."""

import numpy as np
import pandas as pd
import pytest

from _lumo import door

nan = np.nan


def runs_of(ids, n):
    """Run labels 0, 1, 2, … (a new label at every change of id), or one run
    when the ids are not in force (empty, or fewer than n)."""
    ids = np.asarray(ids)
    if len(ids) == 0 or len(ids) < n:
        return np.zeros(n, dtype=int)
    ids = ids[:n]
    return np.r_[0, np.cumsum(ids[1:] != ids[:-1])]


def random_ids(rng, n):
    """Ids with runs of 1 to ~60 rows; values recur, so only changes split."""
    lengths = rng.geometric(0.05, size=n)
    return (np.repeat(np.arange(n) % 3, lengths)[:n]).tolist()


# ------------------------------------------------------------------ bindings

@pytest.mark.parametrize("call", [
    lambda b: door.lookback_block(b, 20, 1),
    lambda b: door.lookback_block(b, aggregate_mean=np.True_),
    lambda b: door.lookback_block(b, weighting_linear=0),
    lambda b: door.lookback_block(b, 2.0),
    lambda b: door.lookback_block(b, 2**31),
    lambda b: door.lookback_block(b, segment_ids="ab"),
    lambda b: door.lookback_block(b, segment_ids=[0, 2**31]),
    lambda b: door.lookback_block(b[:, 0]),
    lambda b: door.ema_block(b, "0.5"),
    lambda b: door.ema_block(b, segment_ids=[0.0, 1.0]),
    lambda b: door.ema_block(b.tolist()),
])
def test_wrong_argument_types_are_refused(call):
    with pytest.raises(TypeError):
        call(np.ones((2, 2)))


def test_accepted_argument_forms():
    b = np.arange(6.0).reshape(3, 2)
    ids = [4, 4, 9]
    want = door.lookback_block(b, 2, True, True, ids)
    # ints, Fortran order, a tuple or an int array of ids, NumPy integer sizes
    np.testing.assert_array_equal(door.lookback_block(b.astype(np.int64), 2, True, True, ids), want)
    np.testing.assert_array_equal(door.lookback_block(np.asfortranarray(b), 2, True, True,
                                                      tuple(ids)), want)
    np.testing.assert_array_equal(door.lookback_block(b, np.int32(2), True, True,
                                                      np.array(ids)), want)
    np.testing.assert_array_equal(door.ema_block(b, 1, ids), door.ema_block(b, 1.0, ids))


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_blocks_keep_their_shape(shape):
    assert door.lookback_block(np.empty(shape), segment_ids=[1, 2]).shape == shape
    assert door.ema_block(np.empty(shape), segment_ids=[1, 2]).shape == shape


# ------------------------------------------------------------------ segments

@pytest.mark.parametrize("ids,lookback,ema", [
    ([], [1, 3, 7, 15, 31], [1, 1.5, 2.75, 5.375, 10.6875]),
    ([5, 5, 6, 5, 5], [1, 3, 4, 8, 24], [1, 1.5, 4, 8, 12]),  # a recurring id starts anew
    ([0, 1, 2, 3, 4], [1, 2, 4, 8, 16], [1, 2, 4, 8, 16]),
    ([7, 7, 7, 7], [1, 3, 7, 15, 31], [1, 1.5, 2.75, 5.375, 10.6875]),  # too short: ignored
    ([1, 1, 1, 2, 2, 9, 9], [1, 3, 7, 8, 24], [1, 1.5, 2.75, 8, 12]),  # extra ids unread
])
def test_segments_split_at_every_change_of_id(ids, lookback, ema):
    block = np.array([[1.0], [2], [4], [8], [16]])
    np.testing.assert_array_equal(door.lookback_block(block, 20, segment_ids=ids)[:, 0], lookback)
    np.testing.assert_array_equal(door.ema_block(block, 0.5, ids)[:, 0], ema)


# ------------------------------------------------------------------ pandas as the oracle

@pytest.fixture(scope="module")
def counts():
    rng = np.random.default_rng(41)
    block = rng.poisson(3.0, size=(700, 6)) * rng.uniform(0.5, 2.0, size=(700, 6))
    return block, random_ids(rng, len(block))


@pytest.mark.parametrize("size", [1, 3, 20, 100, 0])
@pytest.mark.parametrize("segmented", [False, True])
def test_lookback_matches_pandas_rolling_per_segment(counts, size, segmented):
    block, ids = counts
    ids = ids if segmented else []
    rolling = pd.DataFrame(block).groupby(runs_of(ids, len(block))).rolling(max(size, 1),
                                                                            min_periods=1)
    np.testing.assert_allclose(door.lookback_block(block, size, segment_ids=ids),
                               rolling.sum().to_numpy(), rtol=1e-13, atol=1e-12)
    np.testing.assert_allclose(door.lookback_block(block, size, True, segment_ids=ids),
                               rolling.mean().to_numpy(), rtol=1e-13, atol=1e-12)


def test_lookback_skips_nan_like_pandas(counts):
    block, ids = counts
    block = block.copy()
    block[np.random.default_rng(3).random(block.shape) < 0.3] = nan
    block[100:130, 2] = nan  # windows with nothing but NaN
    rolling = pd.DataFrame(block).groupby(runs_of(ids, len(block))).rolling(20, min_periods=1)
    mean = rolling.mean().to_numpy()
    total = rolling.sum().to_numpy()
    assert np.isnan(mean).any()
    np.testing.assert_allclose(door.lookback_block(block, 20, True, segment_ids=ids), mean,
                               rtol=1e-13, atol=1e-12)
    # pandas gives NaN for a window without values; the sum of nothing is 0 here.
    np.testing.assert_allclose(door.lookback_block(block, 20, segment_ids=ids),
                               np.nan_to_num(total, nan=0.0), rtol=1e-13, atol=1e-12)


def test_linear_weights_count_from_the_oldest_row_used(counts):
    block, ids = counts
    block, ids = block[:150, :2], ids[:150]

    def weighted(window):  # oldest row of the window weighs 1
        return window @ np.arange(1.0, len(window) + 1)

    def weights(window):
        return np.arange(1.0, len(window) + 1).sum()

    rolling = pd.DataFrame(block).groupby(runs_of(ids, len(block))).rolling(8, min_periods=1)
    total = rolling.apply(weighted, raw=True).to_numpy()
    np.testing.assert_allclose(door.lookback_block(block, 8, False, True, ids), total,
                               rtol=1e-13)
    np.testing.assert_allclose(door.lookback_block(block, 8, True, True, ids),
                               total / rolling.apply(weights, raw=True).to_numpy(), rtol=1e-13)


@pytest.mark.parametrize("alpha,pandas_alpha", [(0.1, 0.1), (0.5, 0.5), (0.97, 0.97),
                                                (0.0, 1e-6), (-2.0, 1e-6)])
@pytest.mark.parametrize("segmented", [False, True])
def test_ema_matches_pandas_ewm_per_segment(counts, alpha, pandas_alpha, segmented):
    block, ids = counts
    ids = ids if segmented else []
    ewm = pd.DataFrame(block).groupby(runs_of(ids, len(block))).ewm(alpha=pandas_alpha,
                                                                     adjust=False)
    np.testing.assert_allclose(door.ema_block(block, alpha, ids), ewm.mean().to_numpy(),
                               rtol=1e-12)


def test_ema_nan_carries_the_average_forward(counts):
    block, ids = counts
    block = block.copy()
    runs = runs_of(ids, len(block))
    inside = np.r_[False, runs[1:] == runs[:-1]]  # not the first row of a segment
    block[inside & (np.random.default_rng(5).random(len(block)) < 0.2), 1] = nan
    # NaN steps hold the average; the next value is weighed against it.
    ewm = pd.DataFrame(block).groupby(runs).ewm(alpha=0.3, adjust=False, ignore_na=True)
    np.testing.assert_allclose(door.ema_block(block, 0.3, ids), ewm.mean().to_numpy(),
                               rtol=1e-12)


@pytest.mark.parametrize("alpha", [1.0, 5.0, nan, np.inf])
def test_ema_with_full_weight_forward_fills_each_segment(alpha):
    block = np.array([[1, nan], [nan, 2], [3, nan], [nan, 4], [5, nan]])
    # A NaN opening a segment stays for the rest of it: (1 − a)·NaN is NaN.
    want = [[1, nan], [1, nan], [3, nan], [nan, 4], [nan, 4]]
    np.testing.assert_array_equal(door.ema_block(block, alpha, [0, 0, 0, 1, 1]), want)
