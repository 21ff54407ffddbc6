/*
 * Checks row scaling of network matrices, either each row to unit length or all rows by one shared
 * length, including rows that cannot be scaled.
 */
#include "liblumo/normalization/normalization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Normalization, RowsBecomeUnitLengthAndUnusableRowsZero) {
  // Squaring 1e200 overflows to infinity, so the last row comes out right only if its length is
  // computed without that overflow.
  const arma::mat m = {{3, 4}, {0, 0}, {1, kNaN}, {kInf, 1}, {-3, 4}, {1e200, 1e200}};
  const arma::mat r = lumo::normalize_networks(m);
  const arma::mat expected = {{0.6, 0.8}, {0, 0}, {0, 0}, {0, 0}, {-0.6, 0.8},
                              {std::sqrt(0.5), std::sqrt(0.5)}};
  EXPECT_TRUE(arma::approx_equal(r, expected, "absdiff", 1e-15));
}

TEST(Normalization, ScaleDividesByLargestFiniteRowLength) {
  // The infinite row is left out of the maximum, so everything is divided by 5.
  const arma::mat r = lumo::scale_networks(arma::mat{{kInf, 0}, {3, 4}, {0, 1}});
  EXPECT_EQ(r(0, 0), kInf);
  EXPECT_DOUBLE_EQ(r(1, 0), 0.6);
  EXPECT_DOUBLE_EQ(r(1, 1), 0.8);
  EXPECT_DOUBLE_EQ(r(2, 1), 0.2);
  const arma::mat zeros(3, 2, arma::fill::zeros);
  EXPECT_TRUE(arma::approx_equal(lumo::scale_networks(zeros), zeros, "absdiff", 0.0));
  EXPECT_EQ(lumo::scale_networks(arma::mat(0, 4)).n_cols, 4u);
  EXPECT_EQ(lumo::normalize_networks(arma::mat(3, 0)).n_rows, 3u);
}

}  // namespace
