// The two result classes of _lumo: thin, read-only Python views of plain
// structs whose fields are result arrays (held as Python object references).
#pragma once

#include <nanobind/nanobind.h>

namespace lumo::py {

// Held by GroupStatsResult (modeling.group_stats). Fields in attribute order.
struct PyGroupStats {
  int n1 = 0;
  int n2 = 0;
  nanobind::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

// Held by NestingCandidatesResult (nesting.nesting_candidates).
struct PyNestingCandidates {
  nanobind::object cooccurrence, pairs, containment, duplicates;
};

// Register the class into m; call just before the function that returns it,
// so that function's rendered signature names the class.
void register_group_stats_result(nanobind::module_& m);
void register_nesting_candidates_result(nanobind::module_& m);

}  // namespace lumo::py
