#include "liblumo/accumulation/pooled.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo {

namespace {

using arma::uword;

constexpr const char* kName = "pooled_networks: ";

// As door's kernels: a NaN per-line value counts as 0 in a window sum.
inline double kept(double x) { return x == x ? x : 0.0; }

// The lines, with the lead rows before them: virtual row v < m is lead
// column v, row v ≥ m is line v − m.
struct Rows {
  const arma::mat& values;
  const arma::mat& lead;
  uword m;
  uword n_codes;

  // Per-line values of row v into out: v_r · v_c for r < c, c outer (the
  // connection order), as NumPy forms values[:, r] * values[:, c].
  void products(uword v, double* out) const {
    if (v < m) {
      std::copy_n(lead.colptr(v), lead.n_rows, out);
      return;
    }
    const double* x = values.colptr(v - m);
    uword k = 0;
    for (uword c = 1; c < n_codes; ++c)
      for (uword r = 0; r < c; ++r) out[k++] = x[r] * x[c];
  }
};

// Whether a window may be slid (the newest row added, the oldest taken away)
// and give the bits of summing it afresh: every per-line value an integer of
// magnitude ≤ 2⁵³ / (W + 1)², so every partial sum either way is an exact
// integer (door's lookback_block slides under the same bound).
bool exact_sliding(const arma::mat& values, const arma::mat& lead, std::int64_t window) {
  const double bound = std::ldexp(1.0, 53) / (static_cast<double>(window + 1) * (window + 1));
  const double round = std::ldexp(1.0, 52);
  auto whole = [&](double a) { return a <= round && (a + round) - round == a; };
  double largest = 0.0;
  for (uword i = 0; i < values.n_elem; ++i) {
    const double a = std::fabs(values[i]);
    if (!whole(a)) return false;  // NaN and infinities too
    largest = std::max(largest, a);
  }
  // Products of whole numbers whose exact value is below 2⁵³ are exact.
  if (!(largest * largest <= bound)) return false;
  for (uword i = 0; i < lead.n_elem; ++i) {
    const double x = lead[i];
    if (x == x && !(whole(std::fabs(x)) && std::fabs(x) <= bound)) return false;
  }
  return true;
}

void check(const arma::mat& values, const arma::Col<std::int64_t>& conversation,
           const arma::Col<std::int64_t>& unit, std::int64_t n_units, const arma::mat& lead,
           const PooledModel& model, uword n_connections) {
  const uword n = values.n_cols;
  if (n_units < 0) throw std::invalid_argument(std::string(kName) + "n_units must be >= 0");
  if (model.window < 0) throw std::invalid_argument(std::string(kName) + "window must be >= 0");
  for (const auto* ids : {&conversation, &unit}) {
    const char* what = ids == &conversation ? "conversation" : "unit";
    if (ids->n_elem != n) {
      throw std::invalid_argument(std::string(kName) + what + " must hold one id per line (got " +
                                  std::to_string(ids->n_elem) + " for " + std::to_string(n) +
                                  " lines)");
    }
    for (uword i = 0; i < n; ++i) {
      if ((*ids)[i] < 0) {
        throw std::invalid_argument(std::string(kName) + what + " ids must be >= 0 (line " +
                                    std::to_string(i) + " has " + std::to_string((*ids)[i]) + ")");
      }
      if (ids == &unit && (*ids)[i] >= n_units) {
        throw std::invalid_argument(std::string(kName) + "unit id " + std::to_string((*ids)[i]) +
                                    " on line " + std::to_string(i) + " is not below n_units = " +
                                    std::to_string(n_units));
      }
    }
  }
  if (lead.n_cols != 0 && lead.n_rows != n_connections) {
    throw std::invalid_argument(std::string(kName) + "lead must have one column per connection (got " +
                                std::to_string(lead.n_rows) + " for " +
                                std::to_string(n_connections) + ")");
  }
  if (lead.n_cols != 0 && n == 0) {
    throw std::invalid_argument(std::string(kName) + "lead needs a line to continue");
  }
}

// The three poolings of per-line rows down a conversation. Each keeps its
// state per conversation; row() takes row v (x: its values; c: its
// conversation; pos: the rows of c before it) and writes its pooled row.

// door's ema_block: a conversation's first row as it is, then
// (1 − alpha)·s + alpha·x, a NaN carrying the average forward.
class EmaPool {
 public:
  EmaPool(uword d, uword n_conv, double alpha)
      : state_(d, n_conv, arma::fill::zeros),
        a_(alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0),
        b_(1.0 - a_) {}

  void row(uword, uword c, uword pos, const double* x, double* out) {
    double* s = state_.colptr(c);
    const uword d = state_.n_rows;
    if (pos == 0) {
      std::copy_n(x, d, s);
    } else {
      for (uword k = 0; k < d; ++k) {
        const double xk = x[k] != x[k] ? s[k] : x[k];
        s[k] = b_ * s[k] + a_ * xk;
      }
    }
    std::copy_n(s, d, out);
  }

  arma::mat tail(uword, uword) const { return arma::mat(state_.n_rows, 0); }

 private:
  arma::mat state_;
  double a_, b_;
};

// door's lookback_block over the whole conversation so far: a running sum,
// the newest row weighing pos + 1 when linear.
class RunningPool {
 public:
  RunningPool(uword d, uword n_conv, bool linear)
      : state_(d, n_conv, arma::fill::zeros), linear_(linear) {}

  void row(uword, uword c, uword pos, const double* x, double* out) {
    double* s = state_.colptr(c);
    const uword d = state_.n_rows;
    const double w = static_cast<double>(pos + 1);
    for (uword k = 0; k < d; ++k) {
      const double kx = kept(x[k]);
      s[k] = linear_ ? kx * w + s[k] : kx + s[k];
    }
    std::copy_n(s, d, out);
  }

  arma::mat tail(uword, uword) const { return arma::mat(state_.n_rows, 0); }

 private:
  arma::mat state_;
  bool linear_;
};

// door's lookback_block over a window of W rows (weights 1 … W from the
// oldest when linear). The window's rows are linked oldest → newest. When
// sliding is exact (exact_sliding) the sum is slid: the newest row added, the
// oldest taken away (weighted: every weight drops by one, through the plain
// sum); otherwise it is summed afresh from the oldest row, as door does.
class WindowPool {
 public:
  WindowPool(const Rows& rows, uword d, uword n_conv, uword n_rows, uword window, bool linear,
             bool slide)
      : rows_(rows), W_(window), linear_(linear), slide_(slide),
        state_(slide ? d : 0, slide ? n_conv : 0, arma::fill::zeros),
        plain_(slide && linear ? d : 0, slide && linear ? n_conv : 0, arma::fill::zeros),
        oldest_(n_conv), newest_(n_conv), next_(n_rows), old_(d), sum_(d) {}

  void row(uword v, uword c, uword pos, const double* x, double* out) {
    if (slide_) slid(c, pos, x, out);
    // Keep the window's rows linked: drop the oldest once W rows are in.
    if (pos == 0) {
      oldest_[c] = v;
    } else {
      next_[newest_[c]] = v;
      if (pos >= W_) oldest_[c] = next_[oldest_[c]];
    }
    newest_[c] = v;
    if (!slide_) afresh(v, c, x, out);
  }

  // The per-line rows of conversation c (seen rows in all) that a window of the
  // next block reaches: at most W − 1, oldest first.
  arma::mat tail(uword c, uword seen) const {
    const uword d = old_.size();
    const uword k_tail = std::min<uword>(W_ - 1, seen);
    arma::mat out(d, k_tail);
    if (k_tail) {
      uword r = oldest_[c];
      for (uword skip = std::min<uword>(W_, seen) - k_tail; skip > 0; --skip) r = next_[r];
      for (uword j = 0; j < k_tail; ++j, r = r == newest_[c] ? r : next_[r]) {
        rows_.products(r, out.colptr(j));
      }
    }
    return out;
  }

 private:
  void slid(uword c, uword pos, const double* x, double* out) {
    double* s = state_.colptr(c);
    double* s1 = linear_ ? plain_.colptr(c) : nullptr;
    const uword d = state_.n_rows;
    if (pos < W_) {
      // A window still growing: the sum carried down is the sum formed afresh.
      const double w = static_cast<double>(pos + 1);
      for (uword k = 0; k < d; ++k) {
        const double kx = kept(x[k]);
        s[k] = linear_ ? kx * w + s[k] : kx + s[k];
        if (s1) s1[k] = kx + s1[k];
      }
    } else {
      rows_.products(oldest_[c], old_.data());
      const double full_w = static_cast<double>(W_);
      for (uword k = 0; k < d; ++k) {
        const double kn = kept(x[k]), ko = kept(old_[k]);
        if (linear_) {
          s[k] = (s[k] - s1[k]) + full_w * kn;  // every weight drops by one, the newest weighs W
          s1[k] = (s1[k] - ko) + kn;
        } else {
          s[k] = (s[k] - ko) + kn;
        }
      }
    }
    std::copy_n(s, d, out);
  }

  // Summed afresh from the oldest row: acc = x·w + acc (x + acc unweighted).
  void afresh(uword v, uword c, const double* x, double* out) {
    const uword d = sum_.size();
    std::fill(sum_.begin(), sum_.end(), 0.0);
    uword r = oldest_[c];
    for (uword j = 0;; ++j) {
      if (r != v) rows_.products(r, old_.data());
      const double* y = r == v ? x : old_.data();
      const double wj = static_cast<double>(j + 1);
      for (uword k = 0; k < d; ++k) {
        const double ky = kept(y[k]);
        sum_[k] = linear_ ? ky * wj + sum_[k] : ky + sum_[k];
      }
      if (r == v) break;
      r = next_[r];
    }
    std::copy_n(sum_.data(), d, out);
  }

  const Rows& rows_;
  uword W_;
  bool linear_, slide_;
  arma::mat state_, plain_;
  std::vector<uword> oldest_, newest_, next_;
  std::vector<double> old_, sum_;
};

// The lead rows then the lines, each pooled by `pool` and, for a line, added
// to its unit's network; the last pooled row and the tail for the next block.
template <class Pool>
void pool_lines(const Rows& rows, const arma::Col<std::int64_t>& conversation,
                const arma::Col<std::int64_t>& unit, uword n_conv, Pool& pool,
                PooledNetworks& result) {
  const uword d = result.networks.n_rows, m = rows.m, n = conversation.n_elem;
  std::vector<uword> seen(n_conv, 0);
  std::vector<double> x(d), out_row(d);
  // A line's unit row lands anywhere in the networks (10,000 units of 66
  // connections: 5.3 MB); it is asked for this many lines ahead, so that the
  // row is in the cache when the line's values are added to it.
  constexpr uword kAhead = 8;
  const std::size_t row_bytes = d * sizeof(double);
  for (uword v = 0; v < m + n; ++v) {
    if (v >= m && v - m + kAhead < n) {
      const char* row = reinterpret_cast<const char*>(
          result.networks.colptr(static_cast<uword>(unit[v - m + kAhead])));
      for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(row + b, 1);
    }
    const uword c = static_cast<uword>(conversation[v < m ? 0 : v - m]);
    rows.products(v, x.data());
    pool.row(v, c, seen[c]++, x.data(), out_row.data());
    if (v >= m) {
      double* net = result.networks.colptr(static_cast<uword>(unit[v - m]));
      for (uword k = 0; k < d; ++k) net[k] += out_row[k];
    }
  }
  result.last = arma::vec(out_row);
  const uword c = static_cast<uword>(conversation[n - 1]);
  result.tail = pool.tail(c, seen[c]);
}

}  // namespace

PooledNetworks pooled_networks(const arma::mat& values,
                               const arma::Col<std::int64_t>& conversation,
                               const arma::Col<std::int64_t>& unit, std::int64_t n_units,
                               const arma::mat& lead, const PooledModel& model) {
  const uword n_codes = values.n_rows, n = values.n_cols;
  const uword d = n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2;
  check(values, conversation, unit, n_units, lead, model, d);

  PooledNetworks result;
  result.networks.zeros(d, static_cast<uword>(n_units));
  if (n == 0 || d == 0) {
    result.last.zeros(n == 0 ? 0 : d);
    result.tail.zeros(d, 0);
    return result;
  }
  const uword m = lead.n_cols;
  const Rows rows{values, lead, m, n_codes};
  const uword n_conv = static_cast<uword>(conversation.max()) + 1;
  if (model.ema) {
    EmaPool pool(d, n_conv, model.alpha);
    pool_lines(rows, conversation, unit, n_conv, pool, result);
  } else if (model.window == 0) {
    RunningPool pool(d, n_conv, model.linear);
    pool_lines(rows, conversation, unit, n_conv, pool, result);
  } else {
    WindowPool pool(rows, d, n_conv, m + n, static_cast<uword>(model.window), model.linear,
                    exact_sliding(values, lead, model.window));
    pool_lines(rows, conversation, unit, n_conv, pool, result);
  }
  return result;
}

}  // namespace lumo
