#include "liblumo/adjacency/adjacency.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstring>

#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

using namespace nb::literals;

namespace {

// The library's names, made as Python strings straight from the parts: a
// name of ASCII parts is one string allocated at its length and three copies,
// not a std::string built and then decoded from UTF-8 into a new str (which
// took longer than Python's own `a + " & " + b`). Other names go the general
// way. The same strings either way.
nb::typed<nb::list, nb::str> connection_names(const std::vector<std::string>& v, bool diagonal) {
  const int k = lumo::checked_pair_count(static_cast<std::int64_t>(v.size()), diagonal,
                                         "connection_names");
  std::vector<char> ascii(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    ascii[i] = std::all_of(v[i].begin(), v[i].end(),
                           [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  }
  nb::list names = nb::steal<nb::list>(PyList_New(k));
  if (!names.is_valid()) throw nb::python_error();
  Py_ssize_t at = 0;
  lumo::for_each_connection(static_cast<int>(v.size()), diagonal, [&](int r, int c) {
    const std::string& a = v[r];
    const std::string& b = v[c];
    const std::size_t size = a.size() + 3 + b.size();
    PyObject* name;
    if (ascii[r] && ascii[c]) {
      name = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
      if (name != nullptr) {
        char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(name));
        std::memcpy(out, a.data(), a.size());
        std::memcpy(out + a.size(), " & ", 3);
        std::memcpy(out + a.size() + 3, b.data(), b.size());
      }
    } else {
      std::string joined;
      joined.reserve(size);
      joined.append(a).append(" & ").append(b);
      name = PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(size), nullptr);
    }
    if (name == nullptr) throw nb::python_error();
    PyList_SET_ITEM(names.ptr(), at++, name);
  });
  return nb::typed<nb::list, nb::str>(std::move(names));
}

}  // namespace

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

  m.def("connection_names", &connection_names, "v"_a, "diagonal"_a = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

}  // namespace lumo::py
