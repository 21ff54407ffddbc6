// Centering and per-group intervals: one pass over the columns of a group.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "liblumo/detail/arma_messages.hpp"
#include "liblumo/detail/numeric.hpp"
#include "liblumo/detail/quantile.hpp"
#include "liblumo/modeling/modeling.hpp"

namespace lumo {

namespace {

using detail::kInf;
using detail::kNaN;

// The order statistics of an ascending vector, read in place.
struct SortedValues {
  const double* v;
  int k;
  double smallest() const { return v[0]; }
  double largest() const { return v[k - 1]; }
  std::pair<double, double> adjacent(int j) const { return {v[j], v[j + 1]}; }
};

// The order statistics of unordered values (reordered in place), found by
// selection (std::nth_element) rather than a full sort: the same values as
// from the sorted column, in linear time.
struct SelectedValues {
  std::vector<double>& v;
  double smallest() const { return *std::min_element(v.begin(), v.end()); }
  double largest() const { return *std::max_element(v.begin(), v.end()); }
  std::pair<double, double> adjacent(int j) const {
    std::nth_element(v.begin(), v.begin() + j, v.end());
    const double lower = v[j];
    return {lower, *std::min_element(v.begin() + j + 1, v.end())};
  }
};

}  // namespace

double quantile_type7(const arma::vec& sorted, double p) {
  const int k = static_cast<int>(sorted.n_elem);
  return detail::quantile_type7(k, p, SortedValues{sorted.memptr(), k});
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
      throw std::logic_error(detail::kSortNaN);  // as Armadillo's sort reports it
    }
    std::copy(col, col + n, column.begin());
    const double q3 = detail::quantile_type7(n, 0.75, SelectedValues{column});
    const double q1 = detail::quantile_type7(n, 0.25, SelectedValues{column});
    const double oi = (q3 - q1) * iqr_factor;
    result(d, 0) = -oi;
    result(d, 1) = oi;
  }
  return result;
}

}  // namespace lumo
