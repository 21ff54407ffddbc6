/*
 * Binds two smoothing kernels that read the NumPy block in place and write straight into the
 * result. same_shape builds the input view and a fresh output of equal shape, then calls the
 * lambda, which supplies the remaining parameters.
 */
#include "liblumo/door/door.hpp"
#include "liblumo/door/kernels.hpp"

#include <nanobind/stl/vector.h>

#include "marshal.hpp"
#include "register.hpp"

namespace lumo::py {

using namespace nb::literals;

void register_door(nb::module_& m) {
  m.def(
      "lookback_block",
      [](const A2& block, int lookback_size, bool aggregate_mean, bool weighting_linear,
         const std::vector<int>& segment_ids) {
        // Capturing by reference works because same_shape runs the lambda before returning, while
        // the parameters still exist.
        return same_shape(block, [&](const auto& in, const auto& out) {
          lumo::kernel::lookback_block(in, lookback_size, aggregate_mean, weighting_linear,
                                       segment_ids, out);
        });
      },
      "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false,
      "weighting_linear"_a = false, "segment_ids"_a = std::vector<int>{},
      "Apply sliding lookback window pool over a block of connection counts.");

  m.def(
      "ema_block",
      [](const A2& block, double alpha, const std::vector<int>& segment_ids) {
        // The kernel's result travels through out; the lambda itself returns nothing.
        return same_shape(block, [&](const auto& in, const auto& out) {
          lumo::kernel::ema_block(in, alpha, segment_ids, out);
        });
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = std::vector<int>{},
      "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

}  // namespace lumo::py
