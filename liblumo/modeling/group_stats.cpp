// Two-group comparison: Welch t-test, Cohen's d and the Wilcoxon rank-sum
// test, dimension by dimension.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "liblumo/detail/arma_messages.hpp"
#include "liblumo/detail/numeric.hpp"
#include "liblumo/modeling/kernels.hpp"
#include "liblumo/modeling/modeling.hpp"

namespace lumo {

namespace {

using detail::kNaN;

struct RankSumOutcome {
  double U;
  double p;
};

// Armadillo's median of n ≥ 1 values (none NaN), step for step as its
// op_median::direct_median takes it: std::nth_element on a copy puts the
// upper middle value at n/2; for an even count the lower one is the largest
// value before it, and the median is upper + (lower − upper)/2. Where −0.0
// and +0.0 tie at the middle, the selection's own order decides which sign
// is returned, so no other order (a sort of the values, say) stands in for
// it. `scratch` is the copy, kept across calls.
double armadillo_median(const double* values, std::size_t n, std::vector<double>& scratch) {
  scratch.assign(values, values + n);
  const auto nth = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(scratch.begin(), nth, scratch.end());
  const double upper = *nth;
  if (n % 2 != 0) return upper;
  const double lower = *std::max_element(scratch.begin(), nth);
  return upper + (lower - upper) / 2.0;
}

// A double (not NaN) as an unsigned integer in the same order: the sign bit
// set on non-negative values, every bit flipped on negative ones. The map is
// one to one, so the value comes back from its key; −0.0 comes just before
// +0.0 (they are still a tie below, where values are compared as doubles).
inline std::uint64_t order_key(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
inline double key_value(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The combined sample of the rank-sum test — x's values, labelled, then y's —
// sorted by value. Larger samples go through a least-significant-digit radix
// sort of their keys (six passes of 11 bits, a pass skipped where every key
// has the same digit; several times faster than a comparison sort at a few
// thousand values); small ones through std::sort on the same keys, so both
// give the same order (equal keys are equal values, whatever their labels).
class CombinedSample {
 public:
  void sort(const double* x, std::size_t k1, const double* y, std::size_t k2) {
    const std::size_t n = k1 + k2;
    key_.resize(n);
    in_x_.resize(n);
    for (std::size_t i = 0; i < k1; ++i) {
      key_[i] = order_key(x[i]);
      in_x_[i] = 1;
    }
    for (std::size_t i = 0; i < k2; ++i) {
      key_[k1 + i] = order_key(y[i]);
      in_x_[k1 + i] = 0;
    }
    if (n < kRadixFrom) {
      sort_small(n);
    } else {
      sort_radix(n);
    }
  }
  std::size_t size() const { return key_.size(); }
  double value(std::size_t i) const { return key_value(key_[i]); }
  unsigned label(std::size_t i) const { return in_x_[i]; }  // 1: x, 0: y

 private:
  static constexpr std::size_t kRadixFrom = 512;
  static constexpr int kBits = 11;
  static constexpr int kDigits = (64 + kBits - 1) / kBits;
  static constexpr std::size_t kBuckets = std::size_t{1} << kBits;

  void sort_small(std::size_t n) {
    pairs_.resize(n);
    for (std::size_t i = 0; i < n; ++i) pairs_[i] = {key_[i], in_x_[i]};
    std::sort(pairs_.begin(), pairs_.end(),
              [](const Pair& a, const Pair& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < n; ++i) {
      key_[i] = pairs_[i].key;
      in_x_[i] = pairs_[i].in_x;
    }
  }

  void sort_radix(std::size_t n) {
    // Counts in 32 bits (n = n1 + n2 < 2^32): the six tables stay in a core's
    // first-level cache.
    count_.assign(kDigits * kBuckets, 0);
    std::uint32_t* __restrict count = count_.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = key_[i];
      for (int d = 0; d < kDigits; ++d) ++count[d * kBuckets + digit(k, d)];
    }
    spare_key_.resize(n);
    spare_in_x_.resize(n);
    for (int d = 0; d < kDigits; ++d) {
      std::uint32_t* next = &count_[d * kBuckets];
      if (next[digit(key_[0], d)] == n) continue;  // one digit for all: the order stands
      std::uint32_t start = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
        const std::uint32_t c = next[b];
        next[b] = start;
        start += c;
      }
      // Raw pointers: the label stores are bytes, which may alias anything, and
      // would otherwise have the vectors' buffers reloaded at every step.
      const std::uint64_t* __restrict key = key_.data();
      const unsigned char* __restrict in_x = in_x_.data();
      std::uint64_t* __restrict to_key = spare_key_.data();
      unsigned char* __restrict to_in_x = spare_in_x_.data();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = next[digit(key[i], d)]++;
        to_key[at] = key[i];
        to_in_x[at] = in_x[i];
      }
      key_.swap(spare_key_);
      in_x_.swap(spare_in_x_);
    }
  }

  static std::size_t digit(std::uint64_t key, int d) {
    return static_cast<std::size_t>(key >> (d * kBits)) & (kBuckets - 1);
  }

  struct Pair {
    std::uint64_t key;
    unsigned char in_x;
  };
  std::vector<std::uint64_t> key_, spare_key_;
  std::vector<unsigned char> in_x_, spare_in_x_;
  std::vector<std::uint32_t> count_;
  std::vector<Pair> pairs_;
};

// Rank-sum test on x's k1 and y's k2 values (none NaN, k1, k2 ≥ 1), through
// `combined`, which it sorts.
RankSumOutcome rank_sum_sorted(CombinedSample& combined, const double* x, std::size_t k1,
                               const double* y, std::size_t k2) {
  combined.sort(x, k1, y, k2);

  const std::size_t n = combined.size();
  // Ranks are multiples of 1/2 and their partial sums stay below 2^52 for any
  // sample that fits in memory, so R1 is exact in whatever order it is added.
  double r1 = 0.0;
  double tie_sum = 0.0;
  for (std::size_t s = 0; s < n;) {
    // A run s … e of exactly equal values, each compared with its predecessor.
    std::size_t e = s;
    while (e + 1 < n && combined.value(e + 1) == combined.value(e)) ++e;
    const double rank = static_cast<double>(s + e) / 2.0 + 1.0;
    const double tau = static_cast<double>(e - s + 1);
    tie_sum += tau * (tau * tau - 1.0);
    for (std::size_t i = s; i <= e; ++i) {
      r1 += combined.label(i) != 0 ? rank : 0.0;  // adding 0 leaves the exact sum as it is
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
  return {U, p};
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
  CombinedSample combined;
  const RankSumOutcome r = rank_sum_sorted(combined, x.memptr(), x.n_elem, y.memptr(), y.n_elem);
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
  // Work buffers shared by all dimensions: the columns of both groups, eight
  // at a time (gathered in one pass over the rows), the copy that a median
  // selects in, and the combined sample of the rank-sum test.
  constexpr int kBlock = 8;
  std::vector<double> block1(static_cast<std::size_t>(n1) * kBlock);
  std::vector<double> block2(static_cast<std::size_t>(n2) * kBlock);
  std::vector<double> median_scratch;
  median_scratch.reserve(static_cast<std::size_t>(std::max(n1, n2)));
  CombinedSample combined;

  for (int j = 0; j < n_dims; ++j) {
    const int at = j % kBlock;
    if (at == 0) {
      const arma::uword w = std::min<arma::uword>(kBlock, g1.n_cols - j);
      layout::gather_columns(g1, j, w, block1.data());
      if (static_cast<arma::uword>(j) < g2.n_cols) {
        layout::gather_columns(g2, j, std::min<arma::uword>(w, g2.n_cols - j), block2.data());
      }
    }
    const arma::vec x(block1.data() + static_cast<std::size_t>(at) * n1, n1,
                      /*copy_aux_mem=*/false, /*strict=*/true);
    // g2 may have fewer columns: reported as Armadillo's col() reports it.
    if (static_cast<arma::uword>(j) >= g2.n_cols) {
      throw std::out_of_range(detail::kColOutOfBounds);
    }
    const arma::vec y(block2.data() + static_cast<std::size_t>(at) * n2, n2,
                      /*copy_aux_mem=*/false, /*strict=*/true);

    const double m1 = arma::mean(x);
    const double m2 = arma::mean(y);
    r.means(0, j) = m1;
    r.means(1, j) = m2;

    // NaN is refused here, in Armadillo's median's words, before the
    // selection sees it.
    if (x.has_nan() || y.has_nan()) throw std::logic_error(detail::kMedianNaN);
    r.medians(0, j) = armadillo_median(x.memptr(), g1.n_rows, median_scratch);
    r.medians(1, j) = armadillo_median(y.memptr(), g2.n_rows, median_scratch);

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

    const RankSumOutcome w =
        rank_sum_sorted(combined, x.memptr(), g1.n_rows, y.memptr(), g2.n_rows);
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
