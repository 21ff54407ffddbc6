/*
 * Checks how nested and duplicate codes are found in a lines × codes matrix. A square
 * co-occurrence table holds the number of lines on which two codes are both present, with a code's
 * own line count on the diagonal; pairs, containments and duplicates follow from that table.
 * Random matrices test the counts against a slow recount, and small matrices worked out by hand
 * test the pair rules. Further tests add up the tables of separate row blocks and derive the pairs
 * from the sum, which must match one pass over all lines.
 */
#include "liblumo/nesting/nesting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using arma::uword;

// Plain line-by-line counts: every pair of codes present on a line adds one.
arma::umat reference_counts(const arma::mat& codes) {
  // The result is symmetric, and c(i, i) is the number of lines with code i, because j also passes
  // through i.
  arma::umat c(codes.n_cols, codes.n_cols, arma::fill::zeros);
  for (uword l = 0; l < codes.n_rows; ++l) {
    for (uword i = 0; i < codes.n_cols; ++i) {
      if (!(std::isfinite(codes(l, i)) && codes(l, i) > 0)) continue;
      for (uword j = 0; j < codes.n_cols; ++j) {
        if (std::isfinite(codes(l, j)) && codes(l, j) > 0) ++c(i, j);
      }
    }
  }
  return c;
}

// Presence with probability p per value; absent values drawn from 0, −1, NaN, ±∞.
arma::mat random_codes(uword lines, uword codes, double p) {
  const double absent[] = {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  arma::mat u = arma::randu<arma::mat>(lines, codes);
  arma::mat x(lines, codes);
  for (uword k = 0; k < x.n_elem; ++k) {
    // The one draw decides both presence and value. With p = 0.5, u = 0.25 gives 1 + floor(1.5) =
    // 2, a present count, while u = 0.5078125 gives 507812 % 5 = 2, which picks NaN from the
    // absent values.
    x(k) = u(k) < p ? 1.0 + std::floor(3 * u(k) / p) : absent[static_cast<int>(u(k) * 1e6) % 5];
  }
  return x;
}

// ASSERT_* returns from this helper only, so the calling test carries on after a shape mismatch.
// The shapes are checked first because Armadillo throws when a == b is asked of matrices of
// different sizes.
void expect_umat_eq(const arma::umat& a, const arma::umat& b, const std::string& what) {
  ASSERT_EQ(a.n_rows, b.n_rows) << what;
  ASSERT_EQ(a.n_cols, b.n_cols) << what;
  EXPECT_TRUE(arma::all(arma::vectorise(a == b))) << what;
}

TEST(Nesting, ThreeCodeExample) {
  arma::mat x(6, 3, arma::fill::zeros);
  x.submat(0, 0, 4, 0).fill(1.0);
  x.col(1).fill(1.0);
  x.submat(0, 2, 4, 2).fill(1.0);

  // A pair is (sub, parent), and its containment is the shared lines divided by the lines of the
  // sub. Code 0 in code 1 gives 5/5 = 1; the reverse gives 5/6 ≈ 0.83, below 0.95. Codes 0 and 2
  // share all their lines, so they are listed as duplicates and not as a pair in either direction.
  const lumo::NestingCandidates r = lumo::nesting_candidates(x, 0.95, 5);
  expect_umat_eq(r.cooccurrence, arma::umat{{5, 5, 5}, {5, 6, 5}, {5, 5, 5}}, "cooccurrence");
  expect_umat_eq(r.pairs, arma::umat{{0, 1}, {2, 1}}, "pairs");
  EXPECT_TRUE(arma::approx_equal(r.containment, arma::vec{1.0, 1.0}, "absdiff", 0.0));
  expect_umat_eq(r.duplicates, arma::umat{{0, 2}}, "duplicates");

  // The subs have five lines each, so asking for six removes both pairs. The empty table still has
  // two columns, and duplicates do not depend on min_rows.
  const lumo::NestingCandidates strict = lumo::nesting_candidates(x, 0.95, 6);
  EXPECT_EQ(strict.pairs.n_rows, 0u);
  EXPECT_EQ(strict.pairs.n_cols, 2u);
  expect_umat_eq(strict.duplicates, arma::umat{{0, 2}}, "duplicates, min_rows 6");
}

TEST(Nesting, PresenceIsFiniteAndPositive) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.5, 3.0, std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(), 0.0, -0.0, -1.0,
                           std::nan(""), inf, -inf};
  const bool expected[] = {true, true, true, true, false, false, false, false, false, false};
  for (int k = 0; k < 10; ++k) {
    // With one line and one code, the single diagonal entry is 1 exactly when the value counts as
    // present.
    const arma::mat x(1, 1, arma::fill::value(values[k]));
    EXPECT_EQ(lumo::nesting_candidates(x, 0.95, 0).cooccurrence(0, 0), expected[k] ? 1u : 0u)
        << values[k];
  }
}

TEST(Nesting, ArgumentsAreCheckedThresholdFirst) {
  const arma::mat x(3, 2, arma::fill::ones);
  struct Case { double threshold; int min_rows; const char* message; };
  const char* bad_threshold = "nesting_candidates: threshold must be in (0, 1]";
  const char* bad_min_rows = "nesting_candidates: min_rows must be >= 0";
  // NaN fails every ordered comparison, so a check written as "<= 0 or > 1" would let it through.
  // The cases where both arguments are bad fix the order of the checks: the threshold message must
  // win.
  const Case cases[] = {{0.0, 5, bad_threshold},
                        {-0.5, 5, bad_threshold},
                        {std::nextafter(1.0, 2.0), 5, bad_threshold},
                        {std::nan(""), 5, bad_threshold},
                        {std::numeric_limits<double>::infinity(), 5, bad_threshold},
                        {0.95, -1, bad_min_rows},
                        {std::nan(""), -1, bad_threshold},
                        {2.0, -3, bad_threshold}};
  for (const auto& c : cases) {
    try {
      lumo::nesting_candidates(x, c.threshold, c.min_rows);
      ADD_FAILURE() << c.threshold << " " << c.min_rows;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Both ends of the accepted range: 1 itself and the smallest positive double.
  EXPECT_NO_THROW(lumo::nesting_candidates(x, 1.0, 0));
  EXPECT_NO_THROW(lumo::nesting_candidates(x, std::numeric_limits<double>::denorm_min(), 0));
}

TEST(Nesting, EmptyInputsKeepTheirShapes) {
  // No lines with four codes must give a 4 × 4 table of zeros; lines without codes give a 0 × 0
  // table.
  const arma::mat shapes[] = {arma::mat(0, 4), arma::mat(5, 0), arma::mat(0, 0)};
  for (const auto& x : shapes) {
    const lumo::NestingCandidates r = lumo::nesting_candidates(x, 0.95, 5);
    EXPECT_EQ(r.cooccurrence.n_rows, x.n_cols);
    EXPECT_EQ(r.cooccurrence.n_cols, x.n_cols);
    EXPECT_TRUE(arma::all(arma::vectorise(r.cooccurrence) == 0));
    EXPECT_EQ(r.pairs.n_rows, 0u);
    EXPECT_EQ(r.pairs.n_cols, 2u);
    EXPECT_EQ(r.containment.n_elem, 0u);
    EXPECT_EQ(r.duplicates.n_rows, 0u);
    EXPECT_EQ(r.duplicates.n_cols, 2u);
  }
}

// Counts must equal the line-by-line definition whatever the density (sparse
// and dense blocks are counted differently), the number of codes (one or
// several words per line) and the number of lines (partial blocks and words).
TEST(Nesting, CountsMatchLineByLineDefinition) {
  struct Case { uword lines, codes; double p; };
  // Sizes sit on both sides of 64 and 1024 lines and of 64 codes. With 64 bits to a word, 130
  // codes need three words per line and 200 need four.
  const Case cases[] = {{1, 1, 0.5},      {63, 2, 0.5},    {64, 5, 0.3},    {65, 7, 0.9},
                        {1023, 50, 0.06}, {1025, 50, 0.6}, {2100, 64, 0.05}, {1500, 65, 0.5},
                        {3000, 130, 0.02}, {700, 200, 0.3}, {4096, 12, 1.0}};
  // A fixed seed makes a failing case come back with the same matrix on the next run.
  arma::arma_rng::set_seed(11);
  for (const auto& c : cases) {
    const arma::mat x = random_codes(c.lines, c.codes, c.p);
    const std::string what =
        std::to_string(c.lines) + " × " + std::to_string(c.codes) + " p " + std::to_string(c.p);
    expect_umat_eq(lumo::nesting_candidates(x, 0.5, 0).cooccurrence, reference_counts(x), what);
  }
  // A dense block followed by sparse ones, and all-present blocks whose counts
  // exceed one byte per word.
  arma::mat mixed = random_codes(5000, 40, 0.03);
  mixed.rows(0, 1023) = random_codes(1024, 40, 0.8);
  expect_umat_eq(lumo::nesting_candidates(mixed, 0.5, 0).cooccurrence, reference_counts(mixed),
                 "mixed");
  const arma::mat all(3000, 9, arma::fill::ones);
  expect_umat_eq(lumo::nesting_candidates(all, 0.5, 0).cooccurrence,
                 arma::umat(9, 9, arma::fill::value(3000)), "all present");
}

TEST(Nesting, PairRules) {
  // Code 0 on lines 0–1, code 1 on lines 0–3, code 2 on lines 0–2, code 3
  // nowhere, code 4 on lines 0–1 (a duplicate of code 0), code 5 nowhere.
  arma::mat x(4, 6, arma::fill::zeros);
  x.submat(0, 0, 1, 0).fill(1.0);
  // Filled with 2 and not 1: a count above one still adds a single line.
  x.col(1).fill(2.0);
  x.submat(0, 2, 2, 2).fill(1.0);
  x.submat(0, 4, 1, 4).fill(1.0);

  // Codes on no line are never duplicates of each other.
  const lumo::NestingCandidates r = lumo::nesting_candidates(x, 1.0, 3);
  expect_umat_eq(r.duplicates, arma::umat{{0, 4}}, "duplicates");
  // Only code 2 occurs on ≥ 3 lines among the subs; codes 0 and 4 (two lines)
  // are still not parents of 2 since 2/3 < 1.
  expect_umat_eq(r.pairs, arma::umat{{2, 1}}, "pairs, min_rows 3");

  // min_rows 0 acts like 1 (codes 3 and 5 are never subs).
  const lumo::NestingCandidates all = lumo::nesting_candidates(x, 1.0, 0);
  // Rows are ordered by sub, then by parent. Codes 0 and 4 contain each other fully but are
  // missing here, since duplicates are kept out of the pairs.
  expect_umat_eq(all.pairs, arma::umat{{0, 1}, {0, 2}, {2, 1}, {4, 1}, {4, 2}}, "pairs, min_rows 0");
  const lumo::NestingCandidates two = lumo::nesting_candidates(x, 1.0, 2);
  expect_umat_eq(two.pairs, all.pairs, "pairs, min_rows 2");

  // A low threshold reports a pair both ways when each code also occurs
  // without the other.
  arma::mat overlap(4, 2, arma::fill::zeros);
  overlap.submat(0, 0, 2, 0).fill(1.0);
  overlap.submat(1, 1, 3, 1).fill(1.0);
  const lumo::NestingCandidates both = lumo::nesting_candidates(overlap, 0.6, 0);
  expect_umat_eq(both.pairs, arma::umat{{0, 1}, {1, 0}}, "pairs both ways");
  EXPECT_TRUE(arma::approx_equal(both.containment, arma::vec{2.0 / 3.0, 2.0 / 3.0}, "absdiff", 0.0));
  EXPECT_EQ(lumo::nesting_candidates(overlap, 0.7, 0).pairs.n_rows, 0u);

  // The threshold is inclusive, and a parent may occur on fewer than
  // min_rows lines: code 0 on lines 0–3, code 1 on lines 0, 1 and 4.
  arma::mat few(5, 2, arma::fill::zeros);
  few.submat(0, 0, 3, 0).fill(1.0);
  few(0, 1) = few(1, 1) = few(4, 1) = 1.0;
  const lumo::NestingCandidates small_parent = lumo::nesting_candidates(few, 0.5, 4);
  expect_umat_eq(small_parent.pairs, arma::umat{{0, 1}}, "parent below min_rows");
  EXPECT_EQ(small_parent.containment(0), 0.5);
}

}  // namespace

TEST(Nesting, TablesOfPartsAddUpToTheWhole) {
  arma::arma_rng::set_seed(23);
  arma::mat x = random_codes(3000, 12, 0.25);
  x.col(3) = x.col(2);                                   // a duplicate
  for (uword l = 0; l < x.n_rows; ++l) {                 // code 5 only where code 4 is
    const bool parent = std::isfinite(x(l, 4)) && x(l, 4) > 0;
    // Code 5 takes about half of the lines of code 4, so its containment in code 4 is 1 while the
    // reverse stays well below 0.9.
    x(l, 5) = parent && l % 2 == 0 ? 1.0 : 0.0;
  }
  const lumo::NestingCandidates whole = lumo::nesting_candidates(x, 0.9, 5);
  arma::umat summed(12, 12, arma::fill::zeros);
  for (uword start : {0u, 700u, 701u, 2500u}) {          // uneven parts, one of a single line
    const uword end = start == 0 ? 700 : start == 700 ? 701 : start == 701 ? 2500 : 3000;
    summed += lumo::nesting_candidates(x.rows(start, end - 1), 0.9, 5).cooccurrence;
  }
  // Only the counts can be added. Pairs found in the parts could not be merged, because
  // containment and min_rows depend on the totals over all lines.
  const lumo::NestingCandidates parts = lumo::nesting_from_cooccurrence(summed, 0.9, 5);
  expect_umat_eq(parts.cooccurrence, whole.cooccurrence, "cooccurrence");
  expect_umat_eq(parts.pairs, whole.pairs, "pairs");
  expect_umat_eq(parts.duplicates, whole.duplicates, "duplicates");
  EXPECT_TRUE(arma::approx_equal(parts.containment, whole.containment, "absdiff", 0.0));
  // Two empty results would also compare equal, so these two checks make sure there was something
  // to compare.
  EXPECT_GT(whole.pairs.n_rows, 0u);
  EXPECT_GT(whole.duplicates.n_rows, 0u);
}

TEST(Nesting, TableArgumentsAreChecked) {
  const arma::umat square(3, 3, arma::fill::ones);
  struct Case { arma::umat table; double threshold; int min_rows; const char* message; };
  // The second case has both arguments wrong and expects the threshold message, the same order as
  // in nesting_candidates.
  const Case cases[] = {
      {square, 0.0, 5, "nesting_from_cooccurrence: threshold must be in (0, 1]"},
      {square, std::nan(""), -1, "nesting_from_cooccurrence: threshold must be in (0, 1]"},
      {square, 0.5, -1, "nesting_from_cooccurrence: min_rows must be >= 0"},
      {arma::umat(2, 3, arma::fill::zeros), 0.5, 0,
       "nesting_from_cooccurrence: the table must be square (got 2 x 3)"},
  };
  for (const auto& c : cases) {
    try {
      lumo::nesting_from_cooccurrence(c.table, c.threshold, c.min_rows);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A default-constructed matrix is 0 × 0, hence square, and is accepted; the empty results keep
  // their two columns.
  const lumo::NestingCandidates empty = lumo::nesting_from_cooccurrence(arma::umat(), 0.5, 0);
  EXPECT_EQ(empty.pairs.n_cols, 2u);
  EXPECT_EQ(empty.duplicates.n_cols, 2u);
}
