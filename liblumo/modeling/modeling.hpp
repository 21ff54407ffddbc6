// liblumo — group modeling statistics for ZORVA unit points (rows are units,
// columns are dimensions of the projected space).
//
// Distribution functions of the normal, beta and Student t distributions,
// written on the C math library alone. They allocate nothing, keep no state
// and never throw: arguments outside their domain give ±∞, 0, 1 or NaN as
// stated per routine. Degrees of freedom are real (Welch's are not integers).
//
// Group routines create their results at full size filled with NaN and leave
// NaN wherever no value can be computed; row and column counts are read as
// 32-bit signed integers.
#pragma once

#include <armadillo>
#include <utility>

namespace lumo {

// ---------------------------------------------------------------- distributions

// z with Φ(z) = p, by Acklam's rational approximation (no refinement step;
// relative error below 1.2e-9). Domain 0 < p < 1; NaN gives NaN.
double normal_quantile(double p);

// Continued-fraction factor of I_x(a, b), by the modified Lentz method (at
// most 200 iterations; the last iterate is returned when they run out).
double incomplete_beta_cf(double a, double b, double x);

// Regularized incomplete beta I_x(a, b) for a, b > 0 (not validated):
// 0 for x ≤ 0, 1 for x ≥ 1, NaN for NaN.
double incomplete_beta(double a, double b, double x);

// t with P(T ≤ t) = p for Student's t with df degrees of freedom, by a
// safeguarded Newton iteration on x = df/(df + t²) (at most 100 steps).
// p ≤ 0 gives −∞, p ≥ 1 gives +∞, p = 0.5 gives 0, then df ≤ 0 gives +∞.
// NaN p or df, and p so close to 0 that 1 − p rounds to 1, give NaN.
double t_quantile(double p, double df);

// P(|T| ≥ |t|) for Student's t with df degrees of freedom; NaN when t is not
// finite or df ≤ 0.
double t_two_tailed_pvalue(double t, double df);

// P(|Z| ≥ z) for a standard normal Z, capped at 1; z < 0 counts as 0.
// NaN gives NaN.
double normal_two_sided_pvalue(double z);

// ---------------------------------------------------------------- one group

// Hyndman–Fan type 7 sample quantile (R's default, NumPy's linear
// percentile) of an ascending vector: NaN when empty, the single value when
// it has one element. p is clamped to [0, 1]; a NaN p gives NaN.
double quantile_type7(const arma::vec& sorted, double p);

// Every entry minus the mean of its column; same shape. A NaN turns its
// column into NaN. Zero rows: Armadillo's std::logic_error
// "each_row(): incompatible size; expected 1xD, got 0xD".
arma::mat center_points(const arma::mat& values);

// n_dims × 3 matrix of [mean, ci_lower, ci_upper] per column: the mean ± the
// Student t critical value for conf_level with n − 1 degrees of freedom times
// SD/√n (SD with divisor n − 1). All NaN for zero rows; bounds ∓∞ for one
// row. conf_level is not validated (≥ 1 gives infinite bounds, 0 gives the
// mean, < 0 crossed bounds). Never throws; NaN and ∞ propagate.
arma::mat mean_ci(const arma::mat& points, double conf_level);

// n_dims × 2 matrix of [−oi, +oi] per column with oi = IQR · iqr_factor, the
// quartiles by quantile_type7. All NaN for zero rows. iqr_factor is not
// validated. A NaN in a column: Armadillo's std::logic_error
// "sort(): detected NaN".
arma::mat outlier_ci(const arma::mat& points, double iqr_factor);

// ---------------------------------------------------------------- two groups

// Per-dimension comparison of two groups; D is the column count of g1.
// Vectors have length D, matrices are 2 × D (row 0 group 1, row 1 group 2).
struct GroupStats {
  int n1 = 0;            // rows of g1
  int n2 = 0;            // rows of g2
  arma::vec t;           // Welch t statistic
  arma::vec df;          // Welch–Satterthwaite degrees of freedom
  arma::vec pvalue_t;    // two-tailed p-value of t
  arma::vec cohens_d;    // Cohen's d with the pooled standard deviation
  arma::mat means;       // group means
  arma::mat sds;         // sample standard deviations (divisor n − 1)
  arma::vec U;           // Wilcoxon rank-sum U of group 1 (R's W)
  arma::vec pvalue_u;    // two-sided normal-approximation p-value of U
  arma::vec effect_r;    // rank-biserial effect 1 − 2·U/(n1·n2)
  arma::mat medians;     // group medians
};

// Wilcoxon rank-sum test of x (group 1) against y: U of x with average ranks
// for ties, and its two-sided p-value by the normal approximation with tie and
// continuity correction (R's wilcox.test(x, y, exact = FALSE, correct = TRUE)).
// (NaN, NaN) when either is empty; p = 1 when all values are equal.
// A NaN value: std::logic_error "sort_index(): detected NaN".
std::pair<double, double> wilcoxon_rank_sum(const arma::vec& x, const arma::vec& y);

// Welch t-test, Cohen's d, means, SDs, Wilcoxon rank-sum test and medians of
// every column j < D of g1 against column j of g2. Everything stays NaN when
// either group has no rows; the parametric entries stay NaN when a group has
// fewer than 2 rows or a non-finite SD, t/df/pvalue_t also when both SDs are
// 0 (cohens_d is then 0). Extra columns of g2 are ignored.
// Throws, at the first dimension that fails: std::out_of_range
// "Mat::col(): index out of bounds" when g2 lacks column j, std::logic_error
// "median(): detected NaN" when column j of either group holds a NaN.
GroupStats group_stats(const arma::mat& g1, const arma::mat& g2);

}  // namespace lumo
