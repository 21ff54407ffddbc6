#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Distances from the point xi to the `count` points stored after it (p
// coordinates each, contiguous), written to out.
void distances_from(const double* xi, arma::uword p, arma::uword count, double* out) {
  const double* xj = xi + p;
  arma::uword done = 0;
#if defined(__SSE2__)
  // Two pairs per step for the common planar and one-dimensional cases. The
  // sums are those of squared_distance: with p = 2 the even and odd sums are
  // the two squares (0 + d² is d², squares are never −0), with p = 1 the odd
  // sum is 0 and adds nothing; the packed square root rounds as the scalar one.
  if (p == 2) {
    const __m128d a = _mm_loadu_pd(xi);
    for (; done + 2 <= count; done += 2, xj += 4, out += 2) {
      __m128d d0 = _mm_sub_pd(a, _mm_loadu_pd(xj));
      __m128d d1 = _mm_sub_pd(a, _mm_loadu_pd(xj + 2));
      d0 = _mm_mul_pd(d0, d0);
      d1 = _mm_mul_pd(d1, d1);
      const __m128d even = _mm_unpacklo_pd(d0, d1), odd = _mm_unpackhi_pd(d0, d1);
      _mm_storeu_pd(out, _mm_sqrt_pd(_mm_add_pd(even, odd)));
    }
  } else if (p == 1) {
    const __m128d a = _mm_set1_pd(xi[0]);
    for (; done + 2 <= count; done += 2, xj += 2, out += 2) {
      const __m128d d = _mm_sub_pd(a, _mm_loadu_pd(xj));
      _mm_storeu_pd(out, _mm_sqrt_pd(_mm_mul_pd(d, d)));
    }
  }
#endif
  for (; done < count; ++done, xj += p) *out++ = std::sqrt(squared_distance(xi, xj, p));
}

// Euclidean distances between the rows of `points`, in the pair order
// (0,1), (0,2), …, (0,n−1), (1,2), …, (n−2,n−1).
arma::vec pair_distances(const arma::mat& points) {
  // One transpose makes every row a contiguous column, so the pairs (i, j),
  // j > i, read xi and then one run of memory instead of strided rows.
  const arma::mat rows_as_cols = points.t();
  const arma::uword n = rows_as_cols.n_cols, p = rows_as_cols.n_rows;
  arma::vec distances(n * (n - 1) / 2, arma::fill::none);
  double* out = distances.memptr();
  for (arma::uword i = 0; i + 1 < n; ++i) {
    const arma::uword count = n - 1 - i;
    distances_from(rows_as_cols.colptr(i), p, count, out);
    out += count;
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
