// liblumo — the running-power polynomial sum, inline so that callers
// evaluating several polynomials at one point let the compiler overlap their
// independent chains (each value keeps its own order of operations).
#pragma once

#include <armadillo>

namespace lumo::detail {

// The running-power sum of the Order-th derivative: terms f_i·c[i]·power for
// i ≥ Order with a running power from 1, where the factor f_i is i·(i − 1)·…
// (Order factors, formed in integers) and absent for the polynomial itself.
template <int Order>
inline double running_power_sum(const arma::vec& c, double t) {
  const double* a = c.memptr();
  double sum = 0.0, power = 1.0;
  for (arma::uword i = Order; i < c.n_elem; ++i) {
    double coefficient = a[i];
    if constexpr (Order == 1) coefficient = static_cast<double>(i) * a[i];
    if constexpr (Order == 2) coefficient = static_cast<double>(i * (i - 1)) * a[i];
    const double term = coefficient * power;
    power = power * t;
    sum = sum + term;
  }
  return sum;
}

}  // namespace lumo::detail
