#include "liblumo/normalization/normalization.hpp"

#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

using namespace nb::literals;

void register_normalization(nb::module_& m) {
  m.def(
      "normalize_networks", [](const A2& x) { return from_mat(lumo::normalize_networks(to_mat(x))); },
      "m"_a,
      "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left "
      "unchanged.");

  m.def(
      "scale_networks", [](const A2& x) { return from_mat(lumo::scale_networks(to_mat(x))); },
      "m"_a,
      "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

}  // namespace lumo::py
