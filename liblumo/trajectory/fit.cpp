// Least-squares fit of a 2-D trajectory by polynomials in t, with the degree
// chosen by leave-one-out cross-validation (hat-matrix identity) or by AIC.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "liblumo/detail/clones.hpp"
#include "liblumo/detail/numeric.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

namespace {

// Hat values are capped here so that 1 − h stays at least 1e-4: interpolating
// fits (h = 1) still get finite leave-one-out residuals.
constexpr double kMaxLeverage = 0.9999;

// Floor of the residual variance in the AIC, so exact fits give a finite log.
constexpr double kMinVariance = 1e-12;

using detail::dot_ascending;

// Normal equations A = XᵀX, gx = Xᵀx, gy = Xᵀy: every entry a sum over the
// rows in ascending order. For the usual 2 to 4 columns all sums run in one
// pass with the accumulators in registers, so the independent sums overlap
// instead of waiting on each other; the values are those of separate sums.
template <arma::uword P>
void normal_sums_fixed(const arma::mat& X, const double* x, const double* y, arma::mat& A,
                       arma::vec& gx, arma::vec& gy) {
  const arma::uword n = X.n_rows;
  const double* col[P];
  for (arma::uword a = 0; a < P; ++a) col[a] = X.colptr(a);
  double s[P][P] = {}, sx[P] = {}, sy[P] = {};
  for (arma::uword i = 0; i < n; ++i) {
    double r[P];
    for (arma::uword a = 0; a < P; ++a) r[a] = col[a][i];
    for (arma::uword a = 0; a < P; ++a) {
      for (arma::uword b = 0; b <= a; ++b) s[a][b] = s[a][b] + r[a] * r[b];
      sx[a] = sx[a] + r[a] * x[i];
      sy[a] = sy[a] + r[a] * y[i];
    }
  }
  for (arma::uword a = 0; a < P; ++a) {
    for (arma::uword b = 0; b <= a; ++b) A(a, b) = A(b, a) = s[a][b];
    gx[a] = sx[a];
    gy[a] = sy[a];
  }
}

void normal_equations(const arma::mat& X, const double* x, const double* y, arma::mat& A,
                      arma::vec& gx, arma::vec& gy) {
  switch (X.n_cols) {
    case 2: return normal_sums_fixed<2>(X, x, y, A, gx, gy);
    case 3: return normal_sums_fixed<3>(X, x, y, A, gx, gy);
    case 4: return normal_sums_fixed<4>(X, x, y, A, gx, gy);
    default: break;
  }
  const arma::uword n = X.n_rows, p = X.n_cols;
  for (arma::uword a = 0; a < p; ++a) {
    for (arma::uword b = 0; b <= a; ++b) {
      A(a, b) = A(b, a) = dot_ascending(X.colptr(a), X.colptr(b), n);
    }
    gx[a] = dot_ascending(X.colptr(a), x, n);
    gy[a] = dot_ascending(X.colptr(a), y, n);
  }
}

// out = X·beta, accumulated column by column (term a added in ascending a).
void times_vec(const arma::mat& X, const arma::vec& beta, arma::vec& out) {
  const arma::uword n = X.n_rows;
  out.zeros(n);
  double* o = out.memptr();
  for (arma::uword a = 0; a < X.n_cols; ++a) {
    const double* x = X.colptr(a);
    const double b = beta[a];
    for (arma::uword i = 0; i < n; ++i) o[i] = o[i] + x[i] * b;
  }
}

// Small square matrix times vector, each entry summed in ascending column order.
arma::vec small_times_vec(const arma::mat& M, const arma::vec& v) {
  const arma::uword p = M.n_rows;
  arma::vec out(p);
  for (arma::uword r = 0; r < p; ++r) {
    double sum = 0.0;
    for (arma::uword a = 0; a < M.n_cols; ++a) sum = sum + M(r, a) * v[a];
    out[r] = sum;
  }
  return out;
}

}  // namespace

// Its loops over the points (the hat values, the fitted values) run four
// points per AVX2 instruction where the processor has it.
LUMO_AVX2_CLONES
PolyFitResult fit_poly_loocv2d(const arma::mat& points, const arma::vec& t_arg, int max_degree,
                               int fixed_degree, const std::string& criterion,
                               const std::string& basis) {
  if (points.n_rows < 2 || points.n_cols < 2 ||
      points.n_rows > static_cast<arma::uword>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
  }
  const int n = static_cast<int>(points.n_rows);
  const arma::uword un = points.n_rows;

  // A time vector of any other length (None included) means evenly spaced on
  // [0, 1], with the last point exactly 1.
  arma::vec t;
  if (t_arg.n_elem == un) {
    t = t_arg;
  } else {
    t.set_size(un);
    const double step = 1.0 / static_cast<double>(n - 1);
    for (arma::uword k = 0; k + 1 < un; ++k) t[k] = static_cast<double>(k) * step;
    t[un - 1] = 1.0;
  }

  const double* x = points.colptr(0);
  const double* y = points.colptr(1);

  // A fixed degree is capped at n − 1 (interpolation); the search keeps one
  // residual degree of freedom when it can and always tries degree 1.
  int first, last;
  if (fixed_degree >= 1) {
    first = last = std::min(fixed_degree, n - 1);
  } else {
    first = 1;
    last = std::min(std::max(max_degree, 1), std::max(1, n - 2));
  }
  const bool by_aic = criterion == "aic";

  PolyFitResult result;
  double best = std::numeric_limits<double>::infinity();

  // The designs of the degrees tried are nested: each column of a basis is
  // formed from the columns before it only, so the degree-k design is the
  // first k + 1 columns of the degree-`last` one, and its coefficients (α,
  // the squared norms, the basis-to-power matrix T) are the leading entries
  // of that one's, to the bit; so are the normal sums, each a sum of its own
  // over the rows in ascending order. One basis and one pass of normal sums
  // serve every degree (the errors are those of the largest degree, which
  // the search always reached).
  arma::vec alpha_all, norm2_all;
  arma::mat T_all;
  const arma::mat X_all = poly_design_matrix(t, last, basis, alpha_all, norm2_all, T_all);
  arma::mat A_all(X_all.n_cols, X_all.n_cols);
  arma::vec gx_all(X_all.n_cols), gy_all(X_all.n_cols);
  normal_equations(X_all, x, y, A_all, gx_all, gy_all);

  arma::vec alpha, norm2, fx, fy, h(un);
  arma::mat T, M, W;
  for (int k = first; k <= last; ++k) {
    const arma::uword p = static_cast<arma::uword>(k) + 1;
    const arma::mat X(const_cast<double*>(X_all.memptr()), un, p, /*copy_aux_mem=*/false,
                      /*strict=*/true);
    T = T_all.submat(0, 0, p - 1, p - 1);
    alpha = alpha_all.is_empty() ? arma::vec() : arma::vec(alpha_all.head(p - 1));
    norm2 = norm2_all.is_empty() ? arma::vec() : arma::vec(norm2_all.head(p + 1));

    const arma::mat A = A_all.submat(0, 0, p - 1, p - 1);
    const arma::vec gx = gx_all.head(p), gy = gy_all.head(p);
    if (!arma::inv(M, A)) M = arma::pinv(A);

    const arma::vec beta_x = small_times_vec(M, gx);
    const arma::vec beta_y = small_times_vec(M, gy);
    times_vec(X, beta_x, fx);
    times_vec(X, beta_y, fy);

    // Hat values h_i = X(i,:)·M·X(i,:)ᵀ, left to right: W = X·M column by
    // column, then h_i = Σ_b W(i,b)·X(i,b). The n × n hat matrix is never formed.
    W.zeros(un, p);
    for (arma::uword b = 0; b < p; ++b) {
      double* w = W.colptr(b);
      for (arma::uword a = 0; a < p; ++a) {
        const double* xa = X.colptr(a);
        const double mab = M(a, b);
        for (arma::uword i = 0; i < un; ++i) w[i] = w[i] + xa[i] * mab;
      }
    }
    h.zeros();
    double* hp = h.memptr();
    for (arma::uword b = 0; b < p; ++b) {
      const double* w = W.colptr(b);
      const double* xb = X.colptr(b);
      for (arma::uword i = 0; i < un; ++i) hp[i] = hp[i] + w[i] * xb[i];
    }

    // Leave-one-out residual r_i / (1 − h_i), summed over points and both
    // coordinates; residual sums of squares for the AIC.
    double cv = 0.0, ssx = 0.0, ssy = 0.0;
    for (arma::uword i = 0; i < un; ++i) {
      const double hi = hp[i] > 0.0 ? std::min(hp[i], kMaxLeverage) : 0.0;
      const double rx = x[i] - fx[i];
      const double ry = y[i] - fy[i];
      const double ex = rx / (1.0 - hi);
      const double ey = ry / (1.0 - hi);
      cv = (ex * ex + ey * ey) + cv;
      ssx = ssx + rx * rx;
      ssy = ssy + ry * ry;
    }
    double variance = (ssy + ssx) / (2.0 * static_cast<double>(n));
    if (!(variance > kMinVariance)) variance = kMinVariance;
    // Log-likelihood over n points, 2(k + 1) parameters.
    const double aic = static_cast<double>(n) * std::log(variance) + 4.0 * (k + 1);

    const double score = by_aic ? aic : cv;
    if (best > score || k == first) {
      result.degree = k;
      result.coeffs_x = small_times_vec(T, beta_x);
      result.coeffs_y = small_times_vec(T, beta_y);
      result.basis = basis;
      result.basis_alpha = alpha;
      result.basis_norm2 = norm2;
      result.cv_error = cv;
      result.aic = aic;
      result.t = t;
      result.fitted_points.set_size(un, 2);
      result.fitted_points.col(0) = fx;
      result.fitted_points.col(1) = fy;
      best = score;
    }
  }
  return result;
}

}  // namespace lumo
