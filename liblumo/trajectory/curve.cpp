// Sampling a fitted curve and its derivatives, by the running-power rule of
// eval_poly and its derivatives.
#include <cmath>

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
  double* px = out.colptr(0);
  double* py = out.colptr(1);
  for (arma::uword i = 0; i < n; ++i) {
    px[i] = eval_poly(coeffs_x, t_eval[i]);
    py[i] = eval_poly(coeffs_y, t_eval[i]);
  }
  return out;
}

CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval) {
  const arma::uword n = t_eval.n_elem;
  CurveDerivatives d;
  d.t = t_eval;
  d.vx.set_size(n);
  d.vy.set_size(n);
  d.speed.set_size(n);
  d.ax.set_size(n);
  d.ay.set_size(n);
  d.heading_rate.set_size(n);
  d.curvature.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    const double t = t_eval[i];
    const double vx = eval_poly_deriv1(coeffs_x, t);
    const double vy = eval_poly_deriv1(coeffs_y, t);
    const double ax = eval_poly_deriv2(coeffs_x, t);
    const double ay = eval_poly_deriv2(coeffs_y, t);
    const double speed = std::sqrt(vx * vx + vy * vy);
    // Cross product of velocity and acceleration: the heading rate times speed².
    const double heading_rate = vx * ay - vy * ax;
    const double s3 = (speed * speed) * speed;
    d.vx[i] = vx;
    d.vy[i] = vy;
    d.speed[i] = speed;
    d.ax[i] = ax;
    d.ay[i] = ay;
    d.heading_rate[i] = heading_rate;
    d.curvature[i] = s3 > kMinSpeedCubed ? heading_rate / s3 : 0.0;
  }
  return d;
}

}  // namespace lumo
