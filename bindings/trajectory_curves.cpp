/*
 * Exposes polynomial curve fitting, curve evaluation and curve derivatives to Python. Each binding
 * converts its array arguments to Armadillo types, makes one library call and converts the outcome
 * back, as a single array for eval_curve and as a dict for the other two. The bindings share no
 * state: a caller carries coefficients from the fit to the evaluations itself.
 */
#include <nanobind/stl/string.h>

#include <string>

#include "liblumo/trajectory/trajectory.hpp"
#include "marshal.hpp"

namespace lumo::py {

using namespace nb::literals;

void register_trajectory_curves(nb::module_& m) {
  m.def(
      "fit_poly",
      [](const A2& points, const A1& t, int max_degree, int fixed_degree,
         const std::string& criterion, const std::string& basis) {
        // None arrives as an invalid array: an empty time vector.
        const lumo::PolyFitResult r =
            lumo::fit_poly_loocv2d(to_mat(points), t.is_valid() ? to_vec(t) : arma::vec(),
                                   max_degree, fixed_degree, criterion, basis);
        // The dict keys are what Python callers index by, so renaming one breaks them even though
        // the C++ still compiles.
        nb::dict d;
        d["degree"] = r.degree;
        d["coeffs_x"] = from_vec(r.coeffs_x);
        d["coeffs_y"] = from_vec(r.coeffs_y);
        d["basis"] = r.basis;
        d["basis_alpha"] = from_vec(r.basis_alpha);
        d["basis_norm2"] = from_vec(r.basis_norm2);
        d["cv_error"] = r.cv_error;
        d["aic"] = r.aic;
        d["t"] = from_vec(r.t);
        d["fitted_points"] = from_mat(r.fitted_points);
        return d;
      },
      "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
      "criterion"_a = "loocv", "basis"_a = "orthogonal",
      "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

  // One t_eval serves both coordinates, so x and y are evaluated at the same times.
  m.def(
      "eval_curve",
      [](const A1& coeffs_x, const A1& coeffs_y, const A1& t_eval) {
        return from_mat(lumo::eval_curve(to_vec(coeffs_x), to_vec(coeffs_y), to_vec(t_eval)));
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  m.def(
      "eval_derivatives",
      [](const A1& coeffs_x, const A1& coeffs_y, const A1& t_eval) {
        // The library returns all series in one struct, and each is then passed through from_vec.
        // The keys equal those of the buffer-based eval_derivatives in register_trajectory.
        const lumo::CurveDerivatives r =
            lumo::curve_derivatives(to_vec(coeffs_x), to_vec(coeffs_y), to_vec(t_eval));
        nb::dict d;
        d["t"] = from_vec(r.t);
        d["vx"] = from_vec(r.vx);
        d["vy"] = from_vec(r.vy);
        d["speed"] = from_vec(r.speed);
        d["ax"] = from_vec(r.ax);
        d["ay"] = from_vec(r.ay);
        d["heading_rate"] = from_vec(r.heading_rate);
        d["curvature"] = from_vec(r.curvature);
        return d;
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);
}

}  // namespace lumo::py
