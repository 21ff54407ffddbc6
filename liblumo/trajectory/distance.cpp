#include <cmath>
#include <utility>

#include "liblumo/detail/running_power.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

namespace {

// Lags at or beyond this leave a window [lag, 1] too short to be meaningful.
constexpr double kMaxLag = 0.999;

// Windows no longer than this are treated as empty (only a NaN lag gets here).
constexpr double kMinWindow = 1e-6;

// Σ_j w_j·|d(τ_j)| over the nodes τ_j = h·x_j + m of the 32-point
// Gauss–Legendre rule mapped onto [m − h, m + h], summed in node order;
// difference(τ) returns the two coordinates of the difference vector d(τ).
// The caller scales by h.
template <typename Difference>
double gauss_legendre_distance_sum(double h, double m, Difference difference) {
  const QuadratureRule& rule = gauss_legendre_32();
  double sum = 0.0;
  for (arma::uword j = 0; j < rule.nodes.n_elem; ++j) {
    const double tau = h * rule.nodes[j] + m;
    const auto [dx, dy] = difference(tau);
    const double d = std::sqrt(dx * dx + dy * dy);
    sum = sum + d * rule.weights[j];
  }
  return sum;
}

}  // namespace

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end) {
  // Reversed and empty intervals give 0; a NaN bound fails the test and
  // propagates through the sum.
  if (t_start >= t_end) return 0.0;

  const double h = (t_end - t_start) * 0.5;
  const double m = (t_end + t_start) * 0.5;
  const double sum = gauss_legendre_distance_sum(h, m, [&](double tau) {
    // eval_poly, inline: the four curves' sums are independent chains.
    const double dx = detail::running_power_sum<0>(coeffs_ax, tau) -
                      detail::running_power_sum<0>(coeffs_bx, tau);
    const double dy = detail::running_power_sum<0>(coeffs_ay, tau) -
                      detail::running_power_sum<0>(coeffs_by, tau);
    return std::pair<double, double>(dx, dy);
  });
  return h * sum;
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag) {
  if (lag < 0.0) return 0.0;
  if (lag >= kMaxLag) return 0.0;

  // The follower lives on [lag, 1], the leader on [0, 1 − lag].
  const double window = 1.0 - lag;
  const double m = (lag + 1.0) * 0.5;
  const double h = 0.5 * window;
  const double sum = gauss_legendre_distance_sum(h, m, [&](double tau) {
    const double s = tau - lag;
    const double fx = detail::running_power_sum<0>(coeffs_fol_x, tau);   // eval_poly, inline
    const double fy = detail::running_power_sum<0>(coeffs_fol_y, tau);
    const double lx = detail::running_power_sum<0>(coeffs_ldr_x, s);
    const double ly = detail::running_power_sum<0>(coeffs_ldr_y, s);
    return std::pair<double, double>(fx - lx, fy - ly);
  });
  const double integral = sum * h;
  // A mean over the window, not an integral; the test also catches NaN lags.
  if (window > kMinWindow) return integral / window;
  return 0.0;
}

}  // namespace lumo
