// Centering and per-group intervals: one pass over the columns of a group.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "liblumo/modeling/modeling.hpp"

namespace lumo {

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The type-7 quantile of the values in v (reordered in place), from the two
// order statistics it reads, found by selection (std::nth_element) rather than
// a full sort: the same values as quantile_type7 of the sorted column, in
// linear time.
double select_quantile_type7(std::vector<double>& v, double p) {
  const int k = static_cast<int>(v.size());
  if (k == 0) return kNaN;
  if (k == 1) return v[0];
  const double h = (k - 1) * p;
  if (std::isnan(h)) return kNaN;
  if (h < 0.0) return *std::min_element(v.begin(), v.end());
  if (h >= k - 1) return *std::max_element(v.begin(), v.end());
  const int j = static_cast<int>(std::floor(h));
  const double g = h - j;
  std::nth_element(v.begin(), v.begin() + j, v.end());
  const double lower = v[j];
  const double upper = *std::min_element(v.begin() + j + 1, v.end());
  return (1.0 - g) * lower + g * upper;
}
}  // namespace

double quantile_type7(const arma::vec& sorted, double p) {
  const int k = static_cast<int>(sorted.n_elem);
  if (k == 0) return kNaN;
  if (k == 1) return sorted[0];
  const double h = (k - 1) * p;
  if (std::isnan(h)) return kNaN;
  // Outside [0, 1] the position is clamped to the ends (never read outside).
  if (h < 0.0) return sorted[0];
  if (h >= k - 1) return sorted[k - 1];  // same as floor(h) + 1 ≥ k
  const int j = static_cast<int>(std::floor(h));
  const double g = h - j;
  return (1.0 - g) * sorted[j] + g * sorted[j + 1];
}

arma::mat center_points(const arma::mat& values) {
  return values.each_row() - arma::mean(values, 0);
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
  const int n = static_cast<int>(points.n_rows);
  const int n_dims = static_cast<int>(points.n_cols);
  arma::mat result(n_dims, 3);
  result.fill(kNaN);
  if (n == 0) return result;

  // One critical value serves every column.
  const double tcrit = t_quantile(1.0 - (1.0 - conf_level) * 0.5, n - 1);
  const double sqrt_n = std::sqrt(static_cast<double>(n));

  for (int d = 0; d < n_dims; ++d) {
    // A view of the column (no copy); Armadillo's mean and stddev read it as
    // they would a copy.
    const arma::vec column(const_cast<double*>(points.colptr(d)), points.n_rows,
                           /*copy_aux_mem=*/false, /*strict=*/true);
    const double m = arma::mean(column);
    result(d, 0) = m;
    if (n == 1) {
      result(d, 1) = -kInf;
      result(d, 2) = kInf;
    } else {
      const double s = arma::stddev(column);
      const double h = tcrit * (s / sqrt_n);
      result(d, 1) = m - h;
      result(d, 2) = m + h;
    }
  }
  return result;
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
  const int n = static_cast<int>(points.n_rows);
  const int n_dims = static_cast<int>(points.n_cols);
  arma::mat result(n_dims, 2, arma::fill::zeros);
  if (n == 0) {
    result.fill(kNaN);
    return result;
  }
  std::vector<double> column(points.n_rows);  // reused: the copy of each column
  for (int d = 0; d < n_dims; ++d) {
    const double* col = points.colptr(d);
    if (std::any_of(col, col + n, [](double x) { return std::isnan(x); })) {
      throw std::logic_error("sort(): detected NaN");  // as Armadillo's sort reports it
    }
    std::copy(col, col + n, column.begin());
    const double q3 = select_quantile_type7(column, 0.75);
    const double q1 = select_quantile_type7(column, 0.25);
    const double oi = (q3 - q1) * iqr_factor;
    result(d, 0) = -oi;
    result(d, 1) = oi;
  }
  return result;
}

}  // namespace lumo
