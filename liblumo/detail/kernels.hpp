// Layout-aware kernels beneath the public routines (internal).
//
// Each public routine of the same name is its kernel called on column-major
// views of its arma::mat argument and result; the Python binding calls the
// kernel on the caller's C-ordered buffer and on the C-ordered buffer it hands
// to NumPy. Values, exceptions and their messages are those documented with
// the public routine, whatever the orders of the views. Output views have the
// argument's shape and are fully written; they never overlap an input.
#pragma once

#include <vector>

#include "liblumo/detail/layout.hpp"
#include "liblumo/modeling/modeling.hpp"
#include "liblumo/nesting/nesting.hpp"

namespace lumo::kernel {

using layout::MatIn;
using layout::MatOut;

// normalization
void normalize_networks(const MatIn& m, const MatOut& out);
void scale_networks(const MatIn& m, const MatOut& out);

// modeling. center_points needs at least one row (the public routine raises
// Armadillo's error for none).
void center_points(const MatIn& values, const MatOut& out);
arma::mat mean_ci(const MatIn& points, double conf_level);
arma::mat outlier_ci(const MatIn& points, double iqr_factor);
GroupStats group_stats(const MatIn& g1, const MatIn& g2);

// door
void lookback_block(const MatIn& block, int lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<int>& segment_ids,
                    const MatOut& out);
void ema_block(const MatIn& block, double alpha, const std::vector<int>& segment_ids,
               const MatOut& out);

// nesting
NestingCandidates nesting_candidates(const MatIn& codes, double threshold, int min_rows);

// trajectory: curve_derivatives at the n times t, written into seven arrays
// of n doubles each (the fields of CurveDerivatives other than t).
struct DerivativesOut {
  double *vx, *vy, *speed, *ax, *ay, *heading_rate, *curvature;
};
void curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const double* t,
                       arma::uword n, const DerivativesOut& out);

}  // namespace lumo::kernel
