#include <cmath>

#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

namespace {

// Centred sums of squares at or below this (absolute) mean the pair
// distances are constant to rounding: no correlation to report.
constexpr double kMinSumOfSquares = 1e-12;

// |a − b|² over p coordinates, accumulated as Armadillo's dot accumulates a
// row difference with itself: even and odd coordinates in two running sums,
// joined at the end.
inline double squared_distance(const double* a, const double* b, arma::uword p) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0, j = 1;
  for (; j < p; i += 2, j += 2) {
    const double di = a[i] - b[i];
    const double dj = a[j] - b[j];
    even += di * di;
    odd += dj * dj;
  }
  if (i < p) {
    const double di = a[i] - b[i];
    even += di * di;
  }
  return even + odd;
}

// Euclidean distances between the rows of `points`, in the pair order
// (0,1), (0,2), …, (0,n−1), (1,2), …, (n−2,n−1).
arma::vec pair_distances(const arma::mat& points) {
  // One transpose makes every row a contiguous column, so each pair reads two
  // short runs of memory instead of two strided rows.
  const arma::mat rows_as_cols = points.t();
  const arma::uword n = rows_as_cols.n_cols, p = rows_as_cols.n_rows;
  arma::vec distances(n * (n - 1) / 2);
  double* out = distances.memptr();
  for (arma::uword i = 0; i < n; ++i) {
    const double* xi = rows_as_cols.colptr(i);
    // j runs over the rows after i; their columns follow one another.
    const double* xj = xi + p;
    for (arma::uword j = i + 1; j < n; ++j, xj += p) {
      *out++ = std::sqrt(squared_distance(xi, xj, p));
    }
  }
  return distances;
}

}  // namespace

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows;
  if (Y.n_rows != n || n < 3) return 0.0;

  arma::vec dx = pair_distances(X);
  arma::vec dy = pair_distances(Y);
  const double mx = arma::mean(dx);
  const double my = arma::mean(dy);
  dx -= mx;  // centred in place: cx
  dy -= my;  // cy
  const double sxx = arma::dot(dx, dx);
  const double syy = arma::dot(dy, dy);
  const double sxy = arma::dot(dx, dy);
  if (sxx <= kMinSumOfSquares || syy <= kMinSumOfSquares) return 0.0;
  return sxy / std::sqrt(sxx * syy);
}

}  // namespace lumo
