/*
 * Exposes distance measures between curves and between timed point sequences to Python. The curve
 * measures take polynomial coefficients and return the library's value directly, while the
 * turn-lag functions take points with their times and return dicts. Each call is independent and
 * keeps nothing between calls, and the numerical work is left to the library.
 */
#include "liblumo/trajectory/trajectory.hpp"

#include "marshal.hpp"

namespace lumo::py {

using namespace nb::literals;

void register_trajectory_distances(nb::module_& m) {
  // t_start and t_end are forwarded as given, with no check here that they are in order.
  m.def(
      "integrated_distance",
      [](const A1& ax, const A1& ay, const A1& bx, const A1& by, double t_start, double t_end) {
        return lumo::integrated_distance(to_vec(ax), to_vec(ay), to_vec(bx), to_vec(by), t_start,
                                         t_end);
      },
      "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
      "t_end"_a = 1.0);

  m.def(
      "lagged_distance",
      [](const A1& fol_x, const A1& fol_y, const A1& ldr_x, const A1& ldr_y, double lag) {
        return lumo::lagged_distance(to_vec(fol_x), to_vec(fol_y), to_vec(ldr_x), to_vec(ldr_y),
                                     lag);
      },
      "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);

  // Points and times of each sequence arrive as separate arrays, and their lengths are not
  // compared here before the library call.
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

  // Covers a range of lags in one call, bounded by max_lag (15 by default), where signed_turn_lag
  // handles one. best_lag and min_mean_distance summarise the sweep; the three arrays give its
  // details.
  m.def(
      "sweep_signed_turn_lags",
      [](const A2& pts_a, const A2& pts_b, const A1& times_a, const A1& times_b, int max_lag) {
        const lumo::TurnLagSweep s = lumo::sweep_signed_turn_lags(
            to_mat(pts_a), to_mat(pts_b), to_vec(times_a), to_vec(times_b), max_lag);
        nb::dict d;
        d["best_lag"] = s.best_lag;
        d["min_mean_distance"] = s.min_mean_distance;
        // from_vec is handed doubles here and for valid_counts, so both arrive as floating-point
        // arrays; whole numbers up to 2⁵³ keep their exact value.
        d["lags"] = from_vec(arma::conv_to<arma::vec>::from(s.lags));
        d["mean_distances"] = from_vec(s.mean_distances);
        d["valid_counts"] = from_vec(arma::conv_to<arma::vec>::from(s.valid_counts));
        return d;
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);

  // Neither argument has a default, and the result is returned bare, without a dict.
  m.def(
      "dist_dist_correlation",
      [](const A2& X, const A2& Y) { return lumo::dist_dist_correlation(to_mat(X), to_mat(Y)); },
      "X"_a, "Y"_a);
}

}  // namespace lumo::py
