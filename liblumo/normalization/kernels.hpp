// Layout-aware normalization kernels (internal; see liblumo/detail/layout.hpp).
#pragma once

#include "liblumo/detail/layout.hpp"

namespace lumo::kernel {

void normalize_networks(const MatIn& m, const MatOut& out);
void scale_networks(const MatIn& m, const MatOut& out);

}  // namespace lumo::kernel
