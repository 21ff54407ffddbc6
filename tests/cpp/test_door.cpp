/*
 * Checks lookback_block and ema_block in two ways. Tables of short columns hold results worked out
 * by hand for windows, weights, NaN, infinities and segment ids, and SameColumn compares them
 * within a relative tolerance. Random blocks then go through the library and through
 * lookback_plain or ema_plain, simple loops kept here as the reference, and SameBits asks for the
 * same bits from both. The generators have fixed seeds, so a failing block comes back on the next
 * run.
 */
#include "liblumo/door/door.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using arma::uword;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Same value, NaN matching NaN; otherwise within `tol` (0 asks for the same bits).
::testing::AssertionResult SameColumn(const arma::mat& got, const std::vector<double>& want,
                                      double tol) {
  if (got.n_rows != want.size() || got.n_cols != 1) {
    return ::testing::AssertionFailure()
           << "shape " << got.n_rows << "x" << got.n_cols << ", want " << want.size() << "x1";
  }
  for (uword i = 0; i < got.n_rows; ++i) {
    const double g = got(i, 0), w = want[i];
    // The tolerance is relative, so a wanted 0 is met by nothing but a zero. A NaN in got where a
    // number is wanted fails as well, since both comparisons with NaN are false.
    const bool ok = std::isnan(w) ? std::isnan(g) : g == w || std::abs(g - w) <= tol * std::abs(w);
    if (!ok) return ::testing::AssertionFailure() << "row " << i << ": " << g << " != " << w;
  }
  return ::testing::AssertionSuccess();
}

bool SameBits(const arma::mat& a, const arma::mat& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
  for (uword k = 0; k < a.n_elem; ++k) {
    // Two NaN match whatever their sign and payload, which can depend on how the sum was formed.
    // Other values go to memcmp, which unlike == tells 0.0 from -0.0.
    if (std::isnan(a[k]) && std::isnan(b[k])) continue;
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------- lookback

struct LookbackCase {
  std::vector<double> column;
  int lookback_size;
  bool mean, linear;
  std::vector<int> segment_ids;
  std::vector<double> want;
};

TEST(LookbackBlock, EdgeCaseTable) {
  const std::vector<double> c123 = {1, 2, 3}, c1n3 = {1, kNaN, 3};
  // With window 2 and linear weights, row 2 of c123 gives 2·1 + 3·2 = 8, and the mean divides by 1
  // + 2. In the last case row 2 adds +∞ and -∞ to NaN, yet row 3 has lost the +∞ and must return
  // to -∞; a running sum that adds and subtracts rows would stay NaN.
  const LookbackCase cases[] = {
      {c123, 2, false, false, {}, {1, 3, 5}},
      {c123, 2, false, true, {}, {1, 5, 8}},
      {c123, 2, true, false, {}, {1, 1.5, 2.5}},
      {c123, 2, true, true, {}, {1, 5.0 / 3, 8.0 / 3}},
      {c123, 20, false, false, {0, 0, 1}, {1, 3, 3}},
      {c123, 20, false, false, {1, 2, 1}, {1, 2, 3}},
      {c123, 20, false, false, {0, 1}, {1, 3, 6}},        // shorter than the block: ignored
      {c123, 20, false, false, {0, 0, 0, 9}, {1, 3, 6}},  // ids past the last row unread
      {c123, 0, false, false, {}, {1, 2, 3}},             // W = 1
      {c123, -7, true, true, {}, {1, 2, 3}},              // W = 1
      {c123, INT_MAX, false, true, {}, {1, 5, 14}},       // window never full
      {c1n3, 1, false, false, {}, {1, 0, 3}},
      {c1n3, 1, true, false, {}, {1, kNaN, 3}},
      {c1n3, 3, true, true, {}, {1, 1, 2.5}},
      {c1n3, 2, false, true, {}, {1, 1, 6}},  // row 2: window {NaN, 3}, weights 1, 2
      {{kNaN, kNaN, 4}, 5, true, false, {}, {kNaN, kNaN, 4}},
      {{kNaN, kNaN, 4}, 5, false, false, {}, {0, 0, 4}},
      {{kInf, 1, -kInf, 2}, 2, false, false, {}, {kInf, kInf, -kInf, -kInf}},
      {{kInf, 1, -kInf, 2}, 3, false, false, {}, {kInf, kInf, kNaN, -kInf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("lookback_size " + std::to_string(c.lookback_size) +
                 " mean " + std::to_string(c.mean) + " linear " + std::to_string(c.linear) +
                 " ids " + std::to_string(c.segment_ids.size()));
    const arma::mat r =
        lumo::lookback_block(arma::mat(c.column), c.lookback_size, c.mean, c.linear, c.segment_ids);
    EXPECT_TRUE(SameColumn(r, c.want, 1e-15));
  }
}

TEST(LookbackBlock, WindowStopsAtEveryChangeOfId) {
  // Ids 5 5 6 5 5: rows 3 and 4 form their own run although id 5 occurred before.
  const arma::mat r = lumo::lookback_block(arma::vec{1, 2, 4, 8, 16}, 20, false, true,
                                           {5, 5, 6, 5, 5});
  // Weights restart with each run: row 1 is 1·1 + 2·2 = 5 and row 4 is 8·1 + 16·2 = 40. These
  // whole numbers are exact, so the tolerance can be 0.
  EXPECT_TRUE(SameColumn(r, {1, 5, 4, 8, 40}, 0));
}

TEST(LookbackBlock, EmptyBlockKeepsItsShape) {
  for (const auto& [rows, cols] : {std::pair<uword, uword>{0, 3}, {4, 0}, {0, 0}}) {
    const arma::mat r = lumo::lookback_block(arma::mat(rows, cols), 20, true, true, {1, 2});
    EXPECT_EQ(r.n_rows, rows);
    EXPECT_EQ(r.n_cols, cols);
  }
}

// The row-by-row algorithm as written: every window summed afresh, row by
// row across all columns, with two temporary rows.
arma::mat lookback_plain(const arma::mat& block, int lookback_size, bool mean, bool linear,
                         const std::vector<int>& ids) {
  // Signed, so that i - W + 1 can go below zero and be clamped; with uword it would wrap to a huge
  // row number.
  const long n = block.n_rows, m = block.n_cols;
  arma::mat out(n, m, arma::fill::zeros);
  const long W = lookback_size >= 1 ? lookback_size : 1;
  const bool segs = !ids.empty() && static_cast<long>(ids.size()) >= n;
  std::vector<double> acc(m), wsum(m);
  for (long i = 0; i < n; ++i) {
    long start = std::max(i - W + 1, 0L);
    if (segs) {
      // Walks back from row i to the nearest different id and starts just after it. For ids 5 5 6
      // 5 5 and i = 4 the walk stops at j = 2, so start is 3 and the earlier 5s stay out.
      for (long j = i; j >= start; --j) {
        if (ids[j] != ids[i]) {
          start = j + 1;
          break;
        }
      }
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    std::fill(wsum.begin(), wsum.end(), 0.0);
    for (long j = start; j <= i; ++j) {
      // The weight is the place in the window, counted over NaN rows too: in {NaN, 3} the 3 still
      // has weight 2.
      const double w = linear ? static_cast<double>(j - start + 1) : 1.0;
      for (long k = 0; k < m; ++k) {
        if (!std::isnan(block(j, k))) {
          // Adding from the oldest row to the newest is part of the result: another order could
          // round differently and break the comparison of bits.
          acc[k] = block(j, k) * w + acc[k];
          wsum[k] = wsum[k] + w;
        }
      }
    }
    for (long k = 0; k < m; ++k) {
      // A column with no number in the window has wsum 0: its mean is NaN, while its plain sum
      // stays at 0.
      if (mean) acc[k] = wsum[k] > 0 ? acc[k] / wsum[k] : kNaN;
      out(i, k) = acc[k];
    }
  }
  return out;
}

// Segment ids with runs from 1 row to longer than any window tried.
std::vector<int> random_runs(uword n, std::mt19937& gen) {
  std::vector<int> ids;
  std::geometric_distribution<int> run(0.03);
  int id = 0;
  while (ids.size() < n) {
    ids.insert(ids.end(), 1 + run(gen), id);
    id = (id + 1) % 3;  // ids recur, so only changes may split
  }
  ids.resize(n);
  return ids;
}

TEST(LookbackBlock, BitsMatchTheRowByRowAlgorithm) {
  std::mt19937 gen(20240501);
  arma::mat block(300, 6);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  block.imbue([&] { return unit(gen) * 1e3; });
  block.col(1).transform([](double x) { return std::round(x); });  // counts
  for (uword i = 0; i < block.n_rows; i += 7) block(i, 2) = kNaN;  // sparse NaN
  // Windows longer than 10 rows can hold both infinities and give NaN. Without ids, size 16 does
  // so for rows 60 to 65 and must give -∞ again from row 66.
  block.col(3).zeros();
  block(50, 3) = kInf;
  block(60, 3) = -kInf;
  block.col(4).fill(kNaN);
  block(123, 4) = 2.5;
  block(100, 5) = block(250, 5) = block(251, 5) = kNaN;  // NaN-free stretches between
  const std::vector<std::vector<int>> id_sets = {{}, random_runs(block.n_rows, gen)};
  // The block has 300 rows, so 299 drops a single row at the very end, 300 just fits and 1000
  // never fills.
  for (int size : {1, 2, 5, 16, 17, 33, 299, 300, 1000}) {
    for (const auto& ids : id_sets) {
      for (int flags = 0; flags < 4; ++flags) {
        const bool mean = flags & 1, linear = flags & 2;
        SCOPED_TRACE("W " + std::to_string(size) + " ids " + std::to_string(ids.size()) +
                     " mean " + std::to_string(mean) + " linear " + std::to_string(linear));
        EXPECT_TRUE(SameBits(lumo::lookback_block(block, size, mean, linear, ids),
                             lookback_plain(block, size, mean, linear, ids)));
      }
    }
  }
}

// ---------------------------------------------------------------- ema

struct EmaCase {
  std::vector<double> column;
  double alpha;
  std::vector<int> segment_ids;
  std::vector<double> want;
};

TEST(EmaBlock, EdgeCaseTable) {
  const std::vector<double> c123 = {1, 2, 3}, c1n3 = {1, kNaN, 3}, cn23 = {kNaN, 2, 3};
  // With alpha 0.1 the rows are 0.9·1 + 0.1·2 = 1.1 and 0.9·1.1 + 0.1·3 = 1.29. A NaN row repeats
  // the previous result, but a NaN at the start of a run has nothing to fall back on and spreads
  // until the id changes.
  const EmaCase cases[] = {
      {c123, 0.5, {}, {1, 1.5, 2.25}},
      {c123, 0.1, {}, {1, 1.1, 1.29}},
      {c123, 0.5, {0, 0, 1}, {1, 1.5, 3}},
      {c123, 0.5, {0, 1}, {1, 1.5, 2.25}},         // shorter than the block: ignored
      {c123, 0.5, {4, 4, 4, 5}, {1, 1.5, 2.25}},   // ids past the last row unread
      {c123, 0.0, {}, {1, 1.000001, 1.000002999999}},  // a = 1e-6
      {c123, -kInf, {}, {1, 1.000001, 1.000002999999}},
      {c123, 5.0, {}, {1, 2, 3}},  // a = 1
      {c123, kNaN, {}, {1, 2, 3}},
      {c1n3, 0.5, {}, {1, 1, 2}},
      {c1n3, 1.0, {}, {1, 1, 3}},
      {cn23, 0.5, {}, {kNaN, kNaN, kNaN}},
      {cn23, 0.5, {0, 1, 1}, {kNaN, 2, 2.5}},
      {{1, 2, 3, 4}, 0.5, {7, 8, 7, 7}, {1, 2, 3, 3.5}},  // restarts at every change of id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha) + " ids " +
                 std::to_string(c.segment_ids.size()));
    const arma::mat r = lumo::ema_block(arma::mat(c.column), c.alpha, c.segment_ids);
    EXPECT_TRUE(SameColumn(r, c.want, 1e-15));
  }
}

TEST(EmaBlock, EmptyAndOneRowBlocks) {
  for (const auto& [rows, cols] : {std::pair<uword, uword>{0, 3}, {4, 0}, {0, 0}}) {
    const arma::mat r = lumo::ema_block(arma::mat(rows, cols), 0.5, {});
    EXPECT_EQ(r.n_rows, rows);
    EXPECT_EQ(r.n_cols, cols);
  }
  const arma::mat row = {{1.5, kNaN, -kInf}};
  EXPECT_TRUE(SameBits(lumo::ema_block(row, 0.3, {2}), row));
}

// The row-by-row algorithm as written.
arma::mat ema_plain(const arma::mat& block, double alpha, const std::vector<int>& ids) {
  const uword n = block.n_rows;
  arma::mat out(n, block.n_cols, arma::fill::zeros);
  // Written as alpha < 1 so that a NaN alpha fails the test and gives 1; zero, negative and -∞
  // values are raised to 1e-6.
  const double a = alpha < 1 ? std::max(alpha, 1e-6) : 1.0;
  const bool segs = !ids.empty() && ids.size() >= n;
  out.row(0) = block.row(0);
  for (uword i = 1; i < n; ++i) {
    if (segs && ids[i] != ids[i - 1]) {
      out.row(i) = block.row(i);
      continue;
    }
    for (uword j = 0; j < block.n_cols; ++j) {
      double x = block(i, j);
      // The gap goes through the same formula instead of copying the previous result, because (1 -
      // a)·p + a·p can differ from p in the last bit.
      if (std::isnan(x)) x = out(i - 1, j);
      out(i, j) = (1 - a) * out(i - 1, j) + a * x;
    }
  }
  return out;
}

TEST(EmaBlock, BitsMatchTheRowByRowAlgorithm) {
  std::mt19937 gen(7);
  // 11 columns: one pass of several columns side by side plus single columns.
  arma::mat block(200, 11);
  std::uniform_real_distribution<double> unit(0.0, 10.0);
  block.imbue([&] { return unit(gen); });
  for (uword i = 0; i < block.n_rows; i += 5) block(i, 3) = kNaN;
  block(0, 9) = kNaN;
  // At alpha 1 the next row of the same run computes 0·∞ = NaN, while at smaller alpha the ∞
  // persists; the library must follow both.
  block(40, 10) = kInf;
  const std::vector<std::vector<int>> id_sets = {{}, random_runs(block.n_rows, gen)};
  for (double alpha : {0.1, 0.5, 0.999, 1.0, 0.0}) {
    for (const auto& ids : id_sets) {
      SCOPED_TRACE("alpha " + std::to_string(alpha) + " ids " + std::to_string(ids.size()));
      EXPECT_TRUE(SameBits(lumo::ema_block(block, alpha, ids), ema_plain(block, alpha, ids)));
    }
  }
}

}  // namespace
