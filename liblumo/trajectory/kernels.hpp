// Trajectory kernel (internal): curve_derivatives written into plain arrays,
// so the Python binding fills the buffers it hands to NumPy directly.
#pragma once

#include <armadillo>

namespace lumo::kernel {

// curve_derivatives at the n times t, written into seven arrays of n doubles
// each (the fields of CurveDerivatives other than t).
struct DerivativesOut {
  double *vx, *vy, *speed, *ax, *ay, *heading_rate, *curvature;
};
void curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const double* t,
                       arma::uword n, const DerivativesOut& out);

}  // namespace lumo::kernel
