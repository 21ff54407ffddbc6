// Centering and per-group intervals: one pass over the columns of a group.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "liblumo/detail/arma_messages.hpp"
#include "liblumo/detail/clones.hpp"
#include "liblumo/detail/numeric.hpp"
#include "liblumo/detail/quantile.hpp"
#include "liblumo/modeling/kernels.hpp"
#include "liblumo/modeling/modeling.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo {

namespace {

using arma::uword;
using layout::MatIn;
using layout::MatOut;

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

// A column's statistic that is not finite is left to Armadillo's own
// expression, the one the routine has always evaluated: a NaN's sign and
// payload depend on the order in which the compiled code meets its operands,
// so only that expression reproduces them. `Of` computes the statistic of n
// contiguous values (a column of column-major storage, or a gathered copy).

// The row loop of column_means for row-major storage: a1[j] += row i, a2[j] +=
// row i + 1, for each pair of rows in turn (the last row alone into a1). Four
// pairs go at a time, each column's two sums taking their four rows in
// order before they are stored back: the same additions in the same order as
// one pair at a time, with a quarter of the sums' loads and stores (this loop
// is bound by them, not by reading the rows). Built twice and chosen by the
// processor at load time: with AVX2 four columns advance per instruction,
// else two (SSE2); no fused multiply-add either way, so the same sums.
LUMO_AVX2_CLONES
void add_row_pairs(const double* __restrict data, uword n, uword d, double* __restrict a1,
                   double* __restrict a2) {
  uword i = 0;
  for (; i + 8 <= n; i += 8) {
    const double* __restrict r = data + i * d;
    for (uword j = 0; j < d; ++j) {
      a1[j] = (((a1[j] + r[j]) + r[2 * d + j]) + r[4 * d + j]) + r[6 * d + j];
      a2[j] = (((a2[j] + r[d + j]) + r[3 * d + j]) + r[5 * d + j]) + r[7 * d + j];
    }
  }
  for (; i + 2 <= n; i += 2) {
    const double* __restrict r0 = data + i * d;
    const double* __restrict r1 = r0 + d;
    for (uword j = 0; j < d; ++j) {
      a1[j] += r0[j];
      a2[j] += r1[j];
    }
  }
  if (i < n) {
    const double* __restrict r0 = data + i * d;
    for (uword j = 0; j < d; ++j) a1[j] += r0[j];
  }
}

// Column means as Armadillo's mean forms them (op_mean::direct_mean: values
// at even and at odd positions summed apart, the two sums added and divided
// by n; the running mean when that is not finite), for v with n_rows ≥ 1.
// Down each column of column-major storage; along the rows of row-major
// storage, every column's two sums advancing side by side, each in the order
// of its column.
template <typename Of>
std::vector<double> column_means(const MatIn& v, Of mean_of) {
  const uword n = v.n_rows, d = v.n_cols;
  std::vector<double> mean(d);
  if (!v.rows_contiguous()) {
    for (uword j = 0; j < d; ++j) mean[j] = mean_of(v.col(j), n);
    return mean;
  }
  std::vector<double> even(d, 0.0), odd(d, 0.0);
  double* __restrict a1 = even.data();
  double* __restrict a2 = odd.data();
  add_row_pairs(v.data, n, d, a1, a2);
  std::vector<double> column;
  for (uword j = 0; j < d; ++j) {
    mean[j] = (a1[j] + a2[j]) / static_cast<double>(n);
    if (!std::isfinite(mean[j])) {
      column.resize(n);
      layout::gather_column(v, j, column.data());
      mean[j] = mean_of(column.data(), n);
    }
  }
  return mean;
}

// The row loop of column_sds for row-major storage: for each pair of rows i,
// i + 1 (then the last row alone), with t = mean − value, acc2[j] += t_i² +
// t_{i+1}² and acc3[j] += t_i + t_{i+1}. Eight pairs go at a time, each
// column's sums taking the eight pairs' terms in order before they are stored
// back: the same operations in the same order as one pair at a time. This
// loop is bound by its arithmetic, not by memory, so it is built for AVX-512
// too (eight columns per instruction); sixteen rows at a time read faster
// than eight or thirty-two here.
LUMO_AVX512_CLONES
void add_deviation_pairs(const double* __restrict data, uword n, uword d,
                         const double* __restrict mu, double* __restrict acc2,
                         double* __restrict acc3) {
  uword i = 0;
  for (; i + 16 <= n; i += 16) {
    const double* __restrict r = data + i * d;
    for (uword j = 0; j < d; ++j) {
      double s2 = acc2[j], s3 = acc3[j];
      for (uword p = 0; p < 16; p += 2) {
        const double ti = mu[j] - r[p * d + j];
        const double tj = mu[j] - r[(p + 1) * d + j];
        s2 += ti * ti + tj * tj;
        s3 += ti + tj;
      }
      acc2[j] = s2;
      acc3[j] = s3;
    }
  }
  for (; i + 2 <= n; i += 2) {
    const double* __restrict r0 = data + i * d;
    const double* __restrict r1 = r0 + d;
    for (uword j = 0; j < d; ++j) {
      const double ti = mu[j] - r0[j];
      const double tj = mu[j] - r1[j];
      acc2[j] += ti * ti + tj * tj;
      acc3[j] += ti + tj;
    }
  }
  if (i < n) {
    const double* __restrict r0 = data + i * d;
    for (uword j = 0; j < d; ++j) {
      const double ti = mu[j] - r0[j];
      acc2[j] += ti * ti;
      acc3[j] += ti;
    }
  }
}

// Column standard deviations with divisor n − 1 as Armadillo's stddev forms
// them (√ of op_var::direct_var: the sums of squared and of plain deviations
// from the mean, two positions per step; the running form when the variance
// is not finite), for v with n_rows ≥ 2 and its column_means.
template <typename Of>
std::vector<double> column_sds(const MatIn& v, const std::vector<double>& mean, Of sd_of) {
  const uword n = v.n_rows, d = v.n_cols;
  std::vector<double> sd(d);
  if (!v.rows_contiguous()) {
    for (uword j = 0; j < d; ++j) sd[j] = sd_of(v.col(j), n);
    return sd;
  }
  std::vector<double> squares(d, 0.0), plain(d, 0.0);
  double* __restrict acc2 = squares.data();
  double* __restrict acc3 = plain.data();
  const double* __restrict mu = mean.data();
  add_deviation_pairs(v.data, n, d, mu, acc2, acc3);
  const double nn = static_cast<double>(n);
  const double norm = static_cast<double>(n - 1);
  std::vector<double> column;
  for (uword j = 0; j < d; ++j) {
    const double var = (acc2[j] - acc3[j] * acc3[j] / nn) / norm;
    if (std::isfinite(var)) {
      sd[j] = std::sqrt(var);
    } else {
      column.resize(n);
      layout::gather_column(v, j, column.data());
      sd[j] = sd_of(column.data(), n);
    }
  }
  return sd;
}

// Results of this many bytes and more are written around the caches
// (non-temporal stores): a result larger than about half of a last-level
// cache of a few MiB would be evicted before anyone reads it again, and a
// plain store first reads every line it writes, a third pass over memory.
constexpr std::size_t kStreamFrom = std::size_t(4) << 20;

// out[k] = in[k] − sub(k) for k < n, stored around the caches. Each value is
// the one subtraction a plain loop makes (SSE2's packed subtraction rounds
// and propagates NaN as the scalar one does); only the store differs. `Sub`
// gives the subtrahends two at a time and one at a time. A caller ends its
// streamed stores with a fence.
template <typename Sub>
void stream_difference(const double* __restrict in, const Sub& sub, double* __restrict out,
                       uword n) {
  uword k = 0;
#if defined(__SSE2__)
  // Packed stores need 16-byte alignment; a double is 8-byte aligned, so at
  // most one value goes before them.
  if (n != 0 && reinterpret_cast<std::uintptr_t>(out) % 16 != 0) {
    out[0] = in[0] - sub.one(0);
    k = 1;
  }
  for (; k + 4 <= n; k += 4) {
    _mm_stream_pd(out + k, _mm_sub_pd(_mm_loadu_pd(in + k), sub.two(k)));
    _mm_stream_pd(out + k + 2, _mm_sub_pd(_mm_loadu_pd(in + k + 2), sub.two(k + 2)));
  }
  for (; k + 2 <= n; k += 2) _mm_stream_pd(out + k, _mm_sub_pd(_mm_loadu_pd(in + k), sub.two(k)));
#endif
  for (; k < n; ++k) out[k] = in[k] - sub.one(k);
}

// The means of a row's columns (row-major storage).
struct EachMean {
  const double* mean;
  double one(uword k) const { return mean[k]; }
#if defined(__SSE2__)
  __m128d two(uword k) const { return _mm_loadu_pd(mean + k); }
#endif
};

// One column's mean (column-major storage).
struct SameMean {
  double mean;
  double one(uword) const { return mean; }
#if defined(__SSE2__)
  __m128d two(uword) const { return _mm_set1_pd(mean); }
#endif
};

// Streamed stores are weakly ordered: the fence makes them visible before
// the result is handed on.
inline void end_streaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// The statistics as the routines have always formed them.
double mean_of_vector(const double* x, uword n) {
  const arma::vec column(const_cast<double*>(x), n, /*copy_aux_mem=*/false, /*strict=*/true);
  return arma::mean(column);
}
double sd_of_vector(const double* x, uword n) {
  const arma::vec column(const_cast<double*>(x), n, /*copy_aux_mem=*/false, /*strict=*/true);
  return arma::stddev(column);
}
double column_mean_of_matrix(const double* x, uword n) {
  const arma::mat column(const_cast<double*>(x), n, 1, /*copy_aux_mem=*/false, /*strict=*/true);
  const arma::rowvec m = arma::mean(column, 0);
  return m[0];
}

}  // namespace

double quantile_type7(const arma::vec& sorted, double p) {
  const int k = static_cast<int>(sorted.n_elem);
  return detail::quantile_type7(k, p, SortedValues{sorted.memptr(), k});
}

namespace kernel {

void center_points(const MatIn& values, const MatOut& out) {
  if (values.n_rows == 0) {
    // No rows: Armadillo's own size error, from the expression itself.
    const arma::mat none(0, values.n_cols);
    const arma::mat raised = none.each_row() - arma::mean(none, 0);
    (void)raised;
    return;
  }
  const std::vector<double> mean = column_means(values, column_mean_of_matrix);
  if (values.n_elem() * sizeof(double) >= kStreamFrom) {
    if (values.rows_contiguous()) {
      for (uword i = 0; i < values.n_rows; ++i)
        stream_difference(values.row(i), EachMean{mean.data()}, out.row(i), values.n_cols);
    } else {
      for (uword j = 0; j < values.n_cols; ++j)
        stream_difference(values.col(j), SameMean{mean[j]}, out.col(j), values.n_rows);
    }
    end_streaming();
    return;
  }
  if (values.rows_contiguous()) {
    for (uword i = 0; i < values.n_rows; ++i) {
      const double* __restrict in = values.row(i);
      double* __restrict o = out.row(i);
      for (uword j = 0; j < values.n_cols; ++j) o[j] = in[j] - mean[j];
    }
    return;
  }
  for (uword j = 0; j < values.n_cols; ++j) {
    const double* __restrict in = values.col(j);
    double* __restrict o = out.col(j);
    const double m = mean[j];
    for (uword i = 0; i < values.n_rows; ++i) o[i] = in[i] - m;
  }
}

arma::mat mean_ci(const MatIn& points, double conf_level) {
  const int n = static_cast<int>(points.n_rows);
  const int n_dims = static_cast<int>(points.n_cols);
  arma::mat result(n_dims, 3);
  result.fill(kNaN);
  if (n == 0) return result;

  // One critical value serves every column.
  const double tcrit = t_quantile(1.0 - (1.0 - conf_level) * 0.5, n - 1);
  const double sqrt_n = std::sqrt(static_cast<double>(n));
  const bool rows = points.rows_contiguous();
  std::vector<double> mean, sd, copy;
  if (rows) {
    mean = column_means(points, mean_of_vector);
    if (n >= 2) sd = column_sds(points, mean, sd_of_vector);
  }

  for (int d = 0; d < n_dims; ++d) {
    double m = rows ? mean[d] : 0.0;
    double s = rows && n >= 2 ? sd[d] : 0.0;
    if (!rows || !std::isfinite(m) || !std::isfinite(s)) {
      // Armadillo's mean and stddev of the column, read in place from
      // column-major storage, from a copy otherwise.
      const double* x = points.col(d);
      if (rows) {
        copy.resize(points.n_rows);
        layout::gather_column(points, d, copy.data());
        x = copy.data();
      }
      const arma::vec column(const_cast<double*>(x), points.n_rows, /*copy_aux_mem=*/false,
                             /*strict=*/true);
      m = arma::mean(column);
      if (n >= 2) s = arma::stddev(column);
    }
    result(d, 0) = m;
    if (n == 1) {
      result(d, 1) = -kInf;
      result(d, 2) = kInf;
    } else {
      const double h = tcrit * (s / sqrt_n);
      result(d, 1) = m - h;
      result(d, 2) = m + h;
    }
  }
  return result;
}

arma::mat outlier_ci(const MatIn& points, double iqr_factor) {
  const int n = static_cast<int>(points.n_rows);
  const int n_dims = static_cast<int>(points.n_cols);
  arma::mat result(n_dims, 2, arma::fill::zeros);
  if (n == 0) {
    result.fill(kNaN);
    return result;
  }
  std::vector<double> column(points.n_rows);  // reused: the copy of each column
  for (int d = 0; d < n_dims; ++d) {
    layout::gather_column(points, d, column.data());
    if (std::any_of(column.begin(), column.end(), [](double x) { return std::isnan(x); })) {
      throw std::logic_error(detail::kSortNaN);  // as Armadillo's sort reports it
    }
    const double q3 = detail::quantile_type7(n, 0.75, SelectedValues{column});
    const double q1 = detail::quantile_type7(n, 0.25, SelectedValues{column});
    const double oi = (q3 - q1) * iqr_factor;
    result(d, 0) = -oi;
    result(d, 1) = oi;
  }
  return result;
}

}  // namespace kernel

arma::mat center_points(const arma::mat& values) {
  arma::mat out(values.n_rows, values.n_cols, arma::fill::none);
  kernel::center_points(layout::view(values), layout::view(out));
  return out;
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
  return kernel::mean_ci(layout::view(points), conf_level);
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
  return kernel::outlier_ci(layout::view(points), iqr_factor);
}

}  // namespace lumo
