/*
 * Sizes and enumerates the pairs of a code list: each builder first gets its pair count from one
 * overflow-checked formula, allocates exactly that many entries, then fills them through
 * for_each_connection, whose visits must match that count.
 */
#include "liblumo/adjacency/adjacency.hpp"

#include <limits>
#include <stdexcept>

namespace lumo {

// n·(n ∓ 1)/2 in 64-bit: the product of two 32-bit values always fits, and is
// always even, so the division is exact.
int checked_pair_count(std::int64_t n, bool diagonal, const char* routine) {
  const std::int64_t k = diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
  // Without the diagonal n = 65536 is the largest that passes (2147450880 pairs); with it, 65535.
  if (k > std::numeric_limits<int>::max()) {
    throw std::overflow_error(std::string(routine) + ": pair count for n = " + std::to_string(n) +
                              " does not fit a 32-bit integer");
  }
  return static_cast<int>(k);
}

int choose_two(int n) { return checked_pair_count(n, false, "choose_two"); }

int n_connections(int n, bool diagonal) { return checked_pair_count(n, diagonal, "n_connections"); }

arma::Mat<std::int64_t> connection_indices(int len, int row, bool diagonal) {
  // Needed before counting: len = -2 would give 3 strict pairs while the loop visits none.
  if (len < 0) throw std::invalid_argument("connection_indices: len must be >= 0");
  const int k = checked_pair_count(len, diagonal, "connection_indices");
  if (row == -1) {
    arma::Mat<std::int64_t> pairs(2, k);
    std::int64_t* out = pairs.memptr();  // column-major: (r, c) pairs are adjacent
    // For len = 3 without the diagonal, memory reads 0,1, 0,2, 1,2.
    for_each_connection(len, diagonal, [&](int r, int c) {
      *out++ = r;
      *out++ = c;
    });
    return pairs;
  }
  arma::Mat<std::int64_t> one(1, k, arma::fill::zeros);
  // The zero fill is itself the result for other selectors.
  if (row != 0 && row != 1) return one;
  std::int64_t* out = one.memptr();
  for_each_connection(len, diagonal, [&](int r, int c) { *out++ = (row == 0) ? r : c; });
  return one;
}

std::vector<std::string> connection_names(const std::vector<std::string>& v, bool diagonal) {
  const int k = checked_pair_count(static_cast<std::int64_t>(v.size()), diagonal, "connection_names");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(k));
  for_each_connection(static_cast<int>(v.size()), diagonal, [&](int r, int c) {
    std::string name;
    // The 3 is the length of " & ", so the appends need no regrowth.
    name.reserve(v[r].size() + 3 + v[c].size());
    name.append(v[r]).append(" & ").append(v[c]);
    names.push_back(std::move(name));
  });
  return names;
}

}  // namespace lumo
