// The _lumo extension module: help text and the six submodules, in order.
// This file initialises NumPy's C API for the module (arrays.hpp).
#define LUMO_NUMPY_IMPORT
#include "arrays.hpp"
#include "register.hpp"

namespace nb = nanobind;

// Runs when Python imports _lumo, building one submodule per family of routines and passing each
// to the function that fills it.
NB_MODULE(_lumo, m) {
  // The array casters call NumPy through a table of pointers that is null until this fills it; if
  // NumPy cannot be loaded, the exception makes the import of _lumo fail.
  lumo::py::import_numpy();
  m.doc() = "lumo — Python bindings for liblumo numerics";

  nb::module_ adjacency =
      m.def_submodule("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers");
  // Definitions land in the submodule, not in m: choose_two is reached as
  // _lumo.adjacency.choose_two.
  lumo::py::register_adjacency(adjacency);

  nb::module_ normalization = m.def_submodule("normalization", "Row-wise L2 normalization");
  lumo::py::register_normalization(normalization);

  nb::module_ modeling =
      m.def_submodule("modeling", "Centering, confidence intervals and two-group statistics");
  lumo::py::register_modeling(modeling);

  nb::module_ door = m.def_submodule("door", "Door temporal pooling and EMA smoothing");
  lumo::py::register_door(door);

  nb::module_ trajectory = m.def_submodule(
      "trajectory", "Parametric curve fitting, derivatives, distance, and following");
  lumo::py::register_trajectory(trajectory);

  // def_submodule attaches the new module to m, so it outlives this local handle.
  nb::module_ nesting = m.def_submodule(
      "nesting", "Nested-code candidates: which codes are coded on lines that also carry another");
  lumo::py::register_nesting(nesting);
}
