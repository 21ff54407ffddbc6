// liblumo — temporal pooling of connection counts.
//
// A block is a matrix with one row per time step, in time order, and one
// column per connection. Both routines work down each column on its own.
//
// Segment ids: one 32-bit id per row (entry i belongs to row i). They are in
// force only when the list holds at least as many ids as the block has rows;
// an empty or shorter list makes the whole block one segment, and ids past
// the last row are never read. A segment starts at every row whose id
// differs from the id of the row above it; only equality of neighbours
// matters, so a run of the same id is its own segment even when that id
// occurred earlier. Pooling never reaches across a segment start.
//
// Results are bit-for-bit those of the plain row-by-row algorithm described
// with each routine (the compiler keeps the written floating-point order).
#pragma once

#include <armadillo>
#include <vector>

namespace lumo {

// Sliding lookback window pool. Row i of the result pools the window of rows
// start … i of block, where start = max(i − W + 1, segment start of row i)
// and W = lookback_size, or 1 when lookback_size < 1.
//
// Each window is summed afresh from its oldest row, per column k:
//   acc = 0, wsum = 0; for j = start … i, when block(j, k) is not NaN:
//   acc = block(j, k)·w + acc, wsum = wsum + w,
// with w = j − start + 1 when weighting_linear (the oldest row used weighs 1,
// row i weighs the window's length) and w = 1 otherwise. NaN entries add
// nothing to either sum; infinities are added like any value.
// Result: acc (0 for an all-NaN window), or with aggregate_mean acc/wsum
// (NaN for an all-NaN window).
//
// Shape: the result has block's shape; an empty block gives an empty result.
// Throws nothing of its own.
arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids);

// Exponential moving average down each column, restarted at every segment
// start. The weight of the newest row is a = max(alpha, 1e−6) when
// alpha < 1, else a = 1 (alpha ≥ 1 or NaN), so a lies in [1e−6, 1].
//
// The first row of the block and of every segment is copied unchanged (NaN
// included). Every later row i of a segment, per column j:
//   x = block(i, j), or result(i − 1, j) when block(i, j) is NaN;
//   result(i, j) = (1 − a)·result(i − 1, j) + a·x.
// A NaN therefore carries the running average forward, and a NaN in the
// first row of a segment stays NaN for the rest of the segment. With a = 1
// the result is a forward fill of NaN within each segment.
//
// Shape: the result has block's shape; an empty block gives an empty result.
// Throws nothing of its own.
arma::mat ema_block(const arma::mat& block, double alpha, const std::vector<int>& segment_ids);

}  // namespace lumo
