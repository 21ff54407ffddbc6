// Constants and small kernels shared by the sources of several families
// (internal: not part of the public headers).
#pragma once

#include <armadillo>
#include <limits>

namespace lumo::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Sequential sum of a[i]·b[i], i ascending: the one summation order of the
// polynomial bases and of the trajectory fit's normal equations.
inline double dot_ascending(const double* a, const double* b, arma::uword n) {
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) sum = sum + a[i] * b[i];
  return sum;
}

}  // namespace lumo::detail
