// Errors that liblumo raises in Armadillo's words, where a routine refuses
// what Armadillo's own sort, median or sort_index would refuse without calling
// them (internal). tests/cpp/test_arma_messages.cpp has Armadillo throw each
// one and compares the texts, so an Armadillo upgrade cannot drift them apart.
#pragma once

namespace lumo::detail {

inline constexpr const char* kSortNaN = "sort(): detected NaN";
inline constexpr const char* kMedianNaN = "median(): detected NaN";
inline constexpr const char* kSortIndexNaN = "sort_index(): detected NaN";
// Armadillo's bounds check of Mat::col(), for a column read through a view.
inline constexpr const char* kColOutOfBounds = "Mat::col(): index out of bounds";

}  // namespace lumo::detail
