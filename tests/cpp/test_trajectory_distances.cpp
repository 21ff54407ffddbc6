/*
 * Checks the library's trajectory distances, from the quadrature rule up to integrated, lagged and
 * turn-lag distances and the correlation of pairwise distances. Expected values come from a stored
 * table, from closed forms, or from slow reference routines here that follow the definitions
 * directly. Where a reference routine exists, results are compared bit for bit, so the order of
 * floating-point operations matters on both sides. Random trials use seeded generators in those
 * comparisons and so repeat on a given platform.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "liblumo/trajectory/trajectory.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct NodeWeight {
  double node, weight;
};

// numpy.polynomial.legendre.leggauss(32), written by tests/fixtures/make_leggauss32.py.
const NodeWeight kLegGauss32[] = {
#include "../fixtures/leggauss32.inc"
};

// Stricter than ==: it tells 0.0 from -0.0 and exposes a difference in the last bit, yet accepts
// two NaNs with the same representation.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ------------------------------------------------------------------ quadrature

TEST(GaussLegendre32, MatchesNumpyLeggaussAndIntegratesDegree63Exactly) {
  const lumo::QuadratureRule& rule = lumo::gauss_legendre_32();
  ASSERT_EQ(rule.nodes.n_elem, 32u);
  ASSERT_EQ(rule.weights.n_elem, 32u);
  for (arma::uword j = 0; j < 32; ++j) {
    EXPECT_NEAR(rule.nodes[j], kLegGauss32[j].node, 1e-15) << j;
    EXPECT_NEAR(rule.weights[j], kLegGauss32[j].weight, 1e-15) << j;
  }
  // ∫₋₁¹ x^k dx = 2/(k + 1) for even k, 0 for odd k; the rule is exact to degree 63.
  for (int k = 0; k <= 63; ++k) {
    double sum = 0.0;
    for (arma::uword j = 0; j < 32; ++j) sum += rule.weights[j] * std::pow(rule.nodes[j], k);
    EXPECT_NEAR(sum, k % 2 == 0 ? 2.0 / (k + 1) : 0.0, 1e-14) << k;
  }
}

// The first request in this process comes from many threads at once; all of
// them must receive the one table, with identical contents.
TEST(GaussLegendre32, FirstUseFromManyThreadsBuildsOneTable) {
  constexpr int kThreads = 8;
  // Acts as a starting gate: each thread adds one and waits until all eight have arrived, so their
  // calls to the library overlap as much as possible.
  std::atomic<int> ready{0};
  std::vector<const lumo::QuadratureRule*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while threads run. Each thread
    // writes only its own slot of seen, so no lock is needed.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Yielding, not spinning: under valgrind, which runs one thread at a time, a
      // spinning thread kept the others from arriving for minutes.
      while (ready.load() < kThreads) std::this_thread::yield();
      seen[t] = &lumo::gauss_legendre_32();
    });
  }
  // Joining comes before any read of seen; it makes the threads' writes visible here and ends
  // their use of the local variables captured by reference.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // Compares addresses, not contents: equal tables built separately would still fail.
    ASSERT_EQ(seen[t], seen[0]);
  }
  const lumo::QuadratureRule& rule = *seen[0];
  for (arma::uword j = 0; j < 32; ++j) {
    EXPECT_NEAR(rule.nodes[j], kLegGauss32[j].node, 1e-15);
    EXPECT_NEAR(rule.weights[j], kLegGauss32[j].weight, 1e-15);
  }
}

// ------------------------------------------------------------------ integrated and lagged distance

TEST(IntegratedDistance, IntervalRulesAndConstantDistance) {
  // The vectors are polynomial coefficients, constant term first, and an empty one is the zero
  // polynomial. The curves are then the fixed points (1, 0) and (0, 0), one unit apart.
  const arma::vec one{1.0}, zero{0.0}, none;
  // Unit distance everywhere: the integral is the interval length.
  EXPECT_NEAR(lumo::integrated_distance(one, zero, none, none, 0.0, 1.0), 1.0, 1e-14);
  EXPECT_NEAR(lumo::integrated_distance(one, zero, none, none, -1.0, 2.0), 3.0, 1e-14);
  // An empty or reversed interval gives 0, not a negative integral.
  EXPECT_EQ(lumo::integrated_distance(one, zero, none, none, 0.5, 0.5), 0.0);
  EXPECT_EQ(lumo::integrated_distance(one, zero, none, none, 2.0, -1.0), 0.0);
  // NaN bounds must yield NaN. A bare "upper > lower" test would be false for them and send them
  // down the zero path of the reversed interval.
  EXPECT_TRUE(std::isnan(lumo::integrated_distance(one, zero, none, none, kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(lumo::integrated_distance(one, zero, none, none, 0.0, kNaN)));
  EXPECT_TRUE(std::isnan(lumo::integrated_distance(arma::vec{1.0, kNaN}, zero, none, none, 0, 1)));
  const arma::vec cx{0.3, -1.0, 2.0}, cy{1.0, 0.5};
  // Identical coefficients cancel exactly before the square root, so exact zero is expected even
  // on a long interval.
  EXPECT_EQ(lumo::integrated_distance(cx, cy, cx, cy, -3.0, 4.0), 0.0);
}

TEST(LaggedDistance, LagZeroIsTheIntegratedDistanceOnTheUnitInterval) {
  // The coefficient vectors differ in length on purpose; each coordinate may have its own degree.
  const arma::vec fx{0.1, 2.0, -3.0, 1.5}, fy{-0.4, 0.7}, lx{1.0, -0.5, 0.25}, ly{0.0, 0.0, 3.0};
  EXPECT_TRUE(same_bits(lumo::lagged_distance(fx, fy, lx, ly, 0.0),
                        lumo::integrated_distance(fx, fy, lx, ly, 0.0, 1.0)));
}

TEST(LaggedDistance, MeanOverWindowAndLagBounds) {
  const arma::vec none;
  // Two fixed points 5 apart: the mean is 5 for every admissible lag.
  for (double lag : {0.0, 0.3, 0.9, 0.998}) {
    EXPECT_NEAR(lumo::lagged_distance(arma::vec{3.0}, arma::vec{4.0}, none, none, lag), 5.0, 1e-13)
        << lag;
  }
  // The follower retraces the leader 0.25 later.
  const arma::vec leader{0.0, 1.0}, follower{-0.25, 1.0};
  EXPECT_NEAR(lumo::lagged_distance(follower, none, leader, none, 0.25), 0.0, 1e-15);
  EXPECT_NEAR(lumo::lagged_distance(follower, none, leader, none, 0.0), 0.25, 1e-15);
  // Lags below zero, from 0.999 upwards, or NaN return 0. That is also the result for coinciding
  // curves, so a caller cannot tell the two apart by the value alone.
  for (double lag : {-1e-300, -0.5, 0.999, 1.0, 7.0, kInf, kNaN}) {
    EXPECT_EQ(lumo::lagged_distance(arma::vec{3.0}, arma::vec{4.0}, none, none, lag), 0.0) << lag;
  }
}

// ------------------------------------------------------------------ signed turn lag

// The matching rule as stated: scan times_b from entry 0 for every row.
lumo::TurnLagResult plain_scan(const arma::mat& a, const arma::mat& b, const arma::vec& ta,
                               const arma::vec& tb, int delta) {
  lumo::TurnLagResult r;
  const arma::uword n_a = a.n_rows, n_b = b.n_rows;
  if (n_a == 0 || n_b == 0) return r;
  int count = 0;
  double sum = 0.0;
  for (arma::uword j = 0; j < n_a; ++j) {
    // A positive delta looks further back in B. With ta[j] = 5 and delta = 2 the target is 3; for
    // tb = 1, 3, 4 the scan stops at c = 2 and pairs the row with entry 1, at time 3.
    const double target = ta[j] - static_cast<double>(delta);
    arma::uword c = 0;
    while (c < n_b && tb[c] <= target) ++c;
    // A row with no partner adds to neither the count nor the sum, so the mean covers paired rows
    // only.
    if (c == 0) continue;
    const double dx = a(j, 0) - b(c - 1, 0);
    const double dy = a(j, 1) - b(c - 1, 1);
    count = count + 1;
    // Rows are added in index order. Rounding depends on that order, so the library must add in
    // the same order to match bit for bit.
    sum = std::sqrt(dx * dx + dy * dy) + sum;
  }
  r.valid_count = count;
  // Without any pair the mean is defined as 0.0, which avoids 0/0; valid_count tells this from a
  // true zero distance.
  r.mean_distance = count > 0 ? sum / count : 0.0;
  return r;
}

// Times on a coarse integer grid (many ties), in one of several shapes:
// ascending, descending, shuffled, or shuffled with NaN and ±inf sprinkled in.
arma::vec random_times(std::mt19937_64& rng, arma::uword n, int shape) {
  // Nineteen possible values make ties common, which exercises the "<=" in the matching rule.
  std::uniform_int_distribution<int> grid(-6, 12);
  arma::vec t(n);
  for (arma::uword k = 0; k < n; ++k) t[k] = grid(rng);
  if (shape == 0) t = arma::sort(t);
  if (shape == 1) t = arma::sort(t, "descend");
  if (shape == 3) {
    // Each special value replaces about one entry in ten. A NaN or +inf in times_b ends the scan
    // for finite targets, while -inf is passed over.
    std::uniform_int_distribution<int> pick(0, 9);
    for (arma::uword k = 0; k < n; ++k) {
      const int p = pick(rng);
      if (p == 0) t[k] = kNaN;
      if (p == 1) t[k] = kInf;
      if (p == 2) t[k] = -kInf;
    }
  }
  return t;
}

TEST(SignedTurnLag, PartnerSearchIsBitIdenticalToThePlainScan) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> size(0, 40);
  std::uniform_int_distribution<int> shape(0, 3);
  for (int trial = 0; trial < 400; ++trial) {
    // Sizes start at 0, so empty trajectories occur among the trials.
    const arma::uword n_a = size(rng), n_b = size(rng);
    // The third column of b must be ignored: distances use the first two columns only.
    arma::mat a(n_a, 2), b(n_b, 3);
    std::normal_distribution<double> coord(0.0, 3.0);
    a.imbue([&] { return coord(rng); });
    b.imbue([&] { return coord(rng); });
    const arma::vec ta = random_times(rng, n_a, shape(rng));
    // Longer time vectors are accepted; the extra entries are never read.
    const arma::vec tb = arma::join_cols(random_times(rng, n_b, shape(rng)), arma::vec{-1e9, kNaN});
    const int max_lag = trial % 5 == 0 ? 0 : 1 + trial % 9;
    const lumo::TurnLagSweep sweep = lumo::sweep_signed_turn_lags(a, b, ta, tb, max_lag);
    // A max_lag of 0 is still swept as 1, giving the three lags -1, 0 and 1. For max_lag 4 there
    // are nine, and lag -4 sits at index 0.
    const int reach = max_lag > 0 ? max_lag : 1;
    ASSERT_EQ(sweep.lags.n_elem, static_cast<arma::uword>(2 * reach + 1));
    double best = kInf;
    int best_lag = 0;
    for (int lag = -reach; lag <= reach; ++lag) {
      const lumo::TurnLagResult want = plain_scan(a, b, ta, tb, lag);
      const lumo::TurnLagResult got = lumo::signed_turn_lag(a, b, ta, tb, lag);
      ASSERT_EQ(got.valid_count, want.valid_count) << trial << " lag " << lag;
      ASSERT_TRUE(same_bits(got.mean_distance, want.mean_distance)) << trial << " lag " << lag;
      const arma::uword i = static_cast<arma::uword>(lag + reach);
      ASSERT_EQ(sweep.lags[i], lag);
      ASSERT_EQ(sweep.valid_counts[i], want.valid_count);
      ASSERT_TRUE(same_bits(sweep.mean_distances[i], want.mean_distance));
      // Lags without pairs are skipped, since their mean of 0 would otherwise win. The strict
      // comparison keeps the first of equal means, which is the most negative lag.
      if (want.valid_count > 0 && want.mean_distance < best) {
        best = want.mean_distance;
        best_lag = lag;
      }
    }
    EXPECT_EQ(sweep.best_lag, best_lag) << trial;
    // If no lag had a pair, best is still infinite, and the sweep must report 0 for both the
    // distance and the lag.
    EXPECT_TRUE(same_bits(sweep.min_mean_distance, std::isinf(best) ? 0.0 : best)) << trial;
  }
}

TEST(SignedTurnLag, TimeVectorShorterThanItsPointsIsRejected) {
  const arma::mat pts(3, 2, arma::fill::zeros);
  const arma::vec three{0, 1, 2}, two{0, 1};
  const struct {
    arma::vec ta, tb;
    const char* message;
  } cases[] = {
      {two, three, "signed_turn_lag: times_a has 2 entries, fewer than the 3 rows of pts_a"},
      {three, two, "signed_turn_lag: times_b has 2 entries, fewer than the 3 rows of pts_b"},
  };
  for (const auto& c : cases) {
    try {
      lumo::signed_turn_lag(pts, pts, c.ta, c.tb, 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Also when the other trajectory is empty: the lengths are checked first.
  EXPECT_THROW(lumo::signed_turn_lag(pts, arma::mat(0, 2), two, arma::vec(), 0),
               std::invalid_argument);
  // The sweep applies the same length check as the single-lag call.
  EXPECT_THROW(lumo::sweep_signed_turn_lags(pts, pts, three, arma::vec(), 4), std::invalid_argument);
}

TEST(SignedTurnLag, NarrowMatricesFailOnlyWhenARowIsPaired) {
  const arma::mat wide(1, 2, arma::fill::zeros), narrow(1, 1, arma::fill::zeros);
  const arma::vec at_one{1.0};
  // With delta 0 the target equals B's time, so the rows pair and the missing second column is
  // read. Either side being narrow must raise the error.
  EXPECT_THROW(lumo::signed_turn_lag(narrow, wide, at_one, at_one, 0), std::out_of_range);
  EXPECT_THROW(lumo::signed_turn_lag(wide, narrow, at_one, at_one, 0), std::out_of_range);
  // delta 1 moves the target before B's only time: no partner, nothing read.
  const lumo::TurnLagResult r = lumo::signed_turn_lag(narrow, narrow, at_one, at_one, 1);
  EXPECT_EQ(r.valid_count, 0);
  EXPECT_EQ(r.mean_distance, 0.0);
}

// ------------------------------------------------------------------ distance–distance correlation

// The definition read literally: row differences straight from the matrix.
double correlation_by_rows(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows;
  // One entry per unordered pair of rows: 9 rows give 36. Both vectors share the index k, so each
  // entry describes the same pair in X and Y.
  arma::vec dx(n * (n - 1) / 2), dy(n * (n - 1) / 2);
  arma::uword k = 0;
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword j = i + 1; j < n; ++j, ++k) {
      dx[k] = std::sqrt(arma::dot(X.row(i) - X.row(j), X.row(i) - X.row(j)));
      dy[k] = std::sqrt(arma::dot(Y.row(i) - Y.row(j), Y.row(i) - Y.row(j)));
    }
  }
  const arma::vec cx = dx - arma::mean(dx), cy = dy - arma::mean(dy);
  // The root is taken once, of the product. Splitting it into two roots could round differently
  // and break the bit comparison.
  return arma::dot(cx, cy) / std::sqrt(arma::dot(cx, cx) * arma::dot(cy, cy));
}

TEST(DistDistCorrelation, ContiguousKernelMatchesRowDifferencesBitForBit) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> coord(0.0, 1.0);
  for (arma::uword p : {1u, 2u, 3u, 5u, 32u, 33u, 40u}) {
    // Y gets one column more than X, as only the row counts have to agree.
    arma::mat X(9, p), Y(9, p + 1);
    X.imbue([&] { return coord(rng); });
    Y.imbue([&] { return coord(rng); });
    EXPECT_TRUE(same_bits(lumo::dist_dist_correlation(X, Y), correlation_by_rows(X, Y))) << p;
  }
}

TEST(DistDistCorrelation, DegenerateInputGivesZero) {
  // The pair distances are 1, 3, 2 and 2, 1, 1. Centred, they have product sum -1 and squared sums
  // 2 and 2/3, so the result is -1/sqrt(4/3) = -sqrt(0.75).
  const arma::mat X = arma::vec{0.0, 1.0, 3.0}, Y = arma::vec{0.0, 2.0, 1.0};
  EXPECT_NEAR(lumo::dist_dist_correlation(X, Y), -std::sqrt(0.75), 1e-15);
  arma::mat tiny(4, 1);
  // These distances do vary, but their centred squares sum to only about 7.3e-14, which must count
  // as no variation.
  tiny.col(0) = arma::vec{0.0, 1e-7, 3e-7, 4e-7};
  const struct {
    arma::mat x, y;
  } cases[] = {
      {arma::mat(2, 2, arma::fill::randu), arma::mat(2, 2, arma::fill::randu)},
      {arma::mat(1, 2, arma::fill::randu), arma::mat(1, 2, arma::fill::randu)},
      {arma::mat(0, 2), arma::mat(0, 2)},
      {arma::mat(4, 2, arma::fill::randu), arma::mat(5, 2, arma::fill::randu)},
      {arma::mat(5, 2, arma::fill::ones), arma::mat(5, 2, arma::fill::randu)},
      {arma::mat(5, 0), arma::mat(5, 2, arma::fill::randu)},
      {tiny, arma::mat(4, 2, arma::fill::randu)},
  };
  // Covers too few rows for any spread in distance, unequal row counts, identical rows, no columns
  // and the tiny spread. The result must be exactly 0, never NaN from a zero denominator.
  for (const auto& c : cases) EXPECT_EQ(lumo::dist_dist_correlation(c.x, c.y), 0.0);
  arma::mat with_nan = X;
  // NaN in the data must come through as NaN and not be mistaken for the degenerate zero.
  with_nan(1, 0) = kNaN;
  EXPECT_TRUE(std::isnan(lumo::dist_dist_correlation(with_nan, Y)));
}

}  // namespace
