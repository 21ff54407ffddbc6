// The result classes of _lumo (GroupStatsResult in modeling.cpp,
// NestingCandidatesResult in nesting.cpp): thin, read-only Python views of
// plain structs whose fields are ints or result arrays (held as Python object
// references). One list of attributes drives the properties and the state
// that copy, deepcopy and pickle carry; the classes have no constructor, so
// only the routines and the unpickler make instances.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace lumo::py {

namespace nb = nanobind;

// One attribute of a result class: its name and the struct field behind it.
template <typename Struct, typename T>
struct Attribute {
  const char* name;
  T Struct::*field;
};

template <typename Struct, typename T>
Attribute<Struct, T> attribute(const char* name, T Struct::*field) {
  return {name, field};
}

namespace detail {

// A field restored from its pickled state: an int as it is, an array as a
// fresh C-ordered copy, so that copy.copy gives a result owning its arrays
// like every result of a routine.
inline void restore_field(int& field, nb::handle state) { field = nb::cast<int>(state); }
inline void restore_field(nb::object& field, nb::handle state) { field = state.attr("copy")(); }

}  // namespace detail

// Registers the class `name` over Struct into m: one read-only property per
// attribute, in order (an int by value, an array as the stored object itself:
// a new reference, never a copy), then __repr__ from `repr`, then
// __getstate__ (the attribute values as a tuple, in order) and __setstate__.
// Register it just before the routine that returns it, so that the routine's
// rendered signature names the class.
template <typename Struct, typename Repr, typename... T>
void register_result_class(nb::module_& m, const char* name, const char* doc, Repr repr,
                           Attribute<Struct, T>... attributes) {
  nb::class_<Struct> cls(m, name, doc);
  (cls.def_prop_ro(attributes.name,
                   [field = attributes.field](const Struct& s) { return s.*field; }),
   ...);
  cls.def("__repr__", repr);
  cls.def("__getstate__",
          [attributes...](const Struct& s) { return nb::make_tuple(s.*(attributes.field)...); });
  cls.def("__setstate__", [name, attributes...](Struct& s, const nb::tuple& state) {
    if (state.size() != sizeof...(T)) {
      throw nb::type_error((std::string(name) + ".__setstate__: expected a tuple of " +
                            std::to_string(sizeof...(T)) + " values")
                               .c_str());
    }
    // Built aside and moved in only when every field converted, so a bad
    // state leaves the instance uninitialised rather than half made.
    Struct restored;
    std::size_t i = 0;
    (detail::restore_field(restored.*(attributes.field), state[i++]), ...);
    new (&s) Struct(std::move(restored));
  });
}

}  // namespace lumo::py
