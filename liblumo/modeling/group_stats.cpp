// Two-group comparison: Welch t-test, Cohen's d and the Wilcoxon rank-sum
// test, dimension by dimension.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "liblumo/detail/arma_messages.hpp"
#include "liblumo/detail/numeric.hpp"
#include "liblumo/modeling/kernels.hpp"
#include "liblumo/modeling/modeling.hpp"

namespace lumo {

namespace {

using detail::kNaN;

// One entry of the combined sample of the rank-sum test.
struct Labelled {
  double value;
  bool in_x;  // group label: true for the first group
};

struct RankSumOutcome {
  double U;
  double p;
  double median_x;
  double median_y;
};

// Median of an ascending sample from its middle order statistics, as
// Armadillo's median forms it: the middle value, or for an even count
// upper + (lower − upper)/2.
class MiddleOrderStatistics {
 public:
  explicit MiddleOrderStatistics(std::size_t count) : half_(count / 2), even_(count % 2 == 0) {}
  // Called with the sample's values in ascending order.
  void see(double v) {
    if (seen_ + 1 == half_) lower_ = v;
    if (seen_ == half_) upper_ = v;
    ++seen_;
  }
  double median() const { return even_ ? upper_ + (lower_ - upper_) / 2.0 : upper_; }

 private:
  std::size_t half_;
  bool even_;
  std::size_t seen_ = 0;
  double lower_ = kNaN;
  double upper_ = kNaN;
};

// Rank-sum test on `combined` (x's k1 values then y's k2 values, none NaN,
// k1, k2 ≥ 1), which it sorts in place. The sorted walk also yields both
// groups' medians, so a dimension needs a single sort.
RankSumOutcome rank_sum_sorted(std::vector<Labelled>& combined, std::size_t k1, std::size_t k2) {
  // Tied values get the same average rank, so the order among ties is free
  // and an unstable sort does.
  std::sort(combined.begin(), combined.end(),
            [](const Labelled& a, const Labelled& b) { return a.value < b.value; });

  MiddleOrderStatistics mid_x(k1), mid_y(k2);
  const std::size_t n = combined.size();
  // Ranks are multiples of 1/2 and their partial sums stay below 2^52 for any
  // sample that fits in memory, so R1 is exact in whatever order it is added.
  double r1 = 0.0;
  double tie_sum = 0.0;
  for (std::size_t s = 0; s < n;) {
    // A run s … e of exactly equal values, each compared with its predecessor.
    std::size_t e = s;
    while (e + 1 < n && combined[e + 1].value == combined[e].value) ++e;
    const double rank = static_cast<double>(s + e) / 2.0 + 1.0;
    const double tau = static_cast<double>(e - s + 1);
    tie_sum += tau * (tau * tau - 1.0);
    for (std::size_t i = s; i <= e; ++i) {
      if (combined[i].in_x) {
        r1 += rank;
        mid_x.see(combined[i].value);
      } else {
        mid_y.see(combined[i].value);
      }
    }
    s = e + 1;
  }

  const double n1 = static_cast<double>(k1);
  const double n2 = static_cast<double>(k2);
  const double nn = static_cast<double>(n);
  const double U = r1 - (n1 + 1.0) * n1 * 0.5;
  const double mu = 0.5 * (n2 * n1);
  const double tie = n >= 2 ? tie_sum / ((nn - 1.0) * nn) : 0.0;
  const double sigma2 = ((n2 * n1) / 12.0) * ((nn + 1.0) - tie);
  double p = 1.0;  // σ² ≤ 0: every value equal, and U = μ exactly
  if (sigma2 > 0.0) {
    // Continuity correction of 1/2 towards μ.
    const double z = (std::fabs(U - mu) - 0.5) / std::sqrt(sigma2);
    p = normal_two_sided_pvalue(z);
  }
  return {U, p, mid_x.median(), mid_y.median()};
}

void fill_combined(std::vector<Labelled>& combined, const arma::vec& x, const arma::vec& y) {
  std::size_t k = 0;
  for (const double v : x) combined[k++] = {v, true};
  for (const double v : y) combined[k++] = {v, false};
}

arma::vec nan_vec(int n) {
  arma::vec v(n);
  v.fill(kNaN);
  return v;
}

arma::mat nan_mat(int rows, int cols) {
  arma::mat m(rows, cols);
  m.fill(kNaN);
  return m;
}

}  // namespace

std::pair<double, double> wilcoxon_rank_sum(const arma::vec& x, const arma::vec& y) {
  if (x.n_elem == 0 || y.n_elem == 0) return {kNaN, kNaN};
  if (x.has_nan() || y.has_nan()) throw std::logic_error(detail::kSortIndexNaN);
  std::vector<Labelled> combined(x.n_elem + y.n_elem);
  fill_combined(combined, x, y);
  const RankSumOutcome r = rank_sum_sorted(combined, x.n_elem, y.n_elem);
  return {r.U, r.p};
}

namespace kernel {

GroupStats group_stats(const layout::MatIn& g1, const layout::MatIn& g2) {
  const int n1 = static_cast<int>(g1.n_rows);
  const int n2 = static_cast<int>(g2.n_rows);
  const int n_dims = static_cast<int>(g1.n_cols);

  GroupStats r;
  r.n1 = n1;
  r.n2 = n2;
  r.t = nan_vec(n_dims);
  r.df = nan_vec(n_dims);
  r.pvalue_t = nan_vec(n_dims);
  r.cohens_d = nan_vec(n_dims);
  r.means = nan_mat(2, n_dims);
  r.sds = nan_mat(2, n_dims);
  r.U = nan_vec(n_dims);
  r.pvalue_u = nan_vec(n_dims);
  r.effect_r = nan_vec(n_dims);
  r.medians = nan_mat(2, n_dims);
  if (n1 == 0 || n2 == 0 || n_dims == 0) return r;

  const double n1d = n1;
  const double n2d = n2;
  // Work buffers shared by all dimensions: the two column copies and the
  // combined sample of the rank-sum test.
  arma::vec x(n1), y(n2);
  std::vector<Labelled> combined(g1.n_rows + g2.n_rows);

  for (int j = 0; j < n_dims; ++j) {
    layout::gather_column(g1, j, x.memptr());
    // g2 may have fewer columns: reported as Armadillo's col() reports it.
    if (static_cast<arma::uword>(j) >= g2.n_cols) {
      throw std::out_of_range(detail::kColOutOfBounds);
    }
    layout::gather_column(g2, j, y.memptr());

    const double m1 = arma::mean(x);
    const double m2 = arma::mean(y);
    r.means(0, j) = m1;
    r.means(1, j) = m2;

    // The medians come out of the rank-sum sort below; NaN is refused here,
    // as Armadillo's median would.
    if (x.has_nan() || y.has_nan()) throw std::logic_error(detail::kMedianNaN);

    const double s1 = n1 >= 2 ? arma::stddev(x) : kNaN;
    const double s2 = n2 >= 2 ? arma::stddev(y) : kNaN;
    r.sds(0, j) = s1;
    r.sds(1, j) = s2;
    const bool sds_finite = std::isfinite(s1) && std::isfinite(s2);

    // Welch t-test with Welch–Satterthwaite degrees of freedom.
    if (sds_finite) {
      const double e1 = s1 * s1 / n1d;
      const double e2 = s2 * s2 / n2d;
      const double se = std::sqrt(e1 + e2);
      if (se > 0.0) {
        const double t = (m1 - m2) / se;
        const double df =
            (e1 + e2) * (e1 + e2) / (e1 * e1 / (n1d - 1.0) + e2 * e2 / (n2d - 1.0));
        r.t(j) = t;
        r.df(j) = df;
        r.pvalue_t(j) = t_two_tailed_pvalue(t, df);
      }
    }

    // Cohen's d with the pooled standard deviation.
    if (sds_finite) {
      const double sp = std::sqrt(((n1d - 1.0) * s1 * s1 + (n2d - 1.0) * s2 * s2) /
                                  (n1d + n2d - 2.0));
      r.cohens_d(j) = sp > 0.0 ? (m1 - m2) / sp : 0.0;
    }

    fill_combined(combined, x, y);
    const RankSumOutcome w = rank_sum_sorted(combined, g1.n_rows, g2.n_rows);
    r.medians(0, j) = w.median_x;
    r.medians(1, j) = w.median_y;
    r.U(j) = w.U;
    r.pvalue_u(j) = w.p;
    if (std::isfinite(w.U)) r.effect_r(j) = 1.0 - (w.U + w.U) / (n1d * n2d);
  }
  return r;
}

}  // namespace kernel

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
  return kernel::group_stats(layout::view(g1), layout::view(g2));
}

}  // namespace lumo
