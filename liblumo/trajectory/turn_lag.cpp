#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

static_assert(sizeof(arma::sword) == 8 && std::is_signed<arma::sword>::value,
              "lags and valid counts are held as 64-bit signed integers");

namespace {

// A time vector must cover every row of its point matrix; entries beyond the
// row count are ignored.
void check_times(const arma::mat& pts, const arma::vec& times, const char* routine,
                 const char* pts_name, const char* times_name) {
  if (times.n_elem < pts.n_rows) {
    throw std::invalid_argument(std::string(routine) + ": " + times_name + " has " +
                                std::to_string(times.n_elem) + " entries, fewer than the " +
                                std::to_string(pts.n_rows) + " rows of " + pts_name);
  }
}

// Running maximum of times_b[0..n_b), cut at the first NaN.
//
// The partner count of a target T — the number of leading entries of times_b
// that are ≤ T, stopping at the first entry that is greater or NaN — is the
// number of entries of this prefix that are ≤ T: the first entry of times_b
// above T is exactly where its running maximum first exceeds T, and the cut
// stands for the NaN stop. The prefix is sorted, so the count is a binary
// search instead of a scan from entry 0.
arma::vec leading_running_max(const arma::vec& times_b, arma::uword n_b) {
  arma::uword stop = 0;
  while (stop < n_b && !std::isnan(times_b[stop])) ++stop;
  arma::vec running(stop, arma::fill::none);
  double highest = -arma::datum::inf;
  for (arma::uword k = 0; k < stop; ++k) {
    highest = std::max(highest, times_b[k]);
    running[k] = highest;
  }
  return running;
}

// Number of entries of the sorted prefix `running` (length n) that are ≤
// target. `hint` is the previous row's answer: for ascending times_a the
// answers ascend, so a gallop forward from it costs O(1) amortised; any hint
// gives the same count, in O(log n) at worst.
arma::uword partner_count(const double* running, arma::uword n, double target, arma::uword hint) {
  if (std::isnan(target)) return 0;  // nothing is ≤ NaN
  if (hint < n && running[hint] <= target) {
    // The count exceeds hint: gallop to a bracket, then bisect within it.
    arma::uword lo = hint + 1, hi = lo, step = 1;
    while (hi < n && running[hi] <= target) {
      lo = hi + 1;
      hi = lo + step;
      step *= 2;
    }
    hi = std::min(hi, n);
    return static_cast<arma::uword>(std::upper_bound(running + lo, running + hi, target) - running);
  }
  if (hint == 0) return 0;
  if (running[hint - 1] <= target) return hint;
  return static_cast<arma::uword>(std::upper_bound(running, running + (hint - 1), target) - running);
}

// One lag with the partner index already built; pairs are summed in row order.
TurnLagResult turn_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                       const arma::vec& running, int delta) {
  TurnLagResult result;
  const arma::uword n_a = pts_a.n_rows;
  if (n_a == 0 || pts_b.n_rows == 0) return result;

  const double shift = static_cast<double>(delta);
  const double* running_mem = running.memptr();
  const arma::uword n_running = running.n_elem;

  int count = 0;
  double sum = 0.0;
  arma::uword hint = 0;
  for (arma::uword j = 0; j < n_a; ++j) {
    const double target = times_a[j] - shift;
    const arma::uword c = partner_count(running_mem, n_running, target, hint);
    hint = c;
    if (c == 0) continue;
    const arma::uword m = c - 1;
    // Checked access: a matrix with fewer than two columns fails here, with
    // Armadillo's own message, only once some row has a partner.
    const double dx = pts_a(j, 0) - pts_b(m, 0);
    const double dy = pts_a(j, 1) - pts_b(m, 1);
    count = count + 1;
    sum = std::sqrt(dx * dx + dy * dy) + sum;
  }
  result.valid_count = count;
  if (count > 0) result.mean_distance = sum / count;
  return result;
}

}  // namespace

TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta) {
  check_times(pts_a, times_a, "signed_turn_lag", "pts_a", "times_a");
  check_times(pts_b, times_b, "signed_turn_lag", "pts_b", "times_b");
  if (pts_a.n_rows == 0 || pts_b.n_rows == 0) return TurnLagResult{};
  return turn_lag(pts_a, pts_b, times_a, leading_running_max(times_b, pts_b.n_rows), delta);
}

TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag) {
  check_times(pts_a, times_a, "sweep_signed_turn_lags", "pts_a", "times_a");
  check_times(pts_b, times_b, "sweep_signed_turn_lags", "pts_b", "times_b");

  // 2M + 1 reaches 2^32 − 1 for the largest int: counted in 64 bits.
  const std::int64_t reach = max_lag > 0 ? max_lag : 1;
  const auto n_lags = static_cast<arma::uword>(2 * reach + 1);

  TurnLagSweep sweep;
  sweep.lags.set_size(n_lags);
  sweep.mean_distances.set_size(n_lags);
  sweep.valid_counts.set_size(n_lags);

  const arma::vec running = leading_running_max(times_b, pts_b.n_rows);
  double best = arma::datum::inf;
  for (arma::uword i = 0; i < n_lags; ++i) {
    const std::int64_t lag = static_cast<std::int64_t>(i) - reach;
    const TurnLagResult r = turn_lag(pts_a, pts_b, times_a, running, static_cast<int>(lag));
    sweep.lags[i] = lag;
    sweep.mean_distances[i] = r.mean_distance;
    sweep.valid_counts[i] = r.valid_count;
    // Strictly smaller: ties keep the most negative lag; NaN never wins.
    if (r.valid_count > 0 && r.mean_distance < best) {
      best = r.mean_distance;
      sweep.best_lag = static_cast<int>(lag);
    }
  }
  sweep.min_mean_distance = std::isinf(best) ? 0.0 : best;
  return sweep;
}

}  // namespace lumo
