// The layout-aware kernels on a C-ordered (row-major) argument and result give
// the bits, and raise the errors, of the public routines on the column-major
// matrix.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/door/door.hpp"
#include "liblumo/door/kernels.hpp"
#include "liblumo/modeling/kernels.hpp"
#include "liblumo/nesting/kernels.hpp"
#include "liblumo/normalization/kernels.hpp"
#include "liblumo/normalization/normalization.hpp"

namespace {

using arma::uword;
using lumo::layout::MatIn;
using lumo::layout::MatOut;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

enum class Values { normal, counts, special };

// Normal values; small counts with a few NaN; or values mixed with NaN, ±∞,
// ±0, huge and tiny magnitudes.
arma::mat sample(uword rows, uword cols, Values kind, unsigned seed) {
  // Each call seeds its own generator, so a matrix depends on nothing but its arguments and a
  // failing one can be rebuilt.
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal;
  std::poisson_distribution<int> poisson(0.7);
  std::uniform_int_distribution<int> pick(0, 19);
  const double special[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300, 1e-300};
  arma::mat m(rows, cols);
  for (uword k = 0; k < m.n_elem; ++k) {
    // One draw out of 20 picks the kind of element: 0 makes about 5% of the counts NaN, and 0 to 7
    // index the special array, which supplies about 40% of the elements of that kind.
    const int p = pick(g);
    switch (kind) {
      case Values::normal: m[k] = normal(g); break;
      case Values::counts: m[k] = p == 0 ? kNaN : poisson(g); break;
      case Values::special: m[k] = p < 8 ? special[p] : normal(g); break;
    }
  }
  return m;
}

// NaN must match here in sign and payload too, and 0.0 differs from -0.0. Empty matrices are
// settled by shape alone, since memcmp must not be given the null pointer of a matrix without
// elements.
bool same_bits(const arma::mat& a, const arma::mat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         (a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0);
}

// Shapes come first because Armadillo throws on == between matrices of different size.
bool same_counts(const arma::umat& a, const arma::umat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols && arma::all(arma::vectorise(a == b));
}

// "type: message" of what f throws, or "" when it returns.
std::string outcome(const std::function<void()>& f) {
  // The order of the handlers matters: out_of_range and invalid_argument derive from logic_error,
  // so they must be caught before it or the exact type would be lost from the text.
  try {
    f();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
  return "";
}

// xᵀ, element by element (Armadillo's own transpose and submatrix views
// read through a null pointer when a matrix has no elements).
arma::mat transposed(const arma::mat& x) {
  arma::mat t(x.n_cols, x.n_rows);
  for (uword i = 0; i < x.n_rows; ++i) {
    // Plain offsets into column-major storage: in a 2 × 3 matrix x(0, 1) is x[2] and lands in
    // t[1], the place it has in row order.
    for (uword j = 0; j < x.n_cols; ++j) t[j + i * x.n_cols] = x[i + j * x.n_rows];
  }
  return t;
}

// The first `cols` columns of x.
arma::mat first_columns(const arma::mat& x, uword cols) {
  arma::mat m(x.n_rows, cols);
  // Columns are contiguous, so the leading elements are the leading columns. cols must not exceed
  // x.n_cols, or x is read past its end.
  for (uword k = 0; k < m.n_elem; ++k) m[k] = x[k];
  return m;
}

// x in C order: the storage of xᵀ, viewed as x.n_rows × x.n_cols rows.
struct RowMajor {
  explicit RowMajor(const arma::mat& x)
      : storage(transposed(x)), rows(x.n_rows), cols(x.n_cols) {}
  // The view points into storage, so this object must outlive it.
  MatIn in() const { return lumo::layout::row_major(storage.memptr(), rows, cols); }
  arma::mat storage;
  uword rows, cols;
};

using Public = std::function<arma::mat(const arma::mat&)>;
using Kernel = std::function<void(const MatIn&, const MatOut&)>;

// Pairs a public routine with the kernel that must reproduce it, both already bound to the same
// parameters.
struct SameShapeCase {
  const char* name;
  Public routine;
  Kernel kernel;
};

const std::vector<int> kSegments = {0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3,
                                    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 5};

std::vector<int> segments_for(uword rows) {
  std::vector<int> ids(rows);
  // Beyond the table the id changes at multiples of 50: row 49 has 6 and row 50 has 7. Starting at
  // 6 keeps these apart from the last table entry, 5.
  for (uword i = 0; i < rows; ++i) ids[i] = i < kSegments.size() ? kSegments[i] : 6 + int(i / 50);
  return ids;
}

std::vector<SameShapeCase> same_shape_cases() {
  std::vector<SameShapeCase> cases = {
      {"normalize_networks", lumo::normalize_networks, lumo::kernel::normalize_networks},
      {"scale_networks", lumo::scale_networks, lumo::kernel::scale_networks},
      {"center_points", lumo::center_points, lumo::kernel::center_points},
      {"ema_block", [](const arma::mat& x) { return lumo::ema_block(x, 0.3, {}); },
       [](const MatIn& in, const MatOut& out) { lumo::kernel::ema_block(in, 0.3, {}, out); }},
  };
  for (const bool mean : {false, true}) {
    for (const bool linear : {false, true}) {
      for (const int window : {1, 3, 20}) {
        for (const bool segmented : {false, true}) {
          // The lambdas run after these loops have ended, so they capture the parameters by value;
          // references would dangle.
          cases.push_back(
              {"lookback_block",
               [=](const arma::mat& x) {
                 return lumo::lookback_block(x, window, mean, linear,
                                             segmented ? segments_for(x.n_rows) : std::vector<int>{});
               },
               [=](const MatIn& in, const MatOut& out) {
                 lumo::kernel::lookback_block(
                     in, window, mean, linear,
                     segmented ? segments_for(in.n_rows) : std::vector<int>{}, out);
               }});
        }
      }
    }
  }
  cases.push_back({"ema_block (segments)",
                   [](const arma::mat& x) { return lumo::ema_block(x, 0.1, segments_for(x.n_rows)); },
                   [](const MatIn& in, const MatOut& out) {
                     lumo::kernel::ema_block(in, 0.1, segments_for(in.n_rows), out);
                   }});
  return cases;
}

const uword kShapes[][2] = {{0, 3}, {3, 0}, {1, 1}, {1, 7}, {7, 1}, {2, 3},
                            {5, 4}, {33, 17}, {301, 70}, {1100, 9}};

TEST(Layouts, SameShapeKernelsMatchThePublicRoutines) {
  unsigned seed = 1;
  for (const SameShapeCase& c : same_shape_cases()) {
    for (const auto& shape : kShapes) {
      for (const Values kind : {Values::normal, Values::counts, Values::special}) {
        const arma::mat x = sample(shape[0], shape[1], kind, seed++);
        const RowMajor rm(x);
        arma::mat want;
        const std::string want_error = outcome([&] { want = c.routine(x); });
        // Allocated with the dimensions swapped: its column-major memory is then the row-major
        // memory of the rows × cols result, which is how the kernel is told to fill it.
        arma::mat got_t(x.n_cols, x.n_rows);
        const std::string got_error = outcome([&] {
          c.kernel(rm.in(), lumo::layout::row_major(got_t.memptr(), x.n_rows, x.n_cols));
        });
        const std::string where = std::string(c.name) + " " + std::to_string(shape[0]) + "x" +
                                  std::to_string(shape[1]) + " values " +
                                  std::to_string(static_cast<int>(kind));
        // Both texts are empty when neither side throws, so this also catches a kernel that fails
        // where the routine succeeds, or the reverse.
        EXPECT_EQ(got_error, want_error) << where;
        // want is still empty after a throw, so values are compared just when the routine
        // returned.
        if (want_error.empty()) {
          EXPECT_TRUE(same_bits(transposed(got_t), want)) << where;
        }
      }
    }
  }
}

TEST(Layouts, PerColumnKernelsMatchThePublicRoutines) {
  unsigned seed = 1000;
  for (const auto& shape : kShapes) {
    for (const Values kind : {Values::normal, Values::counts, Values::special}) {
      const arma::mat x = sample(shape[0], shape[1], kind, seed++);
      // Two more rows than x, so the groups differ in size and y has rows even where x has none.
      const arma::mat y = sample(shape[0] + 2, shape[1], Values::normal, seed++);
      const RowMajor rx(x), ry(y);
      const std::string where = std::to_string(shape[0]) + "x" + std::to_string(shape[1]) +
                                " values " + std::to_string(static_cast<int>(kind));

      EXPECT_TRUE(same_bits(lumo::kernel::mean_ci(rx.in(), 0.9), lumo::mean_ci(x, 0.9))) << where;

      // Both stay empty when the calls throw, and same_bits then compares two empty matrices.
      arma::mat want, got;
      EXPECT_EQ(outcome([&] { got = lumo::kernel::outlier_ci(rx.in(), 1.5); }),
                outcome([&] { want = lumo::outlier_ci(x, 1.5); }))
          << where;
      EXPECT_TRUE(same_bits(got, want)) << where;

      // Both orders of the groups: NaN and too few columns are met in turn.
      for (const bool swap : {false, true}) {
        const arma::mat& g1 = swap ? y : x;
        const arma::mat& g2 = swap ? x : y;
        // Half the columns of the second group, so that the first group can run out of partners
        // and the errors must agree as well; one column becomes none.
        const arma::mat g2_narrow = first_columns(g2, g2.n_cols / 2);
        for (const arma::mat* second : {&g2, &g2_narrow}) {
          // Fresh for each pair, so that nothing from an earlier pair can stand in for a result
          // after a throw.
          lumo::GroupStats w, r;
          const RowMajor r1(g1), r2(*second);
          EXPECT_EQ(outcome([&] { r = lumo::kernel::group_stats(r1.in(), r2.in()); }),
                    outcome([&] { w = lumo::group_stats(g1, *second); }))
              << where;
          EXPECT_TRUE(same_bits(r.t, w.t) && same_bits(r.df, w.df) &&
                      same_bits(r.pvalue_t, w.pvalue_t) && same_bits(r.cohens_d, w.cohens_d) &&
                      same_bits(r.means, w.means) && same_bits(r.sds, w.sds) &&
                      same_bits(r.U, w.U) && same_bits(r.pvalue_u, w.pvalue_u) &&
                      same_bits(r.effect_r, w.effect_r) && same_bits(r.medians, w.medians))
              << where;
        }
      }
    }
  }
}

TEST(Layouts, NestingCountsMatchInBothOrders) {
  // Sparse and dense codes, more than one 64-code word, more than one block
  // of lines: both ways of counting pairs, both orders.
  const uword shapes[][2] = {{5, 3}, {64, 64}, {1100, 70}, {2049, 130}, {3000, 2}};
  unsigned seed = 7;
  for (const auto& shape : shapes) {
    for (const double p : {0.01, 0.3}) {
      std::mt19937_64 g(seed++);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      arma::mat x(shape[0], shape[1]);
      for (uword k = 0; k < x.n_elem; ++k) {
        // One draw decides the element. At p = 0.3, r below 0.3 gives a number from 1.0 to 1.3,
        // from there to 0.31 NaN, then to 0.32 ∞, and the rest 0.
        const double r = u(g);
        x[k] = r < p ? 1.0 + r : (r < p + 0.01 ? kNaN : (r < p + 0.02 ? kInf : 0.0));
      }
      const lumo::NestingCandidates want = lumo::nesting_candidates(x, 0.9, 2);
      // The temporary RowMajor lives until the end of this statement, long enough for the kernel
      // to read through the view.
      const lumo::NestingCandidates got = lumo::kernel::nesting_candidates(RowMajor(x).in(), 0.9, 2);
      EXPECT_TRUE(same_counts(got.cooccurrence, want.cooccurrence)) << shape[0] << "x" << shape[1];
      EXPECT_TRUE(same_counts(got.pairs, want.pairs));
      EXPECT_TRUE(same_bits(got.containment, want.containment));
      EXPECT_TRUE(same_counts(got.duplicates, want.duplicates));
    }
  }
}

}  // namespace
