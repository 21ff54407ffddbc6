// Layout-aware door kernels (internal; see liblumo/detail/layout.hpp).
#pragma once

#include <vector>

#include "liblumo/detail/layout.hpp"

namespace lumo::kernel {

// Only block.order picks the walk, so with several columns out must have the same order.
void lookback_block(const MatIn& block, int lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<int>& segment_ids,
                    const MatOut& out);
// Same order rule; the row-major walk reads the previous average back from out.
void ema_block(const MatIn& block, double alpha, const std::vector<int>& segment_ids,
               const MatOut& out);

}  // namespace lumo::kernel
