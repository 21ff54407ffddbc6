// Moving-window accumulation in one pass over the lines.
//
// Whether a code lies in a line's window depends only on where it last
// occurred in the line's conversation: code y is in the window of the k-th
// line (k from 0) of its conversation iff its last earlier occurrence is at a
// position ≥ k − (window − 1), or at any position for window = 0. So the
// state is one last position per conversation and code, and the window never
// has to be walked. For the present set L of a line and its window set W
// (L ⊆ W), the line adds 1 to every pair r < c with r, c ∈ W and r or c ∈ L:
// each x ∈ L pairs with every y ∈ W \ {x}, except that a pair of two present
// codes is counted only from its lower code.
//
// Up to 64 codes the sets are bit masks; beyond, index lists. Both passes are
// written once for flags (nonzero = present) and code values (> 0 = present).
#include "liblumo/accumulation/accumulation.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/adjacency/adjacency.hpp"

namespace lumo {

namespace {

// Last position of a code that has not occurred yet: below every first
// position of a window, k − (window − 1) ≥ 1 − INT64_MAX.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

constexpr std::size_t kMaskCodes = 64;

inline bool present(std::uint8_t flag) { return flag != 0; }
inline bool present(double value) { return value > 0.0; }  // NaN compares false

// The lines, their state and the result, as the two passes below share them.
template <typename T>
struct Pass {
  const T* presence;                 // n_lines × n_codes, row-major
  const std::int64_t* conversation;  // n_lines
  const std::int64_t* unit;          // n_lines
  std::size_t n_lines;
  std::size_t n_codes;
  std::int64_t window;
  std::int64_t* last;  // n_conversations × n_codes, row-major, kNever at the start
  std::int64_t* seen;  // n_conversations: lines of the conversation so far
  double* networks;    // n_units × n_connections, row-major
  std::size_t n_connections;

  // First position of the window of the k-th line of a conversation.
  std::int64_t window_start(std::int64_t k) const { return window == 0 ? 0 : k - (window - 1); }

  // Line i, taken in file order: its code values, the last positions of its
  // conversation's codes, its position k in the conversation (counted here)
  // and the first position of its window.
  struct Line {
    const T* codes;
    std::int64_t* last;
    std::int64_t k, start;
  };
  Line take(std::size_t i) const {
    const auto g = static_cast<std::size_t>(conversation[i]);
    const std::int64_t k = seen[g]++;
    return {presence + i * n_codes, last + g * n_codes, k, window_start(k)};
  }
};

// Position of connection (r, c), r < c.
inline std::size_t pair_index(std::size_t r, std::size_t c) { return c * (c - 1) / 2 + r; }

inline unsigned lowest_bit(std::uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

template <typename T>
void accumulate_masks(const Pass<T>& s) {
  for (std::size_t i = 0; i < s.n_lines; ++i) {
    const auto [codes, last, k, start] = s.take(i);
    std::uint64_t line = 0, reach = 0;
    for (std::size_t y = 0; y < s.n_codes; ++y) {
      line |= std::uint64_t{present(codes[y])} << y;
      reach |= std::uint64_t{last[y] >= start} << y;
    }
    if (line == 0) continue;
    reach |= line;
    double* net = s.networks + static_cast<std::size_t>(s.unit[i]) * s.n_connections;
    for (std::uint64_t rest = line; rest != 0; rest &= rest - 1) {
      const unsigned x = lowest_bit(rest);
      last[x] = k;
      const std::uint64_t bit = std::uint64_t{1} << x;
      const std::uint64_t below = bit - 1;
      for (std::uint64_t m = reach & below & ~line; m != 0; m &= m - 1) {
        net[pair_index(lowest_bit(m), x)] += 1.0;
      }
      for (std::uint64_t m = reach & ~below & ~bit; m != 0; m &= m - 1) {
        net[pair_index(x, lowest_bit(m))] += 1.0;
      }
    }
  }
}

template <typename T>
void accumulate_lists(const Pass<T>& s) {
  std::vector<std::size_t> on_line, in_reach;
  on_line.reserve(s.n_codes);
  in_reach.reserve(s.n_codes);
  std::vector<std::uint8_t> on(s.n_codes, 0);
  for (std::size_t i = 0; i < s.n_lines; ++i) {
    const auto [codes, last, k, start] = s.take(i);
    on_line.clear();
    in_reach.clear();
    for (std::size_t y = 0; y < s.n_codes; ++y) {
      if (present(codes[y])) {
        on_line.push_back(y);
        in_reach.push_back(y);
        on[y] = 1;
      } else if (last[y] >= start) {
        in_reach.push_back(y);
      }
    }
    if (on_line.empty()) continue;
    double* net = s.networks + static_cast<std::size_t>(s.unit[i]) * s.n_connections;
    for (const std::size_t x : on_line) {
      last[x] = k;
      for (const std::size_t y : in_reach) {
        if (y > x) {
          net[pair_index(x, y)] += 1.0;
        } else if (y < x && on[y] == 0) {
          net[pair_index(y, x)] += 1.0;
        }
      }
    }
    for (const std::size_t x : on_line) on[x] = 0;
  }
}

// Checks one id column and returns its largest id (−1 when empty).
std::int64_t checked_ids(const arma::Col<std::int64_t>& ids, const char* name, std::size_t n_lines) {
  if (ids.n_elem != n_lines) {
    throw std::invalid_argument(std::string("window_networks: ") + name +
                                " must hold one id per line (got " + std::to_string(ids.n_elem) +
                                " for " + std::to_string(n_lines) + " lines)");
  }
  const std::int64_t* id = ids.memptr();
  std::int64_t largest = -1;
  for (std::size_t i = 0; i < n_lines; ++i) {
    if (id[i] < 0) {
      throw std::invalid_argument(std::string("window_networks: ") + name +
                                  " ids must be >= 0 (line " + std::to_string(i) + " has " +
                                  std::to_string(id[i]) + ")");
    }
    if (id[i] > largest) largest = id[i];
  }
  return largest;
}

template <typename T>
arma::mat networks_of(const arma::Mat<T>& presence, const arma::Col<std::int64_t>& conversation,
                      const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                      std::int64_t window) {
  if (n_units < 0) throw std::invalid_argument("window_networks: n_units must be >= 0");
  if (window < 0) {
    throw std::invalid_argument("window_networks: window must be >= 0 (0 = the whole conversation)");
  }
  const std::size_t n_codes = presence.n_rows;
  const std::size_t n_lines = presence.n_cols;
  const std::int64_t last_conversation = checked_ids(conversation, "conversation", n_lines);
  const std::int64_t last_unit = checked_ids(unit, "unit", n_lines);
  if (last_unit >= n_units) {
    std::size_t line = 0;
    while (unit[line] < n_units) ++line;
    throw std::invalid_argument("window_networks: unit id " + std::to_string(unit[line]) +
                                " on line " + std::to_string(line) + " is not below n_units = " +
                                std::to_string(n_units));
  }
  const int n_connections =
      checked_pair_count(static_cast<std::int64_t>(n_codes), false, "window_networks");

  arma::mat networks(static_cast<arma::uword>(n_connections), static_cast<arma::uword>(n_units),
                     arma::fill::zeros);
  if (n_connections == 0 || n_lines == 0) return networks;

  const auto n_conversations = static_cast<arma::uword>(last_conversation) + 1;
  arma::Mat<std::int64_t> last(n_codes, n_conversations);
  last.fill(kNever);
  arma::Col<std::int64_t> seen(n_conversations, arma::fill::zeros);

  const Pass<T> pass{presence.memptr(), conversation.memptr(), unit.memptr(), n_lines,
                     n_codes, window, last.memptr(), seen.memptr(), networks.memptr(),
                     static_cast<std::size_t>(n_connections)};
  if (n_codes <= kMaskCodes) {
    accumulate_masks(pass);
  } else {
    accumulate_lists(pass);
  }
  return networks;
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
