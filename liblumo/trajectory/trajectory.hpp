// liblumo — trajectories of unit points: polynomial curves, their evaluation
// and derivatives, distances between curves and between point sequences.
//
// A polynomial coefficient vector c[0..m−1] holds ascending power
// coefficients: p(t) = c[0] + c[1]·t + … + c[m−1]·t^(m−1). Any length is
// accepted, 0 included (the zero polynomial).
#pragma once

#include <armadillo>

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
