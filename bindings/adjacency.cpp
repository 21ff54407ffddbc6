#include "liblumo/adjacency/adjacency.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

using namespace nb::literals;

void register_adjacency(nb::module_& m) {
  m.def("choose_two", &lumo::choose_two, "n"_a,
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

  m.def("n_connections", &lumo::n_connections, "n"_a, "diagonal"_a = false,
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

  m.def(
      "connection_indices",
      [](int len, int row, bool diagonal) {
        return from_mat(lumo::connection_indices(len, row, diagonal));
      },
      "len"_a, "row"_a = -1, "diagonal"_a = false,
      "Upper-triangle index pairs for an len×len matrix.\n"
      "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
      "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");

  m.def(
      "code_connections", [](const A1& v) { return from_vec(lumo::code_connections(to_vec(v))); },
      "v"_a, "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

  m.def(
      "fold_directed_network",
      [](const A1& v, bool diagonal) {
        return from_vec(lumo::fold_directed_network(to_vec(v), diagonal));
      },
      "v"_a, "diagonal"_a = false,
      "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
      "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ...");

  m.def(
      "network_to_vector",
      [](const A2& x, bool full, bool diagonal) {
        // The full vector is the matrix's column-major storage (the library's
        // routine copies it out of its argument): converted once, straight
        // into the array handed back, not converted and then copied twice.
        if (full) return column_major_vec(x);
        return from_vec(lumo::network_to_vector(to_mat(x), full, diagonal));
      },
      "x"_a, "full"_a = true, "diagonal"_a = false,
      "Flatten an adjacency matrix to a vector.\n"
      "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
      "diagonal=True includes A & A");

  m.def("connection_names", &lumo::connection_names, "v"_a, "diagonal"_a = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

}  // namespace lumo::py
