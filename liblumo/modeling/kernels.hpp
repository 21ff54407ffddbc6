// Layout-aware modeling kernels (internal; see liblumo/detail/layout.hpp).
#pragma once

#include "liblumo/detail/layout.hpp"
#include "liblumo/modeling/modeling.hpp"

namespace lumo::kernel {

// center_points needs at least one row (the public routine raises Armadillo's
// error for none).
void center_points(const MatIn& values, const MatOut& out);
arma::mat mean_ci(const MatIn& points, double conf_level);
arma::mat outlier_ci(const MatIn& points, double iqr_factor);
GroupStats group_stats(const MatIn& g1, const MatIn& g2);

}  // namespace lumo::kernel
