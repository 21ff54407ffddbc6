/*
 * Turns two C++ result structs into Python classes whose attributes can be read but not assigned.
 * Each register function creates one class in the given module, attaches its docstring, binds the
 * fields and adds a short __repr__. Fields that hold Python objects go through object_attribute,
 * which builds a getter from a member pointer; the two integer sizes have getters of their own. No
 * constructor is bound, so instances reach Python only from C++ code that returns a filled struct.
 */
#include "result_classes.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace lumo::py {

namespace nb = nanobind;

namespace {

// Nothing ties this text to the bindings below, so a renamed or added attribute has to be changed
// in both places. By the effect_r formula, n1 = 4, n2 = 5 and U = 20 give 1 − 40/20 = −1, while U
// = 0 gives +1.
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

// Containment has a direction because it divides by the sub code's own count: 8 lines with sub, 6
// of them also with parent, give 6/8 = 0.75.
constexpr const char* kNestingCandidatesDoc =
    "Nested-code candidates returned by nesting_candidates().\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
    "               (i, j) = lines with both\n"
    "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
    "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
    "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested";

// A read-only attribute that hands out the stored object itself (a new
// reference, never a copy).
template <typename Struct>
void object_attribute(nb::class_<Struct>& cls, const char* name, nb::object Struct::*field) {
  // The member pointer is captured by value because the getter runs long after this function has
  // returned. Having no setter stops rebinding only: a writable array can still be changed in
  // place, and later reads show the change.
  cls.def_prop_ro(name, [field](const Struct& s) { return s.*field; });
}

}  // namespace

void register_group_stats_result(nb::module_& m) {
  nb::class_<PyGroupStats> cls(m, "GroupStatsResult", kGroupStatsDoc);
  cls.def_prop_ro("n1", [](const PyGroupStats& s) { return s.n1; });
  cls.def_prop_ro("n2", [](const PyGroupStats& s) { return s.n2; });
  object_attribute(cls, "t", &PyGroupStats::t);
  object_attribute(cls, "df", &PyGroupStats::df);
  object_attribute(cls, "pvalue_t", &PyGroupStats::pvalue_t);
  object_attribute(cls, "cohens_d", &PyGroupStats::cohens_d);
  object_attribute(cls, "means", &PyGroupStats::means);
  object_attribute(cls, "sds", &PyGroupStats::sds);
  object_attribute(cls, "U", &PyGroupStats::U);
  object_attribute(cls, "pvalue_u", &PyGroupStats::pvalue_u);
  object_attribute(cls, "effect_r", &PyGroupStats::effect_r);
  object_attribute(cls, "medians", &PyGroupStats::medians);
  cls.def("__repr__", [](const PyGroupStats& s) {
    return "<GroupStatsResult n1=" + std::to_string(s.n1) + " n2=" + std::to_string(s.n2) + ">";
  });
}

void register_nesting_candidates_result(nb::module_& m) {
  nb::class_<PyNestingCandidates> cls(m, "NestingCandidatesResult", kNestingCandidatesDoc);
  object_attribute(cls, "cooccurrence", &PyNestingCandidates::cooccurrence);
  object_attribute(cls, "pairs", &PyNestingCandidates::pairs);
  object_attribute(cls, "containment", &PyNestingCandidates::containment);
  object_attribute(cls, "duplicates", &PyNestingCandidates::duplicates);
  cls.def("__repr__", [](const PyNestingCandidates& s) {
    // The length of duplicates is taken first; an object without a length
    // raises its own Python error.
    const std::size_t d = nb::len(s.duplicates);
    // A k × 2 array has Python length k, so three pairs print as pairs=3, not 6.
    const std::size_t k = nb::len(s.pairs);
    return "<NestingCandidatesResult pairs=" + std::to_string(k) +
           " duplicates=" + std::to_string(d) + ">";
  });
}

}  // namespace lumo::py
