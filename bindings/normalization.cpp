/*
 * Exposes two ways of scaling network rows by their L2 norms, each returning an array of the
 * input's shape.
 */
#include "liblumo/normalization/kernels.hpp"
#include "liblumo/normalization/normalization.hpp"

#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

using namespace nb::literals;

void register_normalization(nb::module_& m) {
  m.def(
      "normalize_networks", [](const A2& x) { return same_shape(x, lumo::kernel::normalize_networks); },
      "m"_a,
      "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left "
      "unchanged.");

  // Rows with norms 5 and 10 are both divided by 10 and end at 0.5 and 1.
  m.def(
      "scale_networks", [](const A2& x) { return same_shape(x, lumo::kernel::scale_networks); },
      "m"_a,
      "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

}  // namespace lumo::py
