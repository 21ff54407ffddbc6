#include "liblumo/trajectory/trajectory.hpp"

namespace lumo {

double eval_poly(const arma::vec& c, double t) {
  const double* a = c.memptr();
  double sum = 0.0, power = 1.0;
  for (arma::uword i = 0; i < c.n_elem; ++i) {
    const double term = a[i] * power;
    power = power * t;
    sum = sum + term;
  }
  return sum;
}

double eval_poly_deriv1(const arma::vec& c, double t) {
  const double* a = c.memptr();
  double sum = 0.0, power = 1.0;
  for (arma::uword i = 1; i < c.n_elem; ++i) {
    const double term = (static_cast<double>(i) * a[i]) * power;
    power = power * t;
    sum = sum + term;
  }
  return sum;
}

double eval_poly_deriv2(const arma::vec& c, double t) {
  const double* a = c.memptr();
  double sum = 0.0, power = 1.0;
  for (arma::uword i = 2; i < c.n_elem; ++i) {
    const double term = (static_cast<double>(i * (i - 1)) * a[i]) * power;
    power = power * t;
    sum = sum + term;
  }
  return sum;
}

}  // namespace lumo
