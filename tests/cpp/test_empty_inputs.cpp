// Every routine given empty Armadillo containers: 0 × 0, 0 × k and k × 0
// matrices, empty vectors. An empty Armadillo container has no memory at all
// (a null pointer), unlike the argument copies made by the Python bindings,
// so these calls are the ones that catch a reference or an access through
// that pointer; under make test-sanitize UndefinedBehaviorSanitizer and
// AddressSanitizer watch them. Each call must return a result of the
// expected size or throw a std::exception.
#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "liblumo/accumulation/accumulation.hpp"
#include "liblumo/adjacency/adjacency.hpp"
#include "liblumo/door/door.hpp"
#include "liblumo/modeling/modeling.hpp"
#include "liblumo/nesting/nesting.hpp"
#include "liblumo/normalization/normalization.hpp"
#include "liblumo/trajectory/trajectory.hpp"

namespace {

const std::vector<arma::SizeMat> kShapes = {arma::size(0, 0), arma::size(0, 1), arma::size(0, 3),
                                            arma::size(1, 0), arma::size(3, 0), arma::size(3, 2)};

// Runs a call; an exception derived from std::exception is an acceptable end.
bool returns(const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(EmptyInputs, MatrixRoutinesAcceptEveryEmptyShape) {
  for (const arma::SizeMat& shape : kShapes) {
    SCOPED_TRACE(std::to_string(shape.n_rows) + " x " + std::to_string(shape.n_cols));
    const arma::mat m(shape, arma::fill::zeros);
    const arma::mat other(arma::size(shape.n_rows, 2), arma::fill::ones);
    for (bool full : {false, true}) {
      for (bool diagonal : {false, true}) {
        returns([&] { (void)lumo::network_to_vector(m, full, diagonal); });
      }
    }
    EXPECT_EQ(arma::size(lumo::normalize_networks(m)), shape);
    EXPECT_EQ(arma::size(lumo::scale_networks(m)), shape);
    returns([&] { (void)lumo::center_points(m); });
    EXPECT_EQ(arma::size(lumo::mean_ci(m, 0.95)), arma::size(shape.n_cols, 3));
    EXPECT_EQ(arma::size(lumo::outlier_ci(m, 1.5)), arma::size(shape.n_cols, 2));
    returns([&] { (void)lumo::group_stats(m, m); });
    returns([&] { (void)lumo::group_stats(m, other); });
    returns([&] { (void)lumo::group_stats(other, m); });
    EXPECT_EQ(arma::size(lumo::lookback_block(m, 3, true, true, {1, 1, 2})), shape);
    EXPECT_EQ(arma::size(lumo::ema_block(m, 0.5, {1, 1, 2})), shape);
    returns([&] { (void)lumo::fit_poly_loocv2d(m, arma::vec(), 3, 0, "loocv", "orthogonal"); });
    const arma::vec times(shape.n_rows, arma::fill::zeros);
    returns([&] { (void)lumo::signed_turn_lag(m, m, times, times, 0); });
    returns([&] { (void)lumo::signed_turn_lag(other, m, times, times, 0); });
    returns([&] { (void)lumo::sweep_signed_turn_lags(m, other, times, times, 1); });
    EXPECT_EQ(lumo::dist_dist_correlation(m, m), 0.0);
    EXPECT_EQ(lumo::dist_dist_correlation(m, other), 0.0);
    // Lines are the rows: presence is codes × lines.
    const arma::Mat<std::uint8_t> presence(shape.n_cols, shape.n_rows, arma::fill::zeros);
    const arma::Col<std::int64_t> ids(shape.n_rows, arma::fill::zeros);
    const arma::SizeMat networks(shape.n_cols * (shape.n_cols - (shape.n_cols > 0)) / 2, 1);
    EXPECT_EQ(arma::size(lumo::window_networks(presence, ids, ids, 1, 4)), networks);
    const arma::mat values(shape.n_cols, shape.n_rows, arma::fill::zeros);
    EXPECT_EQ(arma::size(lumo::window_networks(values, ids, ids, 1, 4)), networks);
    const lumo::NestingCandidates c = lumo::nesting_candidates(m, 0.9, 1);
    EXPECT_EQ(arma::size(c.cooccurrence), arma::size(shape.n_cols, shape.n_cols));
    EXPECT_EQ(c.pairs.n_cols, 2u);
    EXPECT_EQ(c.duplicates.n_cols, 2u);
  }
}

TEST(EmptyInputs, VectorRoutinesAcceptEmptyVectors) {
  const arma::vec empty;
  const arma::vec one = {2.0};
  for (const arma::vec* v : {&empty, &one}) {
    EXPECT_EQ(lumo::code_connections(*v).n_elem, 0u);
    returns([&] { (void)lumo::fold_directed_network(*v, false); });
    EXPECT_EQ(lumo::fold_directed_network(*v, true).n_elem, v->n_elem);
    EXPECT_EQ(arma::size(lumo::eval_curve(*v, empty, empty)), arma::size(0, 2));
    EXPECT_EQ(arma::size(lumo::eval_curve(empty, empty, *v)), arma::size(v->n_elem, 2));
    EXPECT_EQ(lumo::curve_derivatives(empty, *v, *v).curvature.n_elem, v->n_elem);
    EXPECT_EQ(lumo::eval_poly(*v, 0.5), v->is_empty() ? 0.0 : 2.0);
    // Curve A = (v, 0) and B = (0, v): for v = (2) a constant distance of √8.
    EXPECT_NEAR(lumo::integrated_distance(*v, empty, empty, *v, 0.0, 1.0),
                v->is_empty() ? 0.0 : std::sqrt(8.0), 1e-14);
    returns([&] { (void)lumo::lagged_distance(*v, *v, empty, empty, 0.2); });
    const arma::vec sorted = *v;
    EXPECT_EQ(std::isnan(lumo::quantile_type7(sorted, 0.5)), v->is_empty());
    returns([&] { (void)lumo::wilcoxon_rank_sum(*v, one); });
    arma::vec alpha, norm2;
    arma::mat T;
    returns([&] { (void)lumo::poly_design_matrix(*v, 1, "orthogonal", alpha, norm2, T); });
    returns([&] { (void)lumo::poly_design_matrix(*v, 1, "raw", alpha, norm2, T); });
    returns([&] { (void)lumo::poly_orthogonal_predict(*v, 1, arma::vec{0.0}, arma::vec{1.0, 1.0, 1.0}); });
  }
  EXPECT_TRUE(lumo::connection_names({}, true).empty());
  EXPECT_EQ(lumo::connection_indices(0, -1, false).n_cols, 0u);
}

}  // namespace
