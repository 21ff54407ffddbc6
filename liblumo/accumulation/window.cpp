// Moving-window accumulation in one pass over the lines (lines.hpp).
//
// For the present set L of a line and its window set W (L ⊆ W), the line
// adds 1 to every pair r < c with r, c ∈ W and r or c ∈ L: each x ∈ L pairs
// with every y ∈ W \ {x}, except that a pair of two present codes is counted
// only from its lower code.
//
// Up to 64 codes the sets are bit masks; beyond, index lists. Both passes are
// written once for flags (nonzero = present) and code values (> 0 = present).
#include "liblumo/accumulation/accumulation.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "liblumo/accumulation/lines.hpp"
#include "liblumo/adjacency/adjacency.hpp"

namespace lumo {

namespace {

using lines::lowest_bit;
using lines::Pass;

// Position of connection (r, c), r < c.
inline std::size_t pair_index(std::size_t r, std::size_t c) { return c * (c - 1) / 2 + r; }

// Both count whole lines, in the pass's weight type W (see lines::run).
template <typename T, typename W>
void accumulate_masks(const Pass<T, W>& s) {
  lines::each_response(s, [](W* net, unsigned x, std::uint64_t line, std::uint64_t reach) {
    const std::uint64_t bit = std::uint64_t{1} << x;
    const std::uint64_t below = bit - 1;
    for (std::uint64_t m = reach & below & ~line; m != 0; m &= m - 1) {
      net[pair_index(lowest_bit(m), x)] += 1;
    }
    for (std::uint64_t m = reach & ~below & ~bit; m != 0; m &= m - 1) {
      net[pair_index(x, lowest_bit(m))] += 1;
    }
  });
}

template <typename T, typename W>
void accumulate_lists(const Pass<T, W>& s) {
  std::vector<std::size_t> on_line, in_reach;
  on_line.reserve(s.n_codes);
  in_reach.reserve(s.n_codes);
  std::vector<std::uint8_t> on(s.n_codes, 0);
  for (std::size_t i = 0; i < s.n_lines; ++i) {
    const auto l = s.take(i);
    s.lists(l, on_line, in_reach);
    if (on_line.empty()) continue;
    for (const std::size_t x : on_line) on[x] = 1;
    W* net = s.network(i);
    for (const std::size_t x : on_line) {
      l.last[x] = l.k;
      for (const std::size_t y : in_reach) {
        if (y > x) {
          net[pair_index(x, y)] += 1;
        } else if (y < x && on[y] == 0) {
          net[pair_index(y, x)] += 1;
        }
      }
    }
    for (const std::size_t x : on_line) on[x] = 0;
  }
}

template <typename T>
arma::mat networks_of(const arma::Mat<T>& presence, const arma::Col<std::int64_t>& conversation,
                      const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                      std::int64_t window) {
  const auto columns = [](std::size_t n_codes) {
    return static_cast<std::size_t>(
        checked_pair_count(static_cast<std::int64_t>(n_codes), false, "window_networks"));
  };
  // Counted in 32 bits, as the directed kernel counts: the units' rows are
  // half the size of doubles, so more of them stay in the cache as the lines
  // jump between units (10,000 units × 66 connections: 2.6 MB, not 5.3).
  return lines::run<std::uint32_t>(
      "window_networks", presence, conversation, unit, n_units, window, columns,
      [](const auto& pass) { accumulate_masks(pass); },
      [](const auto& pass) { accumulate_lists(pass); });
}

}  // namespace

arma::mat window_networks(const arma::Mat<std::uint8_t>& presence,
                          const arma::Col<std::int64_t>& conversation,
                          const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                          std::int64_t window) {
  return networks_of(presence, conversation, unit, n_units, window);
}

arma::mat window_networks(const arma::mat& values, const arma::Col<std::int64_t>& conversation,
                          const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                          std::int64_t window) {
  return networks_of(values, conversation, unit, n_units, window);
}

}  // namespace lumo
