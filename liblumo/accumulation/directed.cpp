// Directed moving-window accumulation in one pass over the lines (lines.hpp).
//
// For the present set L of a line (its responses) and its window set W (its
// ground, L ⊆ W), the line adds 1 to r → c for every r ∈ W and c ∈ L. The
// weights of the responses c of one line sit in one stretch of the network,
// positions c·n … c·n + n − 1, so each response adds a row of ones over W.
//
// Up to 64 codes the sets are bit masks; beyond, index lists.
#include "liblumo/accumulation/accumulation.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/accumulation/lines.hpp"

namespace lumo {

namespace {

using lines::lowest_bit;
using lines::Pass;

// Both count whole lines, in the pass's weight type W (see lines::run).
template <typename T, typename W>
void directed_masks(const Pass<T, W>& s) {
  const std::size_t n = s.n_codes;
  lines::each_response(s, [n](W* net, unsigned c, std::uint64_t, std::uint64_t reach) {
    W* into = net + static_cast<std::size_t>(c) * n;
    for (std::uint64_t m = reach; m != 0; m &= m - 1) into[lowest_bit(m)] += 1;
  });
}

template <typename T, typename W>
void directed_lists(const Pass<T, W>& s) {
  std::vector<std::size_t> on_line, in_reach;
  on_line.reserve(s.n_codes);
  in_reach.reserve(s.n_codes);
  for (std::size_t i = 0; i < s.n_lines; ++i) {
    const auto l = s.take(i);
    s.lists(l, on_line, in_reach);
    if (on_line.empty()) continue;
    W* net = s.network(i);
    for (const std::size_t c : on_line) {
      l.last[c] = l.k;
      W* into = net + c * s.n_codes;
      for (const std::size_t r : in_reach) into[r] += 1;
    }
  }
}

// n_codes², refused beyond 32 bits like the undirected connection count.
std::size_t directed_columns(std::size_t n_codes) {
  if (n_codes > 46340) {
    throw std::overflow_error("directed_window_networks: " + std::to_string(n_codes) +
                              " codes give more than " +
                              std::to_string(std::numeric_limits<std::int32_t>::max()) +
                              " directed connections");
  }
  return n_codes * n_codes;
}

template <typename T>
arma::mat networks_of(const arma::Mat<T>& presence, const arma::Col<std::int64_t>& conversation,
                      const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                      std::int64_t window) {
  // Counted in 32 bits: a unit's row of codes² weights is half the size of
  // doubles, and the rows of thousands of units stay in the cache as the
  // lines jump between them (at 10,000 units and 12 codes, 5.8 MB, not 11.5).
  return lines::run<std::uint32_t>(
      "directed_window_networks", presence, conversation, unit, n_units, window, directed_columns,
      [](const auto& pass) { directed_masks(pass); }, [](const auto& pass) { directed_lists(pass); });
}

}  // namespace

arma::mat directed_window_networks(const arma::Mat<std::uint8_t>& presence,
                                   const arma::Col<std::int64_t>& conversation,
                                   const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                                   std::int64_t window) {
  return networks_of(presence, conversation, unit, n_units, window);
}

arma::mat directed_window_networks(const arma::mat& values,
                                   const arma::Col<std::int64_t>& conversation,
                                   const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                                   std::int64_t window) {
  return networks_of(values, conversation, unit, n_units, window);
}

}  // namespace lumo
