// Layout-aware nesting kernel (internal; see liblumo/detail/layout.hpp).
#pragma once

#include "liblumo/detail/layout.hpp"
#include "liblumo/nesting/nesting.hpp"

namespace lumo::kernel {

NestingCandidates nesting_candidates(const MatIn& codes, double threshold, int min_rows);

}  // namespace lumo::kernel
