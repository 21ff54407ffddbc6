// The pieces shared by the result classes of _lumo (GroupStatsResult in
// modeling.cpp, NestingCandidatesResult in nesting.cpp): thin, read-only
// Python views of plain structs whose fields are result arrays, held as
// Python object references.
#pragma once

#include <nanobind/nanobind.h>

namespace lumo::py {

// A read-only attribute that hands out the stored object itself (a new
// reference, never a copy).
template <typename Struct>
void object_attribute(nanobind::class_<Struct>& cls, const char* name,
                      nanobind::object Struct::*field) {
  cls.def_prop_ro(name, [field](const Struct& s) { return s.*field; });
}

}  // namespace lumo::py
