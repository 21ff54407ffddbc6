/*
 * Checks how code pairs are counted, numbered and folded into vectors. Pair counts are tested up
 * to the edge of 32 bits, then the index order is checked against its closed formula, and folding
 * a directed network is checked against symmetrising it first. The last test fixes which errors
 * reach the caller and which check comes first.
 */
#include "liblumo/adjacency/adjacency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Adjacency, PairCountsFollowTheFormulaForAnyN) {
  struct Case { int n; bool diagonal; int expected; };
  // 65536 · 65535 / 2 = 2147450880 just fits in 32 bits. For -46341 the result fits but the
  // product before halving does not, so it needs a wider type.
  const Case cases[] = {{0, false, 0}, {1, false, 0}, {2, false, 1}, {5, false, 10}, {-2, false, 3},
                        {4, true, 10}, {1, true, 1},  {0, true, 0},  {65536, false, 2147450880},
                        {-46341, false, 1073767311}};
  for (const auto& c : cases) {
    EXPECT_EQ(lumo::n_connections(c.n, c.diagonal), c.expected) << c.n;
    if (!c.diagonal) {
      EXPECT_EQ(lumo::choose_two(c.n), c.expected) << c.n;
    }
  }
}

TEST(Adjacency, PairCountsThatOverflow32BitsThrow) {
  EXPECT_THROW(lumo::choose_two(65537), std::overflow_error);
  EXPECT_THROW(lumo::n_connections(65536, true), std::overflow_error);
  EXPECT_THROW(lumo::choose_two(std::numeric_limits<int>::min()), std::overflow_error);
  EXPECT_THROW(lumo::connection_indices(70000, -1, false), std::overflow_error);
}

TEST(Adjacency, ConnectionIndicesFollowTheConnectionOrder) {
  const arma::Mat<std::int64_t> p = lumo::connection_indices(4, -1, false);
  ASSERT_EQ(p.n_rows, 2u);
  ASSERT_EQ(p.n_cols, 6u);
  for (arma::uword i = 0; i < p.n_cols; ++i) {
    const std::int64_t r = p(0, i), c = p(1, i);
    EXPECT_LT(r, c);
    // Pair (1, 3) must be column 3 · 2 / 2 + 1 = 4.
    EXPECT_EQ(c * (c - 1) / 2 + r, static_cast<std::int64_t>(i));
  }
  const arma::Mat<std::int64_t> d = lumo::connection_indices(4, -1, true);
  for (arma::uword i = 0; i < d.n_cols; ++i) {
    EXPECT_EQ(d(1, i) * (d(1, i) + 1) / 2 + d(0, i), static_cast<std::int64_t>(i));
  }
  EXPECT_THROW(lumo::connection_indices(-3, -1, false), std::invalid_argument);
}

TEST(Adjacency, FoldEqualsUpperTriangleOfSymmetrisedMatrix) {
  arma::mat x = arma::randu<arma::mat>(6, 6);
  // Six codes leave 15 pairs without the diagonal.
  const arma::rowvec folded = lumo::fold_directed_network(arma::vectorise(x), false);
  const arma::rowvec upper = lumo::network_to_vector(x + x.t(), false, false);
  ASSERT_EQ(folded.n_elem, 15u);
  EXPECT_TRUE(arma::approx_equal(folded, upper, "absdiff", 0.0));
}

TEST(Adjacency, ArmadilloErrorsPassThrough) {
  try {
    lumo::fold_directed_network(arma::vec(), false);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "trimatu_ind(): requested diagonal is out of bounds");
  }
  try {
    lumo::network_to_vector(arma::mat(2, 3), false, false);
    // std::out_of_range derives from std::logic_error, so it must be caught first or the handler
    // below would take it.
    FAIL();
  } catch (const std::out_of_range&) {
    FAIL() << "square check must come first";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "trimatu(): given matrix must be square sized");
  }
  EXPECT_THROW(lumo::network_to_vector(arma::mat(1, 1), false, false), std::out_of_range);
}

}  // namespace
