#include "liblumo/adjacency/adjacency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace lumo {

arma::rowvec code_connections(const arma::vec& v) {
  const int k = checked_pair_count(static_cast<std::int64_t>(v.n_elem), false, "code_connections");
  const int n = static_cast<int>(v.n_elem);
  arma::rowvec out(k);
  const double* x = v.memptr();
  double* o = out.memptr();
  for (int c = 1; c < n; ++c) {
    const double xc = x[c];
    for (int r = 0; r < c; ++r) *o++ = x[r] * xc;
  }
  return out;
}

arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal) {
  const arma::uword len = v.n_elem;
  // n = round(√L), halves away from zero; L is at most 2^31 − 1 here.
  const int n = static_cast<int>(std::round(std::sqrt(static_cast<double>(len))));
  if (!diagonal && n <= 1) {
    // The strict upper triangle of a 0 × 0 or 1 × 1 matrix does not exist;
    // Armadillo's own index selection reports it.
    const arma::uvec none = arma::trimatu_ind(arma::size(n, n), 1);
    (void)none;
  }
  const arma::uword nn = static_cast<arma::uword>(n);
  const double* a = v.memptr();
  // A(r, c) = v[r + c·n] where that position exists, else 0.
  auto at = [&](arma::uword r, arma::uword c) {
    const arma::uword p = r + c * nn;
    return p < len ? a[p] : 0.0;
  };
  // Every entry is written below.
  arma::rowvec out(static_cast<arma::uword>(n_connections(n, diagonal)), arma::fill::none);
  double* o = out.memptr();
  if (len < nn * nn) {  // missing positions: element by element
    for (arma::uword c = 0; c < nn; ++c) {
      for (arma::uword r = 0; r < c; ++r) *o++ = at(r, c) + at(c, r);
      if (diagonal) *o++ = at(c, c);
    }
    return out;
  }
  // A(c, r) runs along a row of A, a stride of n apart. Columns are taken in
  // blocks of kBlock, row by row, so each step reads A(c0 … c0 + kBlock − 1, r)
  // from one or two cache lines, and A(r, c) down kBlock columns; every entry
  // is still A(r, c) + A(c, r).
  constexpr arma::uword kBlock = 16;
  auto first = [&](arma::uword c) { return diagonal ? c * (c + 1) / 2 : c * (c - 1) / 2; };
  for (arma::uword c0 = 0; c0 < nn; c0 += kBlock) {
    const arma::uword c1 = std::min(nn, c0 + kBlock);
    for (arma::uword r = 0; r + 1 < c1; ++r) {
      const double* row = a + r * nn;  // A(·, r)
      for (arma::uword c = std::max(c0, r + 1); c < c1; ++c) {
        o[first(c) + r] = a[r + c * nn] + row[c];
      }
    }
    if (diagonal) {
      for (arma::uword c = c0; c < c1; ++c) o[first(c) + c] = a[c + c * nn];
    }
  }
  return out;
}

arma::rowvec network_to_vector(const arma::mat& x, bool full, bool diagonal) {
  if (full) return arma::rowvec(x.memptr(), x.n_elem);  // column-major storage is flat order
  const arma::uword n_rows = x.n_rows;
  const arma::uword n_cols = x.n_cols;
  if (diagonal) {
    arma::uword k = 0;
    for (arma::uword c = 0; c < n_cols; ++c) k += std::min(c + 1, n_rows);
    arma::rowvec out(k);
    double* o = out.memptr();
    for (arma::uword c = 0; c < n_cols; ++c) {
      // Not colptr(): with no rows the matrix has no memory to bind a reference to.
      const double* col = x.memptr() + c * n_rows;
      const arma::uword rows = std::min(c + 1, n_rows);
      for (arma::uword r = 0; r < rows; ++r) *o++ = col[r];
    }
    return out;
  }
  if (n_rows != n_cols || n_rows <= 1) {
    // Non-square, or no strict upper triangle: let Armadillo's trimatu() raise.
    const arma::mat probe = arma::trimatu(x, 1);
    (void)probe;
  }
  arma::rowvec out(n_rows * (n_rows - 1) / 2);
  double* o = out.memptr();
  for (arma::uword c = 1; c < n_cols; ++c) {
    const double* col = x.colptr(c);
    for (arma::uword r = 0; r < c; ++r) *o++ = col[r];
  }
  return out;
}

}  // namespace lumo
