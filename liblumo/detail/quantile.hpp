// The Hyndman–Fan type 7 sample quantile (R's default, NumPy's linear
// percentile), written once for every way of reaching the order statistics
// (internal).
#pragma once

#include <cmath>
#include <utility>

#include "liblumo/detail/numeric.hpp"

namespace lumo::detail {

// Type-7 quantile of k values at probability p. `order` reaches the order
// statistics the formula reads: order.smallest(), order.largest() and
// order.adjacent(j), the (j+1)-th and (j+2)-th smallest as a pair. Empty gives
// NaN, one value gives that value; p outside [0, 1] is clamped to the ends
// (nothing outside is read), a NaN p gives NaN.
template <typename OrderStatistics>
double quantile_type7(int k, double p, OrderStatistics&& order) {
  if (k == 0) return kNaN;
  if (k == 1) return order.smallest();
  const double h = (k - 1) * p;
  if (std::isnan(h)) return kNaN;
  if (h < 0.0) return order.smallest();
  if (h >= k - 1) return order.largest();  // same as floor(h) + 1 ≥ k
  const int j = static_cast<int>(std::floor(h));
  const double g = h - j;
  const std::pair<double, double> v = order.adjacent(j);
  return (1.0 - g) * v.first + g * v.second;
}

}  // namespace lumo::detail
