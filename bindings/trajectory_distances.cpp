#include "marshal.hpp"

namespace lumo::py {

void register_trajectory_distances(nb::module_& m) { (void)m; }

}  // namespace lumo::py
