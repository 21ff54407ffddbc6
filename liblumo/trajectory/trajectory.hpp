// liblumo — trajectories of unit points: polynomial curves, their evaluation
// and derivatives, distances between curves and between point sequences.
//
// A polynomial coefficient vector c[0..m−1] holds ascending power
// coefficients: p(t) = c[0] + c[1]·t + … + c[m−1]·t^(m−1). Any length is
// accepted, 0 included (the zero polynomial).
#pragma once

#include <armadillo>
#include <string>

namespace lumo {

// ------------------------------------------------------------------ evaluation

// p(t) by a running-power sum from the constant term upward (not Horner):
// term = c[i]·power; power = power·t; sum = sum + term. Empty c gives 0.
double eval_poly(const arma::vec& c, double t);

// p′(t): terms (i·c[i])·power for i ≥ 1 with a running power from 1.
double eval_poly_deriv1(const arma::vec& c, double t);

// p″(t): terms (i·(i − 1)·c[i])·power for i ≥ 2 with a running power from 1.
double eval_poly_deriv2(const arma::vec& c, double t);

// ------------------------------------------------------------------ curves

// Polynomial bases of degree d over n time points t (any order, repeats
// allowed). The orthogonal basis is built as R's poly() builds it: centre t,
// QR of the centred power matrix, then the three-term recurrence fixed by
// `alpha` (d recurrence centres) and `norm2` (d + 2 squared norms: 1, then
// Σ P_k(t_i)² for the monic orthogonal P_0..P_d, so norm2[1] = n).

// Design matrix [1 | basis columns], n × (d + 1), for basis "orthogonal" or
// "raw" (case-sensitive). Also sets `alpha`, `norm2` (empty for "raw") and the
// (d + 1) × (d + 1) upper-triangular basis-to-power matrix T (identity for
// "raw"): least-squares coefficients β on X are the power coefficients T·β.
// Throws std::invalid_argument "basis must be 'orthogonal' or 'raw'." for any
// other name, "poly_design_matrix: degree must be >= 0" for d < 0, and
// whatever poly_orthogonal_basis throws.
arma::mat poly_design_matrix(const arma::vec& t, int d, const std::string& basis,
                             arma::vec& alpha, arma::vec& norm2, arma::mat& T);

// The n × d orthonormal basis columns (no constant column), identical to R's
// poly(t, d) up to rounding, with its `alpha` (length d) and `norm2` (length
// d + 2). The columns come from poly_orthogonal_predict on t itself.
// d ≤ 0 gives an n × 0 matrix and leaves `alpha` and `norm2` untouched.
// Throws std::invalid_argument "orthogonal polynomial degree must be less than
// number of unique time points." when d ≥ the number of distinct values of t
// or the QR rank test fails; Armadillo's std::logic_error "unique(): detected
// NaN" for a NaN in t.
arma::mat poly_orthogonal_basis(const arma::vec& t, int d, arma::vec& alpha, arma::vec& norm2);

// The orthonormal basis of degree d ≥ 1 evaluated at any time points t from
// its `alpha` and `norm2`: n × d. d ≤ 0 raises Armadillo's std::logic_error
// "Mat::cols(): indices out of bounds or incorrectly used"; `alpha` or `norm2`
// too short for d raise Armadillo's index error.
arma::mat poly_orthogonal_predict(const arma::vec& t, int d, const arma::vec& alpha,
                                  const arma::vec& norm2);

// Modified Gram–Schmidt QR of A (n × p): Q is n × p, R p × p upper triangular.
// Returns false as soon as a residual column has norm not greater than 1e-12
// (NaN included): an absolute rank test; Q and R are then incomplete.
bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& R);

// Raw power matrix, n × (d + 1): column j holds t^j (no centring).
// Throws std::invalid_argument "poly_raw_basis: degree must be >= 0" for d < 0.
arma::mat poly_raw_basis(const arma::vec& t, int d);

// Basis-to-power matrix T of the orthogonal basis, (d + 1) × (d + 1), upper
// triangular: column 0 is the constant 1, column j ≥ 1 the ascending power
// coefficients of basis column j. Throws std::invalid_argument
// "poly_orthogonal_to_raw: degree must be >= 0" for d < 0.
arma::mat poly_orthogonal_to_raw(int d, const arma::vec& alpha, const arma::vec& norm2);

// A fitted 2-D trajectory curve.
struct PolyFitResult {
  int degree = 1;                     // degree fitted
  arma::vec coeffs_x;                 // power coefficients of x(t), length degree + 1
  arma::vec coeffs_y;                 // power coefficients of y(t), length degree + 1
  std::string basis = "orthogonal";   // basis the least squares ran in
  arma::vec basis_alpha;              // `alpha` of the fit (empty for "raw")
  arma::vec basis_norm2;              // `norm2` of the fit (empty for "raw")
  double cv_error = 0.0;              // leave-one-out error, summed over points and x, y
  double aic = 0.0;                   // n·ln(σ²) + 4·(degree + 1)
  arma::vec t;                        // time points used, length n
  arma::mat fitted_points;            // n × 2: fitted x, fitted y
};

// Least-squares fit of x = points(:, 0) and y = points(:, 1) by polynomials of
// one common degree in t. t of any length other than n means n evenly spaced
// points on [0, 1]. fixed_degree ≥ 1 fits that degree, capped at n − 1;
// otherwise degrees 1..min(max_degree, n − 2) are tried (at least degree 1)
// and the one with the smallest score is kept (the first on ties; a NaN score
// never wins over an earlier degree). The score is the AIC when criterion is
// "aic", else the leave-one-out error from the hat-matrix identity. A singular
// XᵀX falls back to Armadillo's pinv.
// Throws std::invalid_argument "fit_poly_loocv2d requires at least 2 points and
// 2 columns." for fewer than 2 rows or columns, the errors of
// poly_design_matrix, and Armadillo's std::runtime_error "pinv(): svd failed".
PolyFitResult fit_poly_loocv2d(const arma::mat& points, const arma::vec& t, int max_degree,
                               int fixed_degree, const std::string& criterion,
                               const std::string& basis);

// Samples a curve: n × 2, row i = (x(t_eval[i]), y(t_eval[i])) by eval_poly.
arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval);

// Derivatives of a curve at n times, each a vector of length n.
struct CurveDerivatives {
  arma::vec t;             // copy of the evaluation times
  arma::vec vx, vy;        // velocity
  arma::vec speed;         // sqrt(vx² + vy²)
  arma::vec ax, ay;        // acceleration
  arma::vec heading_rate;  // vx·ay − vy·ax (not divided by speed²)
  arma::vec curvature;     // heading_rate / speed³, 0 where speed³ ≤ 1e-12
};

// Velocity, acceleration, speed, heading rate and curvature of a curve at
// t_eval, by eval_poly_deriv1 and eval_poly_deriv2.
CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval);

// ------------------------------------------------------------------ distances

// The 32-point Gauss–Legendre rule on [−1, 1]: nodes ascending, weights[j]
// belonging to nodes[j] (positive, summing to 2 up to rounding).
struct QuadratureRule {
  arma::vec nodes;
  arma::vec weights;
};

// The process-wide 32-point Gauss–Legendre table, built on first use
// (Golub–Welsch: eigenvalues of the Jacobi matrix of the Legendre
// polynomials and twice the squared first components of its eigenvectors)
// and read-only afterwards. Safe to call from several threads at once.
// Throws std::runtime_error if the eigen-decomposition fails; the next call
// then tries again.
const QuadratureRule& gauss_legendre_32();

// ∫ |A(t) − B(t)| dt over [t_start, t_end] by the 32-point Gauss–Legendre
// rule, A = (ax, ay) and B = (bx, by) given as coefficient vectors. Not
// divided by the interval length. An empty or reversed interval gives 0.0;
// NaN bounds or coefficients give NaN.
double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end);

// Mean distance over t ∈ [lag, 1] between the follower at t and the leader
// at t − lag, both curves on the normalised time axis [0, 1]. A lag outside
// [0, 0.999), or NaN, gives 0.0.
double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag);

// Result of one signed lag: the rows of A that found a partner in B and the
// mean distance over them (0.0 when there are none).
struct TurnLagResult {
  int valid_count = 0;
  double mean_distance = 0.0;
};

// Result of a sweep over the lags −M … M (ascending): per-lag means and
// counts, and the lag with the smallest mean over at least one valid row
// (ties to the most negative lag; 0 and 0.0 when no lag qualifies).
struct TurnLagSweep {
  int best_lag = 0;
  double min_mean_distance = 0.0;
  arma::ivec lags;
  arma::vec mean_distances;
  arma::ivec valid_counts;
};

// Pairs each row j of pts_a (time times_a[j]) with the row of pts_b that B
// had last taken by time times_a[j] − delta, and averages the Euclidean
// distances of columns 0 and 1. Partner of a target T: c − 1, where c is the
// number of leading entries of times_b that are ≤ T (the count stops at the
// first entry that is greater or NaN); c = 0 leaves the row unpaired. Only the
// first rows-many entries of each time vector are read.
// Throws std::invalid_argument when a time vector is shorter than its point
// matrix, and Armadillo's std::out_of_range when a paired point matrix has
// fewer than two columns.
TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta);

// signed_turn_lag for every lag −M … M, M = max_lag (1 when max_lag ≤ 0).
// The lag count 2M + 1 is formed in 64 bits; a count too large for memory
// throws std::bad_alloc. Same argument checks as signed_turn_lag.
TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag);

// Pearson correlation of the pairwise Euclidean distances between the rows
// of X and between the rows of Y (pairs (0,1), (0,2), …, (n−2, n−1)). Gives
// 0.0 when the row counts differ, n < 3, or either centred sum of squares is
// ≤ 1e-12 (absolute); NaN or infinite coordinates give NaN.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

}  // namespace lumo
