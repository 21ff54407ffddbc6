#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

void register_door(nb::module_& m) { (void)m; }

}  // namespace lumo::py
