// trajectory registers in two halves: curves (fit, evaluation) first, then the
// distances between curves and point sequences.
#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

void register_trajectory_curves(nb::module_& m);
void register_trajectory_distances(nb::module_& m);

void register_trajectory(nb::module_& m) {
  register_trajectory_curves(m);
  register_trajectory_distances(m);
}

}  // namespace lumo::py
