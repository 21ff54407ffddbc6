// liblumo — what the window kernels of accumulation.hpp share: the checks of
// their arguments and the one pass over the lines in file order.
//
// Whether a code lies in a line's window depends only on where it last
// occurred in the line's conversation: code y is in the window of the k-th
// line (k from 0) of its conversation iff its last earlier occurrence is at a
// position ≥ k − (window − 1), or at any position for window = 0. So the
// state is one last position per conversation and code, and the window never
// has to be walked. Internal to the library: not installed.
#pragma once

#include <armadillo>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace lumo {
namespace lines {

// Last position of a code that has not occurred yet: below every first
// position of a window, k − (window − 1) ≥ 1 − INT64_MAX.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

// Up to this many codes the sets of a line are bit masks; beyond, index lists.
constexpr std::size_t kMaskCodes = 64;

constexpr std::size_t kCacheLine = 64;

inline bool present(std::uint8_t flag) { return flag != 0; }
inline bool present(double value) { return value > 0.0; }  // NaN compares false

inline unsigned lowest_bit(std::uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

// The lines, their state and the result, as a kernel's pass shares them.
// W is what the result is counted in while the pass runs: double, or a
// whole-number type the kernel's counts fit in (see run).
template <typename T, typename W = double>
struct Pass {
  const T* presence;                 // n_lines × n_codes, row-major
  const std::int64_t* conversation;  // n_lines
  const std::int64_t* unit;          // n_lines
  std::size_t n_lines;
  std::size_t n_codes;
  std::int64_t window;
  std::int64_t* last;  // n_conversations × n_codes, row-major, kNever at the start
  std::int64_t* seen;  // n_conversations: lines of the conversation so far
  W* networks;         // n_units × n_columns, row-major
  std::size_t n_columns;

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

  // The codes present on a line and the codes of its window (the present
  // ones included), as bit masks (up to kMaskCodes codes).
  struct Masks {
    std::uint64_t line, reach;
  };
  Masks masks(const Line& l) const {
    std::uint64_t line = 0, reach = 0;
    for (std::size_t y = 0; y < n_codes; ++y) {
      line |= std::uint64_t{present(l.codes[y])} << y;
      reach |= std::uint64_t{l.last[y] >= l.start} << y;
    }
    return {line, line | reach};
  }

  // The same as index lists, the present codes in both, in code order.
  void lists(const Line& l, std::vector<std::size_t>& on_line,
             std::vector<std::size_t>& in_reach) const {
    on_line.clear();
    in_reach.clear();
    for (std::size_t y = 0; y < n_codes; ++y) {
      if (present(l.codes[y])) {
        on_line.push_back(y);
        in_reach.push_back(y);
      } else if (l.last[y] >= l.start) {
        in_reach.push_back(y);
      }
    }
  }

  // The network row of the unit of line i.
  W* network(std::size_t i) const {
    return networks + static_cast<std::size_t>(unit[i]) * n_columns;
  }

  // Asks for the state a later line i will touch: its conversation's last
  // positions and line count, and its unit's network row. Lines of
  // interleaved conversations and units land anywhere in these arrays (at
  // 50,000 conversations and 10,000 units, megabytes apart), so without it
  // every line waits on two or three cache misses in turn.
  void prefetch(std::size_t i) const {
    if (i >= n_lines) return;
    const auto g = static_cast<std::size_t>(conversation[i]);
    __builtin_prefetch(last + g * n_codes, 1);
    __builtin_prefetch(seen + g, 1);
    const char* row = reinterpret_cast<const char*>(network(i));
    const std::size_t bytes = n_columns * sizeof(W);
    for (std::size_t b = 0; b < bytes; b += kCacheLine) __builtin_prefetch(row + b, 1);
  }
};

// How many lines ahead Pass::prefetch looks: far enough for a miss to main
// memory to be over when the line comes, near enough for the lines between to
// stay in the cache.
constexpr std::size_t kPrefetchLines = 16;

// The pass over the lines with masks: for every line with a present code,
// in file order, and every present code x of it, in code order, records x's
// position and calls add(net, x, line, reach), net the unit's network row.
template <typename T, typename W, typename Add>
void each_response(const Pass<T, W>& s, Add add) {
  for (std::size_t i = 0; i < s.n_lines; ++i) {
    s.prefetch(i + kPrefetchLines);
    const auto l = s.take(i);
    const auto [line, reach] = s.masks(l);
    if (line == 0) continue;
    W* net = s.network(i);
    for (std::uint64_t rest = line; rest != 0; rest &= rest - 1) {
      const unsigned x = lowest_bit(rest);
      l.last[x] = l.k;
      add(net, x, line, reach);
    }
  }
}

// Checks one id column and returns its largest id (−1 when empty).
inline std::int64_t checked_ids(const arma::Col<std::int64_t>& ids, const std::string& routine,
                                const char* name, std::size_t n_lines) {
  if (ids.n_elem != n_lines) {
    throw std::invalid_argument(routine + ": " + name + " must hold one id per line (got " +
                                std::to_string(ids.n_elem) + " for " + std::to_string(n_lines) +
                                " lines)");
  }
  const std::int64_t* id = ids.memptr();
  std::int64_t largest = -1;
  for (std::size_t i = 0; i < n_lines; ++i) {
    if (id[i] < 0) {
      throw std::invalid_argument(routine + ": " + name + " ids must be >= 0 (line " +
                                  std::to_string(i) + " has " + std::to_string(id[i]) + ")");
    }
    if (id[i] > largest) largest = id[i];
  }
  return largest;
}

// Checks the arguments (before any work), makes the state and the zero
// result (n_columns × n_units, n_columns from columns(n_codes)), and runs
// masks(pass) up to kMaskCodes codes, lists(pass) beyond, each called with a
// Pass<T, W>.
//
// With W a whole-number type the pass counts in W and the counts become the
// doubles of the result at the end: the same numbers as adding 1.0 to doubles
// (a count is at most the number of lines, exact in both), in a result a half
// (std::uint32_t) of the size while the lines jump between units' rows. It
// does so only when no count can pass W's largest value (fewer lines than
// that); else it counts in double.
template <typename W = double, typename T, typename Columns, typename Masks, typename Lists>
arma::mat run(const std::string& routine, const arma::Mat<T>& presence,
              const arma::Col<std::int64_t>& conversation, const arma::Col<std::int64_t>& unit,
              std::int64_t n_units, std::int64_t window, Columns columns, Masks masks,
              Lists lists) {
  if (n_units < 0) throw std::invalid_argument(routine + ": n_units must be >= 0");
  if (window < 0) {
    throw std::invalid_argument(routine + ": window must be >= 0 (0 = the whole conversation)");
  }
  const std::size_t n_codes = presence.n_rows;
  const std::size_t n_lines = presence.n_cols;
  const std::int64_t last_conversation = checked_ids(conversation, routine, "conversation", n_lines);
  const std::int64_t last_unit = checked_ids(unit, routine, "unit", n_lines);
  if (last_unit >= n_units) {
    std::size_t line = 0;
    while (unit[line] < n_units) ++line;
    throw std::invalid_argument(routine + ": unit id " + std::to_string(unit[line]) + " on line " +
                                std::to_string(line) + " is not below n_units = " +
                                std::to_string(n_units));
  }
  const std::size_t n_columns = columns(n_codes);
  const auto rows = static_cast<arma::uword>(n_columns);
  const auto cols = static_cast<arma::uword>(n_units);
  if (n_columns == 0 || n_lines == 0) return arma::mat(rows, cols, arma::fill::zeros);

  const auto n_conversations = static_cast<arma::uword>(last_conversation) + 1;
  arma::Mat<std::int64_t> last(n_codes, n_conversations);
  last.fill(kNever);
  arma::Col<std::int64_t> seen(n_conversations, arma::fill::zeros);

  const auto pass_into = [&](auto* into) {
    using Weight = std::remove_pointer_t<decltype(into)>;
    const Pass<T, Weight> pass{presence.memptr(), conversation.memptr(), unit.memptr(), n_lines,
                               n_codes, window, last.memptr(), seen.memptr(), into, n_columns};
    if (n_codes <= kMaskCodes) {
      masks(pass);
    } else {
      lists(pass);
    }
  };
  if constexpr (!std::is_same_v<W, double>) {
    if (n_lines < static_cast<std::size_t>(std::numeric_limits<W>::max())) {
      arma::Mat<W> counts(rows, cols, arma::fill::zeros);
      pass_into(counts.memptr());
      return arma::conv_to<arma::mat>::from(counts);
    }
  }
  arma::mat networks(rows, cols, arma::fill::zeros);
  pass_into(networks.memptr());
  return networks;
}

}  // namespace lines
}  // namespace lumo
