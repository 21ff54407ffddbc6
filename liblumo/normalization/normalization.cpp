#include "liblumo/normalization/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "liblumo/normalization/kernels.hpp"

namespace lumo {

namespace {

using arma::uword;
using layout::MatIn;
using layout::MatOut;

// Rows of a row-major matrix handled side by side: each row's sum of squares
// is one serial chain of additions, and interleaving a few hides the latency
// of each without changing any of them.
constexpr uword kRowsPerPass = 4;

// The length of row i from its direct sum of squares (added in column order):
// √sumsq, or, when that is zero or not finite, the overflow-safe form
// a·√(Σ (x/a)²) with a the largest |x| (NaN passed over).
double finish_length(const MatIn& m, uword i, double sumsq) {
  const double direct = std::sqrt(sumsq);
  if (direct != 0.0 && std::isfinite(direct)) return direct;
  double a = 0.0;
  for (uword j = 0; j < m.n_cols; ++j) {
    const double x = std::abs(m(i, j));
    if (x > a) a = x;  // NaN compares false and is passed over
  }
  if (a == 0.0) return 0.0;
  double s = 0.0;
  for (uword j = 0; j < m.n_cols; ++j) {
    const double x = m(i, j) / a;
    s += x * x;
  }
  return a * std::sqrt(s);
}

// Lengths of rows first … first + Rows − 1 of a row-major matrix.
template <uword Rows>
void row_major_lengths(const MatIn& m, uword first, double* len) {
  double acc[Rows] = {};
  const double* row[Rows];
  for (uword r = 0; r < Rows; ++r) row[r] = m.row(first + r);
  for (uword j = 0; j < m.n_cols; ++j) {
    for (uword r = 0; r < Rows; ++r) acc[r] += row[r][j] * row[r][j];
  }
  for (uword r = 0; r < Rows; ++r) len[r] = finish_length(m, first + r, acc[r]);
}

// Lengths of `count` rows from `first` into len: along the rows of a
// row-major matrix, down the columns of a column-major one. Either way each
// row's sum of squares is accumulated in column order.
void row_lengths(const MatIn& m, uword first, uword count, double* len) {
  if (m.rows_contiguous()) {
    uword r = 0;
    for (; r + kRowsPerPass <= count; r += kRowsPerPass) {
      row_major_lengths<kRowsPerPass>(m, first + r, len + r);
    }
    for (; r < count; ++r) row_major_lengths<1>(m, first + r, len + r);
    return;
  }
  std::fill_n(len, count, 0.0);
  for (uword j = 0; j < m.n_cols; ++j) {
    const double* col = m.col(j) + first;
    for (uword i = 0; i < count; ++i) len[i] += col[i] * col[i];
  }
  for (uword i = 0; i < count; ++i) len[i] = finish_length(m, first + i, len[i]);
}

bool usable(double d) { return std::isfinite(d) && d > 0.0; }

// Quotient q with all bits kept (keep all ones) or turned into +0 (keep 0).
inline double masked(double q, std::uint64_t keep) {
  std::uint64_t bits;
  std::memcpy(&bits, &q, sizeof bits);
  bits &= keep;
  std::memcpy(&q, &bits, sizeof bits);
  return q;
}

}  // namespace

namespace kernel {

void normalize_networks(const MatIn& m, const MatOut& out) {
  if (m.empty()) return;
  if (m.rows_contiguous()) {
    // A few rows at a time: their lengths, then their quotients while the
    // rows are still in cache.
    double len[kRowsPerPass];
    for (uword first = 0; first < m.n_rows; first += kRowsPerPass) {
      const uword count = std::min(kRowsPerPass, m.n_rows - first);
      row_lengths(m, first, count, len);
      for (uword r = 0; r < count; ++r) {
        const double* in = m.row(first + r);
        double* o = out.row(first + r);
        const double d = len[r];
        if (usable(d)) {
          for (uword j = 0; j < m.n_cols; ++j) o[j] = in[j] / d;
        } else {
          std::fill_n(o, m.n_cols, 0.0);
        }
      }
    }
    return;
  }
  // Column-major. Per row: the divisor, and a mask that keeps the quotient
  // (all bits set) or turns it into +0 (no bits set) when the length is not
  // usable. The inner loop is then branch-free and vectorises; each kept
  // element is still m(i, j) / d_i.
  std::vector<double> divisor(m.n_rows);
  row_lengths(m, 0, m.n_rows, divisor.data());
  std::vector<std::uint64_t> keep(m.n_rows);
  for (uword i = 0; i < m.n_rows; ++i) {
    const bool ok = usable(divisor[i]);
    if (!ok) divisor[i] = 1.0;
    keep[i] = ok ? ~std::uint64_t(0) : 0;
  }
  for (uword j = 0; j < m.n_cols; ++j) {
    const double* in = m.col(j);
    double* o = out.col(j);
    for (uword i = 0; i < m.n_rows; ++i) o[i] = masked(in[i] / divisor[i], keep[i]);
  }
}

void scale_networks(const MatIn& m, const MatOut& out) {
  if (m.empty()) return;
  std::vector<double> len(m.n_rows);
  row_lengths(m, 0, m.n_rows, len.data());
  double d = 0.0;
  for (const double l : len) {
    if (std::isfinite(l) && l > d) d = l;
  }
  // Argument and result share their order, so the elements pair up in storage.
  const double* in = m.data;
  double* o = out.data;
  const uword n = m.n_elem();
  if (d > 0.0) {
    for (uword k = 0; k < n; ++k) o[k] = in[k] / d;
  } else {
    std::memcpy(o, in, n * sizeof(double));
  }
}

}  // namespace kernel

arma::mat normalize_networks(const arma::mat& m) {
  arma::mat out(m.n_rows, m.n_cols, arma::fill::none);
  kernel::normalize_networks(layout::view(m), layout::view(out));
  return out;
}

arma::mat scale_networks(const arma::mat& m) {
  arma::mat out(m.n_rows, m.n_cols, arma::fill::none);
  kernel::scale_networks(layout::view(m), layout::view(out));
  return out;
}

}  // namespace lumo
