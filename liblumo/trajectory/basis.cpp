// Polynomial bases for the trajectory fit: the raw power basis and the
// orthogonal basis of R's poly(), with the basis-to-power matrix that turns
// coefficients of either into plain power coefficients.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/detail/numeric.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

namespace {

// Residual column norms at or below this absolute level count as rank loss.
// Absolute, not relative: closely spaced time points whose centred powers are
// this small are rejected even when they are distinct.
constexpr double kRankTolerance = 1e-12;

const char* const kDegreeTooHigh =
    "orthogonal polynomial degree must be less than number of unique time points.";

using detail::dot_ascending;

// out[b] = Σ_l q[l]·cols[b·n + l] for the C columns that start at cols, each
// summed in ascending l; the C sums share one pass, held in registers.
template <int C>
void dots_block(const double* q, const double* cols, arma::uword n, double* out) {
  double acc[C] = {};
  for (arma::uword l = 0; l < n; ++l) {
    const double ql = q[l];
    for (int b = 0; b < C; ++b) acc[b] = acc[b] + ql * cols[b * n + l];
  }
  for (int b = 0; b < C; ++b) out[b] = acc[b];
}

// True when t holds more than m distinct values (exact equality). Stops as
// soon as m + 1 are found, so typical trajectories cost a few comparisons;
// with a NaN in t, Armadillo's unique() reports it in its own words.
bool has_more_distinct_values(const arma::vec& t, arma::uword m) {
  if (t.has_nan()) {
    const arma::vec distinct = arma::unique(t);  // throws "unique(): detected NaN"
  }
  if (m >= t.n_elem) return false;
  std::vector<double> seen;
  seen.reserve(m + 1);
  for (arma::uword i = 0; i < t.n_elem; ++i) {
    const double ti = t[i];
    if (std::find(seen.begin(), seen.end(), ti) != seen.end()) continue;
    seen.push_back(ti);
    if (seen.size() > m) return true;
  }
  return false;
}

}  // namespace

bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& R) {
  const arma::uword n = A.n_rows, p = A.n_cols;
  Q = A;
  R.zeros(p, p);
  // Modified Gram–Schmidt, in its right-looking arrangement: once column i is
  // final it is removed from every later column. Column j then sees the same
  // subtractions in the same order as in the textbook (left-looking) loop —
  // R(i, j) taken from the current, already reduced column — so the values
  // agree bit for bit; the dot products of one step are independent and are
  // summed in one pass over the rows.
  for (arma::uword i = 0; i < p; ++i) {
    double* v = Q.colptr(i);
    const double r = std::sqrt(dot_ascending(v, v, n));
    if (!(r > kRankTolerance)) return false;
    R(i, i) = r;
    for (arma::uword l = 0; l < n; ++l) v[l] = v[l] / r;

    // R(i, j) = Q(:, i)·v_j for every later column j, then v_j −= R(i, j)·Q(:, i).
    for (arma::uword j = i + 1; j < p;) {
      const arma::uword block = std::min<arma::uword>(p - j, 4);
      double* d = R.colptr(j) + i;  // R(i, j), R(i, j + 1), … are p apart
      double sums[4];
      switch (block) {
        case 4: dots_block<4>(v, Q.colptr(j), n, sums); break;
        case 3: dots_block<3>(v, Q.colptr(j), n, sums); break;
        case 2: dots_block<2>(v, Q.colptr(j), n, sums); break;
        default: dots_block<1>(v, Q.colptr(j), n, sums); break;
      }
      for (arma::uword b = 0; b < block; ++b, ++j) {
        const double r_ij = sums[b];
        d[b * p] = r_ij;
        double* w = Q.colptr(j);
        for (arma::uword l = 0; l < n; ++l) w[l] = w[l] - r_ij * v[l];
      }
    }
  }
  return true;
}

arma::mat poly_raw_basis(const arma::vec& t, int d) {
  if (d < 0) throw std::invalid_argument("poly_raw_basis: degree must be >= 0");
  const arma::uword n = t.n_elem, m = static_cast<arma::uword>(d) + 1;
  arma::mat V(n, m);
  // Column j = column j − 1 times t: the running product 1, t, t·t, … of each
  // row. Columns are reached through memptr(): with no time points V has no
  // memory, and col() or colptr() would bind a reference through a null pointer.
  double* v = V.memptr();
  std::fill(v, v + n, 1.0);
  for (arma::uword j = 1; j < m; ++j) {
    const double* prev = v + (j - 1) * n;
    double* cur = v + j * n;
    for (arma::uword i = 0; i < n; ++i) cur[i] = prev[i] * t[i];
  }
  return V;
}

arma::mat poly_orthogonal_predict(const arma::vec& t, int d, const arma::vec& alpha,
                                  const arma::vec& norm2) {
  const arma::uword n = t.n_elem;
  const arma::uword m = d < 0 ? 0 : static_cast<arma::uword>(d);
  arma::mat P(n, m + 1);
  // Column k starts at column(k): through memptr(), since with no time points
  // P has no memory and col() or colptr() would bind a reference through null.
  auto column = [&P, n](arma::uword k) { return P.memptr() + k * n; };
  std::fill(column(0), column(0) + n, 1.0);
  // Three-term recurrence of the monic orthogonal polynomials:
  // P_1 = t − α_0, P_k = (t − α_{k−1})·P_{k−1} − (norm2_k / norm2_{k−1})·P_{k−2}.
  if (m >= 1) {
    const double a0 = alpha(0);
    double* p1 = column(1);
    for (arma::uword i = 0; i < n; ++i) p1[i] = t[i] - a0;
  }
  for (arma::uword k = 2; k <= m; ++k) {
    const double a = alpha(k - 1);
    const double ratio = norm2(k) / norm2(k - 1);
    const double* p1 = column(k - 1);
    const double* p2 = column(k - 2);
    double* pk = column(k);
    for (arma::uword i = 0; i < n; ++i) pk[i] = (t[i] - a) * p1[i] - p2[i] * ratio;
  }
  // Unit length over the fitted points. Column 0 would be divided by
  // sqrt(norm2[1]) too, but it is dropped.
  for (arma::uword k = 1; k <= m; ++k) {
    const double scale = std::sqrt(norm2(k + 1));
    double* pk = column(k);
    for (arma::uword i = 0; i < n; ++i) pk[i] = pk[i] / scale;
  }
  return P.cols(1, m);
}

arma::mat poly_orthogonal_basis(const arma::vec& t, int d, arma::vec& alpha, arma::vec& norm2) {
  const arma::uword n = t.n_elem;
  if (d <= 0) return arma::mat(n, 0);
  const arma::uword m = static_cast<arma::uword>(d);

  if (!has_more_distinct_values(t, m)) throw std::invalid_argument(kDegreeTooHigh);

  const double mean = arma::mean(t);
  const arma::vec xc = t - mean;
  arma::mat V(n, m + 1);
  V.col(0).ones();
  for (arma::uword j = 1; j <= m; ++j) {
    const double* prev = V.colptr(j - 1);
    double* cur = V.colptr(j);
    for (arma::uword i = 0; i < n; ++i) cur[i] = prev[i] * xc[i];
  }

  arma::mat Q, R;
  if (!gram_schmidt_qr(V, Q, R)) throw std::invalid_argument(kDegreeTooHigh);

  // z = Q(i, j)·R(j, j) samples xc^j with its projection on the lower powers
  // removed, i.e. the monic orthogonal polynomial P_j at t_i; its squared norms
  // s_j = Σ z² and weighted centres Σ z²·xc / s_j give the recurrence
  // coefficients.
  arma::vec s(m + 1), w(m + 1);
  for (arma::uword j = 0; j <= m; ++j) {
    const double* q = Q.colptr(j);
    const double rjj = R(j, j);
    double sj = 0.0, wj = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      const double z = q[i] * rjj;
      const double z2 = z * z;
      sj = sj + z2;
      wj = wj + z2 * xc[i];
    }
    s[j] = sj;
    w[j] = wj;
  }
  alpha.set_size(m);
  norm2.set_size(m + 2);
  norm2[0] = 1.0;
  for (arma::uword j = 0; j <= m; ++j) {
    norm2[j + 1] = s[j];
    if (j < m) alpha[j] = w[j] / s[j] + mean;
  }
  // The columns come from the recurrence on t itself, so that fitting and
  // later prediction at new times share one formula.
  return poly_orthogonal_predict(t, d, alpha, norm2);
}

arma::mat poly_orthogonal_to_raw(int d, const arma::vec& alpha, const arma::vec& norm2) {
  if (d < 0) throw std::invalid_argument("poly_orthogonal_to_raw: degree must be >= 0");
  const arma::uword m = static_cast<arma::uword>(d);
  arma::mat T(m + 1, m + 1, arma::fill::zeros);
  T(0, 0) = 1.0;  // the design's constant column is a plain 1, not scaled
  if (m == 0) return T;

  // The recurrence of poly_orthogonal_predict applied to ascending power
  // coefficient vectors: cur holds P_{k−1}, prev P_{k−2}.
  arma::vec prev(m + 1, arma::fill::zeros), cur(m + 1, arma::fill::zeros),
      next(m + 1, arma::fill::zeros);
  prev[0] = 1.0;
  cur[0] = -alpha(0);
  cur[1] = 1.0;
  {
    const double scale = std::sqrt(norm2(2));
    T(0, 1) = cur[0] / scale;
    T(1, 1) = cur[1] / scale;
  }
  for (arma::uword k = 2; k <= m; ++k) {
    const double a = alpha(k - 1);
    const double ratio = norm2(k) / norm2(k - 1);
    // next = (t − a)·cur, accumulated term by term, then − ratio·prev.
    for (arma::uword j = 0; j <= k; ++j) next[j] = 0.0;
    for (arma::uword j = 0; j < k; ++j) {
      next[j] += -a * cur[j];
      next[j + 1] += cur[j];
    }
    for (arma::uword j = 0; j <= k; ++j) next[j] = next[j] - prev[j] * ratio;
    const double scale = std::sqrt(norm2(k + 1));
    for (arma::uword j = 0; j <= k; ++j) T(j, k) = next[j] / scale;
    prev.swap(cur);
    cur.swap(next);
  }
  return T;
}

arma::mat poly_design_matrix(const arma::vec& t, int d, const std::string& basis,
                             arma::vec& alpha, arma::vec& norm2, arma::mat& T) {
  const bool orthogonal = basis == "orthogonal";
  if (!orthogonal && basis != "raw") {
    throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
  }
  if (d < 0) throw std::invalid_argument("poly_design_matrix: degree must be >= 0");
  if (!orthogonal) {
    alpha.reset();
    norm2.reset();
    T.eye(d + 1, d + 1);
    return poly_raw_basis(t, d);
  }
  const arma::mat B = poly_orthogonal_basis(t, d, alpha, norm2);
  arma::mat X(t.n_elem, static_cast<arma::uword>(d) + 1);
  X.col(0).ones();
  if (d > 0) X.cols(1, X.n_cols - 1) = B;
  T = poly_orthogonal_to_raw(d, alpha, norm2);
  return X;
}

}  // namespace lumo
