// Sampling a fitted curve and its derivatives, by the running-power rule of
// eval_poly and its derivatives.
#include <cmath>

#include "liblumo/detail/running_power.hpp"
#include "liblumo/trajectory/kernels.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

namespace {

// Speeds cubed at or below this count as a standstill: curvature is reported
// as 0 there instead of a quotient of two vanishing quantities.
constexpr double kMinSpeedCubed = 1e-12;

}  // namespace

arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval) {
  const arma::uword n = t_eval.n_elem;
  arma::mat out(n, 2);
  // Columns through memptr(): an empty matrix has no memory, and colptr()
  // would bind a reference through its null pointer.
  double* px = out.memptr();
  double* py = px + n;
  for (arma::uword i = 0; i < n; ++i) {
    px[i] = detail::running_power_sum<0>(coeffs_x, t_eval[i]);   // eval_poly, inline
    py[i] = detail::running_power_sum<0>(coeffs_y, t_eval[i]);
  }
  return out;
}

namespace kernel {

void curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const double* t,
                       arma::uword n, const DerivativesOut& out) {
  for (arma::uword i = 0; i < n; ++i) {
    // eval_poly_deriv1/2, inline: the four chains are independent.
    const double vx = detail::running_power_sum<1>(coeffs_x, t[i]);
    const double vy = detail::running_power_sum<1>(coeffs_y, t[i]);
    const double ax = detail::running_power_sum<2>(coeffs_x, t[i]);
    const double ay = detail::running_power_sum<2>(coeffs_y, t[i]);
    const double speed = std::sqrt(vx * vx + vy * vy);
    // Cross product of velocity and acceleration: the heading rate times speed².
    const double heading_rate = vx * ay - vy * ax;
    const double s3 = (speed * speed) * speed;
    out.vx[i] = vx;
    out.vy[i] = vy;
    out.speed[i] = speed;
    out.ax[i] = ax;
    out.ay[i] = ay;
    out.heading_rate[i] = heading_rate;
    out.curvature[i] = s3 > kMinSpeedCubed ? heading_rate / s3 : 0.0;
  }
}

}  // namespace kernel

CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval) {
  const arma::uword n = t_eval.n_elem;
  CurveDerivatives d;
  d.t = t_eval;
  for (arma::vec* v : {&d.vx, &d.vy, &d.speed, &d.ax, &d.ay, &d.heading_rate, &d.curvature}) {
    v->set_size(n);
  }
  kernel::curve_derivatives(coeffs_x, coeffs_y, t_eval.memptr(), n,
                            {d.vx.memptr(), d.vy.memptr(), d.speed.memptr(), d.ax.memptr(),
                             d.ay.memptr(), d.heading_rate.memptr(), d.curvature.memptr()});
  return d;
}

}  // namespace lumo
