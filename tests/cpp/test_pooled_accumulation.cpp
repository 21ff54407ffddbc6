// pooled_networks against door's kernels: per-line products pooled by
// lookback_block / ema_block (segments: the conversations, sorted stably),
// summed per unit in line order — bit for bit.
#include <gtest/gtest.h>

#include <armadillo>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "liblumo/accumulation/pooled.hpp"
#include "liblumo/door/door.hpp"

namespace {

using Ids = arma::Col<std::int64_t>;

// One column of values per line, with the conversation and unit of line i at index i of the two id
// vectors.
struct Lines {
  arma::mat values;  // codes × lines
  Ids conversation, unit;
};

Lines random_lines(std::size_t n, std::size_t n_codes, bool whole, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Lines l{arma::mat(n_codes, n), Ids(n), Ids(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t y = 0; y < n_codes; ++y) {
      // About half the values are zero. Whole mode yields 0, 1 or 2; otherwise the values are
      // fractions, whose sums round differently when the order of addition changes.
      const double v = u(rng) < 0.5 ? 0.0 : (whole ? std::floor(u(rng) * 3) : u(rng));
      l.values(y, i) = v;
    }
    l.conversation[i] = static_cast<std::int64_t>(rng() % 4);
    // Ids run from 0 to 4, which is why the callers pass five units and by_door sums into five
    // columns.
    l.unit[i] = static_cast<std::int64_t>(rng() % 5);
  }
  return l;
}

// The door route: products (lines × connections) in conversation order,
// pooled, put back in line order and summed per unit.
arma::mat by_door(const Lines& l, const lumo::PooledModel& m) {
  const std::size_t n = l.values.n_cols, c = l.values.n_rows, d = c * (c - 1) / 2;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps the lines of a conversation in their original order, so that each window looks
  // back over the right lines.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return l.conversation[a] < l.conversation[b]; });
  arma::mat per_line(n, d);
  std::vector<int> segments(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = 0;
    // Pairs run through the upper triangle column by column: (0,1), (0,2), (1,2), (0,3) and so on.
    // Five codes give ten connections.
    for (std::size_t hi = 1; hi < c; ++hi)
      for (std::size_t lo = 0; lo < hi; ++lo)
        per_line(i, k++) = l.values(lo, order[i]) * l.values(hi, order[i]);
    segments[i] = static_cast<int>(l.conversation[order[i]]);
  }
  // A window of 0 stands for the whole conversation so far: n rows are at least as long as any
  // segment.
  const int size = m.window > 0 ? static_cast<int>(m.window) : static_cast<int>(n);
  const arma::mat pooled = m.ema ? lumo::ema_block(per_line, m.alpha, segments)
                                 : lumo::lookback_block(per_line, size, false, m.linear, segments);
  arma::mat back(n, d);
  for (std::size_t i = 0; i < n; ++i) back.row(order[i]) = pooled.row(i);
  arma::mat nets(d, 5, arma::fill::zeros);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < d; ++k) nets(k, l.unit[i]) += back(i, k);
  return nets;
}

struct Case {
  bool ema;
  double alpha;
  std::int64_t window;
  bool linear;
};

// Printed by its fields: GoogleTest's default prints the object's bytes, padding included,
// which are never written (valgrind reports them).
void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.ema ? "ema" : "pooled") << " alpha=" << c.alpha << " window=" << c.window
      << (c.linear ? " linear" : "");
}

// Each Case is run as a separate test through GetParam().
class PooledAgainstDoor : public ::testing::TestWithParam<Case> {};

TEST_P(PooledAgainstDoor, SameBits) {
  const Case p = GetParam();
  lumo::PooledModel m;
  m.ema = p.ema;
  m.alpha = p.alpha;
  m.window = p.window;
  m.linear = p.linear;
  for (bool whole : {true, false}) {
    const Lines l = random_lines(300, 5, whole, 11);
    const lumo::PooledNetworks got =
        lumo::pooled_networks(l.values, l.conversation, l.unit, 5, arma::mat(), m);
    const arma::mat want = by_door(l, m);
    ASSERT_EQ(got.networks.n_elem, want.n_elem);
    // Compares bytes and not values, so even 0.0 against -0.0 fails. The element count is asserted
    // first, which keeps memcmp inside both buffers.
    EXPECT_EQ(0, std::memcmp(got.networks.memptr(), want.memptr(), want.n_elem * sizeof(double)))
        << "whole = " << whole;
  }
}

// The windows cover a single line, a few lines, 40 lines out of roughly 75 per conversation, and 0
// for no limit.
INSTANTIATE_TEST_SUITE_P(Models, PooledAgainstDoor,
                         ::testing::Values(Case{false, 0, 1, false}, Case{false, 0, 3, false},
                                           Case{false, 0, 3, true}, Case{false, 0, 40, true},
                                           Case{false, 0, 0, false}, Case{false, 0, 0, true},
                                           Case{true, 0.3, 0, false}, Case{true, 1.0, 0, false}));

TEST(PooledNetworks, RefusesBadArguments) {
  const Lines l = random_lines(10, 3, true, 3);
  lumo::PooledModel m;
  m.window = 2;
  EXPECT_THROW(lumo::pooled_networks(l.values, l.conversation, l.unit, 2, arma::mat(), m),
               std::invalid_argument);  // a unit id ≥ n_units
  // Three conversation ids for ten lines.
  EXPECT_THROW(lumo::pooled_networks(l.values, l.conversation.head(3), l.unit, 5, arma::mat(), m),
               std::invalid_argument);
  // Three codes make 3 · 2 / 2 = 3 connections, so a lead with two rows does not fit.
  EXPECT_THROW(lumo::pooled_networks(l.values, l.conversation, l.unit, 5, arma::mat(2, 1), m),
               std::invalid_argument);  // a lead of 2 connections for 3
}

}  // namespace
