#include "liblumo/modeling/modeling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/modeling/kernels.hpp"

namespace {

#include "modeling_r_values.inc"

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double rel_err(double got, double want) {
  return want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

// Equal to the bit: tells −0.0 from +0.0 (and one NaN from another).
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ------------------------------------------------------------ distributions

// Accuracy of t_quantile against R's qt, by region. The iteration stops at a
// relative step of 1e-13 in x = df/(df + t²), which limits t where 1 − x is
// tiny (huge df near the median); for df < 1 the bracket cannot shrink to the
// far tail (x near 1e-38) within 100 steps, so those two points are left out.
TEST(Distributions, TQuantileMatchesRQt) {
  struct Band {
    const char* name;
    double worst = 0.0;
    double tolerance;
  };
  Band central{"0.55 <= c <= 0.9999, df <= 1e5", 0.0, 1e-8};
  Band huge_df{"0.55 <= c <= 0.9999, df = 1e6", 0.0, 1e-6};
  Band tails{"c > 0.9999, df >= 1", 0.0, 1e-7};
  Band tails_small_df{"c > 0.9999, df < 1, down to 1e-6", 0.0, 1e-5};
  for (const auto& row : kRQt) {
    const double p = row[0], df = row[1];
    const double c = p < 0.5 ? 1.0 - p : p;
    Band* band;
    if (c <= 0.9999) {
      band = df <= 1e5 ? &central : &huge_df;
    } else if (df >= 1.0) {
      band = &tails;
    } else if (c < 1.0 - 1e-7 || df > 0.5) {
      band = &tails_small_df;
    } else {
      continue;
    }
    const double got = lumo::t_quantile(p, df);
    band->worst = std::max(band->worst, rel_err(got, row[2]));
    EXPECT_EQ(std::signbit(got), std::signbit(row[2])) << "p=" << p << " df=" << df;
  }
  for (const Band* band : {&central, &huge_df, &tails, &tails_small_df}) {
    EXPECT_LE(band->worst, band->tolerance) << band->name;
  }
}

TEST(Distributions, TQuantileTextbookValuesAndSymmetry) {
  EXPECT_NEAR(lumo::t_quantile(0.975, 10), 2.228138852, 5e-10);
  EXPECT_NEAR(lumo::t_quantile(0.975, 1), 12.706204736, 5e-10);
  EXPECT_NEAR(lumo::t_quantile(0.025, 5), -2.570581836, 5e-10);
  for (const double df : {0.7, 1.0, 3.0, 12.5, 400.0}) {
    for (const double p : {0.01, 0.2, 0.4999}) {
      EXPECT_EQ(lumo::t_quantile(p, df), -lumo::t_quantile(1.0 - p, df));
    }
  }
}

TEST(Distributions, TQuantileSpecialArguments) {
  struct Case {
    double p, df, want;
  };
  const Case cases[] = {
      {0.0, 5, -kInf}, {-0.1, 5, -kInf}, {1.0, 5, kInf},   {1.2, 5, kInf},
      {0.5, 5, 0.0},   {0.5, 0, 0.0},    {0.5, -3, 0.0},   {0.7, 0, kInf},
      {0.3, 0, kInf},  {0.3, -1, kInf},  {-0.1, 0, -kInf}, {1.0, -1, kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lumo::t_quantile(c.p, c.df), c.want) << "p=" << c.p << " df=" << c.df;
  }
  EXPECT_TRUE(std::isnan(lumo::t_quantile(kNaN, 5)));
  EXPECT_TRUE(std::isnan(lumo::t_quantile(0.9, kNaN)));
}

TEST(Distributions, IncompleteBetaMatchesRPbeta) {
  double worst = 0.0;
  for (const auto& row : kRPbeta) {
    worst = std::max(worst, rel_err(lumo::incomplete_beta(row[0], row[1], row[2]), row[3]));
  }
  EXPECT_LE(worst, 1e-13);
  for (const double ab : {0.5, 2.0, 30.0}) {
    EXPECT_EQ(lumo::incomplete_beta(ab, 1.5, 0.0), 0.0);
    EXPECT_EQ(lumo::incomplete_beta(ab, 1.5, -2.0), 0.0);
    EXPECT_EQ(lumo::incomplete_beta(ab, 1.5, 1.0), 1.0);
    EXPECT_EQ(lumo::incomplete_beta(ab, 1.5, 7.0), 1.0);
  }
  EXPECT_TRUE(std::isnan(lumo::incomplete_beta(2, 3, kNaN)));
}

// 1 − qab·x/qap vanishes at a = b = x = 1; Lentz's floor 2^-970 keeps the
// fraction finite and its reciprocal lands in h.
TEST(Distributions, ContinuedFractionFloorsZeroDenominator) {
  EXPECT_EQ(lumo::incomplete_beta_cf(1, 1, 1), std::ldexp(1.0, 970));
}

TEST(Distributions, TwoTailedPValueMatchesRPt) {
  double worst = 0.0;
  for (const auto& row : kRPtTwoTailed) {
    worst = std::max(worst, rel_err(lumo::t_two_tailed_pvalue(row[0], row[1]), row[2]));
  }
  EXPECT_LE(worst, 1e-11);
  EXPECT_EQ(lumo::t_two_tailed_pvalue(0, 4.5), 1.0);
  EXPECT_NEAR(lumo::t_two_tailed_pvalue(2.228138852, 10), 0.05, 5e-9);
  for (const double t : {kInf, -kInf, kNaN}) EXPECT_TRUE(std::isnan(lumo::t_two_tailed_pvalue(t, 5)));
  for (const double df : {0.0, -2.0}) EXPECT_TRUE(std::isnan(lumo::t_two_tailed_pvalue(1.0, df)));
}

// Acklam's approximation is good to 1.15e-9 relative everywhere.
TEST(Distributions, NormalQuantileMatchesRQnorm) {
  double worst = 0.0;
  for (const auto& row : kRQnorm) {
    worst = std::max(worst, rel_err(lumo::normal_quantile(row[0]), row[1]));
  }
  EXPECT_LE(worst, 1.2e-9);
  EXPECT_EQ(lumo::normal_quantile(0.5), 0.0);
  EXPECT_NEAR(lumo::normal_quantile(0.975), 1.959963986, 5e-10);
  EXPECT_TRUE(std::isnan(lumo::normal_quantile(kNaN)));
}

TEST(Distributions, NormalTwoSidedPValueMatchesRPnorm) {
  double worst = 0.0;
  for (const auto& row : kRNormTwoSided) {
    worst = std::max(worst, rel_err(lumo::normal_two_sided_pvalue(row[0]), row[1]));
  }
  EXPECT_LE(worst, 1e-12);
  EXPECT_EQ(lumo::normal_two_sided_pvalue(0), 1.0);
  EXPECT_EQ(lumo::normal_two_sided_pvalue(-3), 1.0);
  EXPECT_NEAR(lumo::normal_two_sided_pvalue(1.959963985), 0.05, 5e-9);
  EXPECT_TRUE(std::isnan(lumo::normal_two_sided_pvalue(kNaN)));
}

// ------------------------------------------------------------ quantile

TEST(Quantile, Type7EdgeCases) {
  EXPECT_TRUE(std::isnan(lumo::quantile_type7(arma::vec(), 0.5)));
  for (const double p : {0.0, 0.25, 0.9, 1.0}) EXPECT_EQ(lumo::quantile_type7(arma::vec{10}, p), 10);
  const arma::vec s{1, 2, 3, 4};
  EXPECT_EQ(lumo::quantile_type7(s, 0.25), 1.75);
  EXPECT_EQ(lumo::quantile_type7(s, 0.75), 3.25);
  EXPECT_EQ(lumo::quantile_type7(s, 1.0), 4);
  // Outside [0, 1] the position is clamped; nothing outside the vector is read.
  EXPECT_EQ(lumo::quantile_type7(s, 3.0), 4);
  EXPECT_EQ(lumo::quantile_type7(s, -0.5), 1);
  EXPECT_TRUE(std::isnan(lumo::quantile_type7(s, kNaN)));
}

// ------------------------------------------------------------ centering

// center_points is Armadillo's `x.each_row() - mean(x, 0)` to the bit, in
// both storage orders, on both sides of the size from which the result is
// streamed past the caches: odd widths (rows that start off a 16-byte
// boundary), one row, one column, a result that starts off that boundary,
// and columns holding NaN, ±∞ and ±0.
TEST(CenterPoints, EqualsArmadillosExpressionInBothOrders) {
  const arma::uword shapes[][2] = {{1, 1}, {3, 5}, {2, 9}, {700, 1001}, {1001, 700},
                                   {1, 600001}, {600001, 1}, {4, 262145}};
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(2.0, 1e3);
  const double special[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0};
  for (const auto& shape : shapes) {
    const arma::uword rows = shape[0], cols = shape[1];
    arma::mat x(rows, cols);
    x.imbue([&] { return normal(rng); });
    for (arma::uword k = 0; k < 6 && k < x.n_elem; ++k) x[(k * 7919) % x.n_elem] = special[k];
    if (rows > 1) x(rows - 1, cols - 1) = -0.0;
    const arma::mat want = x.each_row() - arma::mean(x, 0);
    const std::string where = std::to_string(rows) + "x" + std::to_string(cols);

    const arma::mat got = lumo::center_points(x);
    ASSERT_EQ(std::memcmp(got.memptr(), want.memptr(), want.n_elem * sizeof(double)), 0) << where;

    // Row-major: the memory of the transpose. The result starts 8 bytes into
    // its buffer.
    for (const arma::uword offset : {0, 1}) {
      const arma::mat xt = x.t();
      arma::vec buffer(x.n_elem + offset);
      lumo::kernel::center_points(
          lumo::layout::row_major(xt.memptr(), rows, cols),
          lumo::layout::row_major(buffer.memptr() + offset, rows, cols));
      const arma::mat got_rows = arma::mat(buffer.memptr() + offset, cols, rows).t();
      EXPECT_EQ(std::memcmp(got_rows.memptr(), want.memptr(), want.n_elem * sizeof(double)), 0)
          << where << " row-major, offset " << offset;
    }
  }
}

// ------------------------------------------------------------ two groups

// The medians must be Armadillo's median to the bit (even counts:
// upper + (lower − upper)/2), whatever sizes and ties.
TEST(GroupStats, MediansEqualArmadilloMedian) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> small(0, 4);
  std::normal_distribution<double> normal(0.0, 1e3);
  // Small samples, then samples large enough for the radix sort (negative
  // values, both infinities and both zeros among them).
  for (int trial = 0; trial < 46; ++trial) {
    const int n1 = trial < 40 ? 1 + trial % 7 : 300 + 211 * (trial - 40);
    const int n2 = trial < 40 ? 1 + (trial * 5) % 9 : 212 + 157 * (trial - 40);
    arma::mat g1(n1, 3), g2(n2, 3);
    for (arma::mat* g : {&g1, &g2}) {
      g->col(0).imbue([&] { return static_cast<double>(small(rng)); });  // heavy ties
      g->col(1).imbue([&] { return normal(rng); });
      g->col(2).imbue([&] {
        const int k = small(rng);
        return k == 0 ? kInf : k == 1 ? -kInf : k == 2 ? -0.0 : 1e308 * (k - 3.5);
      });
    }
    const lumo::GroupStats r = lumo::group_stats(g1, g2);
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(same_bits(r.medians(0, j), arma::median(g1.col(j)))) << trial << ", " << j;
      EXPECT_TRUE(same_bits(r.medians(1, j), arma::median(g2.col(j)))) << trial << ", " << j;
    }
  }
}

// Where −0.0 and +0.0 tie at the middle of a group, the median's sign is that
// of the zero Armadillo's selection leaves there, which no sorted order of
// the values predicts (an ascending order that puts −0.0 first gets several
// of these wrong).
TEST(GroupStats, MedianOfTiedZerosHasArmadillosSign) {
  std::vector<arma::vec> groups = {
      {0.0, -0.0, -1.0},
      {0.0, -0.0, 1.0},
      {0.0, -0.0, 0.0},
      {-0.0, 0.0, -0.0},
      {0.0, -0.0, -0.0, 0.0, 1.0},
      {-0.0, 1.0, 0.0, -0.0, 0.0, -1.0, -0.0},
      {-0.0, -0.0},
      {0.0, -0.0, 0.0, -0.0, 1.0, -1.0},
  };
  // A large group with the zeros of both signs around its middle, for the
  // selection's partitioning steps rather than its final insertion sort.
  groups.emplace_back(999);
  groups.back().imbue([k = 0]() mutable {
    const double four[] = {0.0, -0.0, 1.0, -1.0};
    return four[k++ % 4];
  });
  // Each group once as g1 and once as g2, against groups of other sizes.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const arma::vec& x = groups[i];
    const arma::vec& y = groups[(i + 1) % groups.size()];
    const lumo::GroupStats r = lumo::group_stats(arma::mat(x), arma::mat(y));
    EXPECT_TRUE(same_bits(r.medians(0, 0), arma::median(x))) << "group " << i << " as g1";
    EXPECT_TRUE(same_bits(r.medians(1, 0), arma::median(y))) << "group " << (i + 1) % groups.size()
                                                            << " as g2";
  }
}

TEST(GroupStats, RankSumOfOneColumnAgreesWithGroupStats) {
  const arma::vec x{1, 2, 3, 4, 5}, y{3, 4, 5, 6, 7, 8};
  const auto [U, p] = lumo::wilcoxon_rank_sum(x, y);
  const lumo::GroupStats r = lumo::group_stats(arma::mat(x), arma::mat(y));
  EXPECT_EQ(U, 4.5);
  EXPECT_EQ(U, r.U(0));
  EXPECT_EQ(p, r.pvalue_u(0));
  EXPECT_NEAR(p, 0.0660154, 5e-8);

  const auto [u_empty, p_empty] = lumo::wilcoxon_rank_sum(arma::vec(), y);
  EXPECT_TRUE(std::isnan(u_empty) && std::isnan(p_empty));
  const auto [u_same, p_same] = lumo::wilcoxon_rank_sum(arma::vec{2, 2}, arma::vec{2, 2, 2});
  EXPECT_EQ(u_same, 3.0);
  EXPECT_EQ(p_same, 1.0);
  try {
    lumo::wilcoxon_rank_sum(x, arma::vec{1, kNaN});
    FAIL() << "NaN accepted";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "sort_index(): detected NaN");
  }
}

// The first dimension that fails decides the error.
TEST(GroupStats, ErrorsArriveInDimensionOrder) {
  arma::mat g1(4, 3, arma::fill::randu), g2(3, 2, arma::fill::randu);
  try {
    lumo::group_stats(g1, g2);
    FAIL() << "missing column accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "Mat::col(): index out of bounds");
  }
  g2(1, 1) = kNaN;
  try {
    lumo::group_stats(g1, g2);
    FAIL() << "NaN accepted";
  } catch (const std::out_of_range&) {
    FAIL() << "dimension 2 reported before dimension 1";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "median(): detected NaN");
  }
}

}  // namespace
