/*
 * Binds centering, the two interval routines and the two-group comparison to Python. Inputs are
 * read through row-major views of the caller's arrays, without a copy. Centering fills its output
 * array directly, while the intervals and group statistics come back as Armadillo objects that are
 * copied into NumPy buffers. Group statistics then travel in a struct of Python objects, whose
 * class is registered ahead of the function that returns it.
 */
#include "liblumo/modeling/kernels.hpp"
#include "liblumo/modeling/modeling.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "marshal.hpp"
#include "register.hpp"
#include "result_class.hpp"

namespace lumo::py {

using namespace nb::literals;

namespace {

// Held by GroupStatsResult. Fields in attribute order.
struct PyGroupStats {
  int n1 = 0;
  int n2 = 0;
  // These are counted Python references, so copying the struct shares the arrays, and copying or
  // destroying it needs the interpreter lock held.
  nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

// Worked case for effect_r: with n1 = 4 and n2 = 5, U = 20 gives 1 − 40/20 = −1, and U = 0 gives
// 1.
constexpr const char* kGroupStatsDoc =
    "Two-group comparison statistics returned by group_stats().\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "n1, n2       : int  — sample sizes\n"
    "Parametric (Welch t-test):\n"
    "  t          : ndarray (n_dims,)  — t-statistics\n"
    "  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom\n"
    "  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values\n"
    "  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)\n"
    "  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2\n"
    "  sds        : ndarray (2 × n_dims)  — sample standard deviations\n"
    "Non-parametric (Wilcoxon rank-sum):\n"
    "  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)\n"
    "  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)\n"
    "  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)\n"
    "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2";

// A per-group interval routine of the points and one parameter.
template <arma::mat (*Interval)(const layout::MatIn&, double)>
Mat2 group_interval(const A2& points, double parameter) {
  // The kernel is a template argument, so each instantiation is a plain function whose address
  // m.def can take. The returned matrix is a temporary that lasts until from_mat has transposed it
  // into C order.
  return from_mat(Interval(rows_of(points), parameter));
}

// GroupStats → the struct held by GroupStatsResult, field by field in
// attribute order; the arrays own fresh buffers.
PyGroupStats to_python(const lumo::GroupStats& r) {
  // The object fields start as null handles, so a statistic added to the struct must also be
  // assigned here.
  PyGroupStats s;
  s.n1 = r.n1;
  s.n2 = r.n2;
  // nb::cast turns the array wrapper into a Python object; its capsule keeps the buffer alive
  // after r is gone.
  s.t = nb::cast(from_vec(r.t));
  s.df = nb::cast(from_vec(r.df));
  s.pvalue_t = nb::cast(from_vec(r.pvalue_t));
  s.cohens_d = nb::cast(from_vec(r.cohens_d));
  // The 2 × n_dims matrices need from_mat, since Armadillo stores them by column: for two
  // dimensions, g1d0, g2d0, g1d1, g2d1 becomes g1d0, g1d1, g2d0, g2d1.
  s.means = nb::cast(from_mat(r.means));
  s.sds = nb::cast(from_mat(r.sds));
  s.U = nb::cast(from_vec(r.U));
  s.pvalue_u = nb::cast(from_vec(r.pvalue_u));
  s.effect_r = nb::cast(from_vec(r.effect_r));
  s.medians = nb::cast(from_mat(r.medians));
  return s;
}

}  // namespace

void register_modeling(nb::module_& m) {
  // The kernel needs no extra parameters, so it is passed to same_shape without a lambda.
  m.def(
      "center_points",
      [](const A2& values) { return same_shape(values, lumo::kernel::center_points); }, "values"_a,
      "Subtract column means (center each column to zero).");

  m.def("mean_ci", &group_interval<lumo::kernel::mean_ci>, "points"_a, "conf_level"_a = 0.95,
      "t-based confidence interval for the mean of a group of ZORVA unit points.\n"
      "\n"
      "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
      "where α = 1 - conf_level.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
      "conf_level : float  confidence level, e.g. 0.95 (default)\n"
      "\n"
      "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
      "When n_units == 1 the CI bounds are ±inf.");

  // By the formula below, a column 1, 2, 3, 4, 5 has type-7 quartiles 2 and 4, so IQR = 2 and the
  // default factor gives [−3, 3].
  m.def("outlier_ci", &group_interval<lumo::kernel::outlier_ci>, "points"_a, "iqr_factor"_a = 1.5,
      "Outlier interval based on IQR (Tukey fence) for a group of ZORVA unit points.\n"
      "\n"
      "For each dimension d:\n"
      "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
      "  upper[d] = +iqr_factor * IQR(points[:, d])\n"
      "\n"
      "Symmetric around 0, matching Kalmet's formula:\n"
      "  oi = IQR(each dim) * iqr_factor\n"
      "  result = matrix([[−oi], [+oi]])\n"
      "\n"
      "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
      "identical to numpy's percentile(method='linear')).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "points     : ndarray (n_units × n_dims)  — one row per unit\n"
      "iqr_factor : float  multiplier applied to IQR (default 1.5)\n"
      "\n"
      "Returns (n_dims × 2) array: columns are [lower, upper].\n"
      "All entries are NaN when n_units == 0.");

  // nanobind can't convert a C++ type it has no class for, so group_stats depends on this
  // registration to return its result.
  register_result_class<PyGroupStats>(
      m, "GroupStatsResult", kGroupStatsDoc,
      [](const PyGroupStats& s) {
        return "<GroupStatsResult n1=" + std::to_string(s.n1) + " n2=" + std::to_string(s.n2) +
               ">";
      },
      attribute("n1", &PyGroupStats::n1), attribute("n2", &PyGroupStats::n2),
      attribute("t", &PyGroupStats::t), attribute("df", &PyGroupStats::df),
      attribute("pvalue_t", &PyGroupStats::pvalue_t),
      attribute("cohens_d", &PyGroupStats::cohens_d), attribute("means", &PyGroupStats::means),
      attribute("sds", &PyGroupStats::sds), attribute("U", &PyGroupStats::U),
      attribute("pvalue_u", &PyGroupStats::pvalue_u),
      attribute("effect_r", &PyGroupStats::effect_r),
      attribute("medians", &PyGroupStats::medians));

  m.def(
      "group_stats",
      [](const A2& g1, const A2& g2) {
        // Both views are read only during the kernel call, and to_python copies the statistics out
        // before the temporary result is destroyed.
        return to_python(lumo::kernel::group_stats(rows_of(g1), rows_of(g2)));
      },
      "g1"_a, "g2"_a,
      "Per-dimension two-group comparison statistics.\n"
      "\n"
      "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
      "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
      "for each dimension independently.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "g1 : ndarray (n1 × n_dims)  — unit points for group 1\n"
      "g2 : ndarray (n2 × n_dims)  — unit points for group 2\n"
      "\n"
      "Returns GroupStatsResult.\n"
      "\n"
      "Notes\n"
      "-----\n"
      "Parametric entries are NaN when n < 2 for either group.\n"
      "Wilcoxon p-values use the normal approximation (tie + continuity\n"
      "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
      "Equivalent to Kalmet-api's group.stats().");
}

}  // namespace lumo::py
