/*
 * Evaluates polynomials and their derivatives through one shared template, the derivative order
 * fixed at compile time.
 */
#include "liblumo/detail/running_power.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

double eval_poly(const arma::vec& c, double t) { return detail::running_power_sum<0>(c, t); }

double eval_poly_deriv1(const arma::vec& c, double t) { return detail::running_power_sum<1>(c, t); }

// With c = {1, 2, 3} only i = 2 contributes: 2·1·3 = 6.
double eval_poly_deriv2(const arma::vec& c, double t) { return detail::running_power_sum<2>(c, t); }

}  // namespace lumo
