/*
 * Exposes the nested-code search to Python as one function, nesting_candidates, and the result
 * class it returns. A call passes the code matrix to the library kernel, copies the kernel's
 * Armadillo results into row-major arrays and stores these as Python objects in a small struct.
 * The registered class reads that struct for its properties, its repr and its pickled state.
 */
#include "liblumo/nesting/kernels.hpp"
#include "liblumo/nesting/nesting.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "marshal.hpp"
#include "register.hpp"
#include "result_class.hpp"

namespace lumo::py {

using namespace nb::literals;

namespace {

// Held by NestingCandidatesResult.
struct PyNestingCandidates {
  nb::object cooccurrence, pairs, containment, duplicates;
};

// Row i of containment belongs to row i of pairs: a sub on 40 lines that shares 39 with its parent
// gives 39 / 40 = 0.975.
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

// Counts and indices leave as int64 arrays: transposed straight into the
// result (an unsigned 64-bit count and its int64 share their bits below 2^63,
// and may be read through each other), not converted first and then copied.
IMat2 from_counts(const arma::umat& m) {
  // With a 32-bit arma::uword the cast below would read two counts as one and run past the end of
  // the matrix.
  static_assert(sizeof(arma::uword) == sizeof(std::int64_t), "64-bit counts");
  auto [buf, owner] = detail::new_buffer<std::int64_t>(m.n_elem);
  // Armadillo stores columns one after another, so the memory of a 2 × 3 matrix reads as 3 rows of
  // 2; hence n_cols is passed before n_rows.
  detail::transpose_copy(reinterpret_cast<const std::int64_t*>(m.memptr()), m.n_cols, m.n_rows,
                         buf);
  // The shape is that of m again, and owner keeps buf alive after this function returns.
  return IMat2(buf, {static_cast<std::size_t>(m.n_rows), static_cast<std::size_t>(m.n_cols)},
               owner);
}

}  // namespace

void register_nesting(nb::module_& m) {
  // The attribute order below is also the order of the pickled tuple. __setstate__ checks only its
  // length, so reordering them would load older pickles into the wrong fields.
  register_result_class<PyNestingCandidates>(
      m, "NestingCandidatesResult", kNestingCandidatesDoc,
      [](const PyNestingCandidates& s) {
        // The length of duplicates is taken first; an object without a length
        // raises its own Python error.
        const std::size_t d = nb::len(s.duplicates);
        // The length of an array is its first dimension: pairs of shape (3, 2) prints as pairs=3.
        const std::size_t k = nb::len(s.pairs);
        return "<NestingCandidatesResult pairs=" + std::to_string(k) +
               " duplicates=" + std::to_string(d) + ">";
      },
      attribute("cooccurrence", &PyNestingCandidates::cooccurrence),
      attribute("pairs", &PyNestingCandidates::pairs),
      attribute("containment", &PyNestingCandidates::containment),
      attribute("duplicates", &PyNestingCandidates::duplicates));

  m.def(
      "nesting_candidates",
      [](const A2& codes, double threshold, int min_rows) {
        const NestingCandidates r = lumo::kernel::nesting_candidates(rows_of(codes), threshold, min_rows);
        PyNestingCandidates out;
        // Converted once here; later attribute reads hand out these same objects.
        out.cooccurrence = nb::cast(from_counts(r.cooccurrence));
        out.pairs = nb::cast(from_counts(r.pairs));
        out.containment = nb::cast(from_vec(r.containment));
        out.duplicates = nb::cast(from_counts(r.duplicates));
        return out;
      },
      "codes"_a, "threshold"_a = 0.95, "min_rows"_a = 5,
      "Pairs of codes where one is (nearly) always coded with another.\n"
      "\n"
      "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
      "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
      "at least `threshold` of them also carry the parent, and the parent occurs\n"
      "on more lines than the two share. Codes with identical presence are\n"
      "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
      "signal is shared by every model; codebook and name signals are the caller's.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "codes     : ndarray (lines × codes)  — 0/1 or counts\n"
      "threshold : float in (0, 1], default 0.95\n"
      "min_rows  : int, default 5\n"
      "\n"
      "Returns NestingCandidatesResult.");
}

}  // namespace lumo::py
