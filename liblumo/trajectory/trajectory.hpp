// liblumo — trajectories of unit points: polynomial curves, their evaluation
// and derivatives, distances between curves and between point sequences.
//
// A polynomial coefficient vector c[0..m−1] holds ascending power
// coefficients: p(t) = c[0] + c[1]·t + … + c[m−1]·t^(m−1). Any length is
// accepted, 0 included (the zero polynomial).
#pragma once

#include <armadillo>

namespace lumo {

// ------------------------------------------------------------------ evaluation

// p(t) by a running-power sum from the constant term upward (not Horner):
// term = c[i]·power; power = power·t; sum = sum + term. Empty c gives 0.
double eval_poly(const arma::vec& c, double t);

// p′(t): terms (i·c[i])·power for i ≥ 1 with a running power from 1.
double eval_poly_deriv1(const arma::vec& c, double t);

// p″(t): terms (i·(i − 1)·c[i])·power for i ≥ 2 with a running power from 1.
double eval_poly_deriv2(const arma::vec& c, double t);

// ------------------------------------------------------------------ curves

// ------------------------------------------------------------------ distances

}  // namespace lumo
