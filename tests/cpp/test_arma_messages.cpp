// Where a routine refuses NaN before Armadillo's sort, median, sort_index or
// unique would see it, it says so in Armadillo's words. Each case has
// Armadillo's own function throw on NaN and the routine throw on NaN, and
// compares the two texts: an Armadillo upgrade that rewords one shows here.
#include <gtest/gtest.h>

#include <armadillo>
#include <functional>
#include <stdexcept>
#include <string>

#include "liblumo/detail/arma_messages.hpp"
#include "liblumo/modeling/modeling.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace {

const arma::vec kWithNaN = {1.0, arma::datum::nan, 3.0};
const arma::mat kColumnWithNaN = arma::mat(kWithNaN);

// The message of the std::logic_error the call throws ("" when it returns).
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

struct MessageCase {
  const char* name;
  const char* constant;                 // liblumo's copy of the text, or nullptr
  std::function<void()> armadillo;      // Armadillo's own function on NaN
  std::function<void()> routine;        // the routine that speaks in its words
};

const MessageCase kCases[] = {
    {"sort", lumo::detail::kSortNaN, [] { (void)arma::vec(arma::sort(kWithNaN)); },
     [] { (void)lumo::outlier_ci(kColumnWithNaN, 1.5); }},
    {"median", lumo::detail::kMedianNaN, [] { const double m = arma::median(kWithNaN); (void)m; },
     [] { (void)lumo::group_stats(kColumnWithNaN, kColumnWithNaN); }},
    {"sort_index", lumo::detail::kSortIndexNaN,
     [] { (void)arma::uvec(arma::sort_index(kWithNaN)); },
     [] { (void)lumo::wilcoxon_rank_sum(kWithNaN, arma::vec{1.0}); }},
    {"unique", nullptr, [] { (void)arma::vec(arma::unique(kWithNaN)); },
     [] {
       arma::vec alpha, norm2;
       (void)lumo::poly_orthogonal_basis(kWithNaN, 1, alpha, norm2);
     }},
};

TEST(ArmadilloMessages, RoutinesRefuseNaNInArmadillosWords) {
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string armadillo = message_of(c.armadillo);
    EXPECT_EQ(armadillo, std::string(c.name) + "(): detected NaN");
    EXPECT_EQ(message_of(c.routine), armadillo);
    if (c.constant != nullptr) {
      EXPECT_EQ(std::string(c.constant), armadillo);
    }
  }
}

}  // namespace
