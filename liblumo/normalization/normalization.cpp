#include "liblumo/normalization/normalization.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lumo {

namespace {

// Row lengths of m, computed column by column so the column-major matrix is
// read contiguously. Each row's sum of squares is still accumulated in column
// order, so the result is that of the direct per-row sum.
arma::vec row_lengths(const arma::mat& m) {
  const arma::uword n_rows = m.n_rows;
  arma::vec len(n_rows, arma::fill::zeros);
  double* acc = len.memptr();
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double* col = m.colptr(j);
    for (arma::uword i = 0; i < n_rows; ++i) acc[i] += col[i] * col[i];
  }
  for (arma::uword i = 0; i < n_rows; ++i) {
    const double direct = std::sqrt(acc[i]);
    if (direct != 0.0 && std::isfinite(direct)) {
      acc[i] = direct;
      continue;
    }
    // Overflow-safe form: scale by the largest magnitude first.
    double a = 0.0;
    for (arma::uword j = 0; j < m.n_cols; ++j) {
      const double x = std::abs(m(i, j));
      if (x > a) a = x;  // NaN compares false and is passed over
    }
    if (a == 0.0) {
      acc[i] = 0.0;
      continue;
    }
    double s = 0.0;
    for (arma::uword j = 0; j < m.n_cols; ++j) {
      const double x = m(i, j) / a;
      s += x * x;
    }
    acc[i] = a * std::sqrt(s);
  }
  return len;
}

bool usable(double d) { return std::isfinite(d) && d > 0.0; }

}  // namespace

arma::mat normalize_networks(const arma::mat& m) {
  arma::mat out(m.n_rows, m.n_cols, arma::fill::none);
  if (m.n_cols == 0 || m.n_rows == 0) return out;
  // Per row: the divisor, and a mask that keeps the quotient (all bits set)
  // or turns it into +0 (no bits set) when the length is not usable. The inner
  // loop is then branch-free and vectorises; each kept element is still
  // m(i, j) / d_i.
  const arma::vec len = row_lengths(m);
  std::vector<double> divisor(m.n_rows);
  std::vector<std::uint64_t> keep(m.n_rows);
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    const bool ok = usable(len[i]);
    divisor[i] = ok ? len[i] : 1.0;
    keep[i] = ok ? ~std::uint64_t(0) : 0;
  }
  for (arma::uword j = 0; j < m.n_cols; ++j) {
    const double* in = m.colptr(j);
    double* o = out.colptr(j);
    for (arma::uword i = 0; i < m.n_rows; ++i) {
      const double q = in[i] / divisor[i];
      std::uint64_t bits;
      std::memcpy(&bits, &q, sizeof bits);
      bits &= keep[i];
      std::memcpy(&o[i], &bits, sizeof bits);
    }
  }
  return out;
}

arma::mat scale_networks(const arma::mat& m) {
  arma::mat out = m;
  if (m.n_cols == 0 || m.n_rows == 0) return out;
  const arma::vec len = row_lengths(m);
  double d = 0.0;
  for (arma::uword i = 0; i < len.n_elem; ++i) {
    if (std::isfinite(len[i]) && len[i] > d) d = len[i];
  }
  if (d > 0.0) {
    double* o = out.memptr();
    for (arma::uword k = 0; k < out.n_elem; ++k) o[k] /= d;
  }
  return out;
}

}  // namespace lumo
