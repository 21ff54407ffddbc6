// Segment starts shared by lookback_block and ema_block (internal).
#pragma once

#include <armadillo>
#include <vector>

namespace lumo::door_detail {

// First rows of the segments of an n_rows-row block, ascending, followed by
// n_rows as a sentinel: segment s covers rows starts[s] … starts[s + 1] − 1.
// Ids are in force only when there are at least n_rows of them; a segment
// starts at every row whose id differs from the row above.
inline std::vector<arma::uword> segment_starts(const std::vector<int>& segment_ids,
                                               arma::uword n_rows) {
  std::vector<arma::uword> starts{0};
  if (!segment_ids.empty() && segment_ids.size() >= n_rows) {
    for (arma::uword i = 1; i < n_rows; ++i) {
      if (segment_ids[i] != segment_ids[i - 1]) starts.push_back(i);
    }
  }
  starts.push_back(n_rows);
  return starts;
}

}  // namespace lumo::door_detail
