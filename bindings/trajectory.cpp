// trajectory: the curves (fit, evaluation) first, then the distances between
// curves and between point sequences.
#include "liblumo/trajectory/kernels.hpp"
#include "liblumo/trajectory/trajectory.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

using namespace nb::literals;

// The Python names are the same as in register_trajectory_curves and
// register_trajectory_distances. If one module ran both, nanobind would chain the repeated names
// as overloads and try them in order of registration.
void register_trajectory(nb::module_& m) {
  // The degrees, criterion and basis are passed on as given, so which values are valid is decided
  // in fit_poly_loocv2d. Python keywords come from the _a list by position, which must therefore
  // follow the lambda's parameter order.
  m.def(
      "fit_poly",
      [](const A2& points, const A1& t, int max_degree, int fixed_degree,
         const std::string& criterion, const std::string& basis) {
        // None arrives as an invalid array: an empty time vector.
        const lumo::PolyFitResult r =
            lumo::fit_poly_loocv2d(to_mat(points), t.is_valid() ? to_vec(t) : arma::vec(),
                                   max_degree, fixed_degree, criterion, basis);
        nb::dict d;
        d["degree"] = r.degree;
        d["coeffs_x"] = from_vec(r.coeffs_x);
        d["coeffs_y"] = from_vec(r.coeffs_y);
        d["basis"] = r.basis;
        d["basis_alpha"] = from_vec(r.basis_alpha);
        d["basis_norm2"] = from_vec(r.basis_norm2);
        d["cv_error"] = r.cv_error;
        d["aic"] = r.aic;
        // Read from the result and not from the argument, which may have been None.
        d["t"] = from_vec(r.t);
        d["fitted_points"] = from_mat(r.fitted_points);
        return d;
      },
      "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
      "criterion"_a = "loocv", "basis"_a = "orthogonal",
      "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

  // The call carries no basis name, basis_alpha or basis_norm2, so the two coefficient vectors
  // alone must describe the curve.
  m.def(
      "eval_curve",
      [](const A1& coeffs_x, const A1& coeffs_y, const A1& t_eval) {
        return from_mat(lumo::eval_curve(to_vec(coeffs_x), to_vec(coeffs_y), to_vec(t_eval)));
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  m.def(
      "eval_derivatives",
      [](const A1& coeffs_x, const A1& coeffs_y, const A1& t_eval) {
        // Each result is written straight into the array handed to NumPy.
        const arma::vec t = to_vec(t_eval);
        // Sizes every output buffer, one value per evaluation time; an empty t_eval gives n = 0
        // and arrays of length zero.
        const std::size_t n = t.n_elem;
        // The order is a contract: keys[k] names the buffer out[k], and the kernel receives the
        // buffers by position. Reordering the keys alone would file results under wrong names
        // without any error.
        const char* keys[] = {"vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"};
        double* out[7];
        nb::dict d;
        d["t"] = from_vec(t);
        for (int k = 0; k < 7; ++k) {
          // The array goes into d before it holds results; out[k] keeps the raw pointer so the
          // kernel can fill the same memory afterwards. The owner travels with the array and keeps
          // that memory alive once this lambda has returned.
          auto [buf, owner] = detail::new_buffer<double>(n);
          out[k] = buf;
          d[keys[k]] = Vec1(buf, {n}, owner);
        }
        // Has to run before d is returned, since it is what fills the arrays. The vector t is a
        // named local so that its pointer stays valid here; the converted coefficients are
        // temporaries that live until the call ends.
        lumo::kernel::curve_derivatives(to_vec(coeffs_x), to_vec(coeffs_y), t.memptr(), t.n_elem,
                                        {out[0], out[1], out[2], out[3], out[4], out[5], out[6]});
        return d;
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  // Curve a comes first, then curve b, each as x and y coefficients. All four share one type, so a
  // mixed-up order would compile and run. The defaults integrate from 0 to 1.
  m.def(
      "integrated_distance",
      [](const A1& ax, const A1& ay, const A1& bx, const A1& by, double t_start, double t_end) {
        return lumo::integrated_distance(to_vec(ax), to_vec(ay), to_vec(bx), to_vec(by), t_start,
                                         t_end);
      },
      "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
      "t_end"_a = 1.0);

  // The fol pair precedes the ldr pair both here and in the library call; lag defaults to 0.
  m.def(
      "lagged_distance",
      [](const A1& fol_x, const A1& fol_y, const A1& ldr_x, const A1& ldr_y, double lag) {
        return lumo::lagged_distance(to_vec(fol_x), to_vec(fol_y), to_vec(ldr_x), to_vec(ldr_y),
                                     lag);
      },
      "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);

  // Evaluates a single delta, which has no default. valid_count is returned beside the mean so
  // that callers can see how much data supports it.
  m.def(
      "signed_turn_lag",
      [](const A2& pts_a, const A2& pts_b, const A1& times_a, const A1& times_b, int delta) {
        const lumo::TurnLagResult r = lumo::signed_turn_lag(to_mat(pts_a), to_mat(pts_b),
                                                            to_vec(times_a), to_vec(times_b), delta);
        nb::dict d;
        d["mean_distance"] = r.mean_distance;
        d["valid_count"] = r.valid_count;
        return d;
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a);

  m.def(
      "sweep_signed_turn_lags",
      [](const A2& pts_a, const A2& pts_b, const A1& times_a, const A1& times_b, int max_lag) {
        const lumo::TurnLagSweep s = lumo::sweep_signed_turn_lags(
            to_mat(pts_a), to_mat(pts_b), to_vec(times_a), to_vec(times_b), max_lag);
        nb::dict d;
        d["best_lag"] = s.best_lag;
        d["min_mean_distance"] = s.min_mean_distance;
        // Lags and counts are converted to double vectors for from_vec, so Python sees a lag of 2
        // as 2.0, while best_lag is stored without this conversion.
        d["lags"] = from_vec(arma::conv_to<arma::vec>::from(s.lags));
        d["mean_distances"] = from_vec(s.mean_distances);
        d["valid_counts"] = from_vec(arma::conv_to<arma::vec>::from(s.valid_counts));
        return d;
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);

  // No shapes are compared here before the call; X and Y are converted independently of each
  // other.
  m.def(
      "dist_dist_correlation",
      [](const A2& X, const A2& Y) { return lumo::dist_dist_correlation(to_mat(X), to_mat(Y)); },
      "X"_a, "Y"_a);
}

}  // namespace lumo::py
