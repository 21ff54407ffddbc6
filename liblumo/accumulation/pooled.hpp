// liblumo — pooled and EMA accumulation of coded lines in one pass.
//
// The per-line co-occurrences of a line are the products of its code values,
// one per connection (r, c), r < c, in the connection order of adjacency.hpp.
// They are pooled in time within each conversation — a window of lines
// (door's lookback_block, optionally weighted linearly) or an exponential
// moving average (door's ema_block) — and the pooled rows are summed per
// unit in the order the lines are given. The result is, to the bit, what
// forming the lines × connections products, pooling them with lookback_block
// / ema_block (segments: the conversations, each in the given order) and
// summing the rows per unit in the given order gives; but no lines ×
// connections array is formed.
#pragma once

#include <armadillo>
#include <cstdint>

namespace lumo {

struct PooledModel {
  bool ema = false;           // exponential moving average instead of a window
  double alpha = 0.1;         // EMA: weight of the newest line (as ema_block clamps it)
  std::int64_t window = 0;    // window of lines, ≥ 0; 0 = the whole conversation so far
  bool linear = false;        // window: weights 1 … W from the oldest line
};

struct PooledNetworks {
  arma::mat networks;  // n_connections × n_units: column u is unit u's network
  arma::vec last;      // the pooled row of the last line given
  arma::mat tail;      // n_connections × k: the per-line rows of the last line's
                       // conversation that the next block's window reaches
                       // (k ≤ window − 1, oldest first; empty for EMA and window 0)
};

// values:       codes × lines (the memory of a C-ordered lines × codes float64
//               array); conversation ids (dense, ≥ 0) and unit ids (< n_units)
//               per line.
// lead:         n_connections × m rows that come before the first line's
//               conversation (they pool but are not summed): the state a
//               previous block left, as door's kernels take it prepended.
// Memory: O(conversations × connections + units × connections + lines).
//
// Throws std::invalid_argument naming the argument for ids of the wrong
// length or out of range, a negative window or n_units, or a lead of the
// wrong number of rows.
PooledNetworks pooled_networks(const arma::mat& values,
                               const arma::Col<std::int64_t>& conversation,
                               const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                               const arma::mat& lead, const PooledModel& model);

}  // namespace lumo
