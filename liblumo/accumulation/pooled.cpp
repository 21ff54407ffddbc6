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
  const uword W = static_cast<uword>(model.window);
  const bool finite = !model.ema && W > 0;
  const bool slide = finite && exact_sliding(values, lead, model.window);
  const bool linear = model.linear && !model.ema;
  const double a_ema = model.alpha < 1.0 ? std::max(model.alpha, 1e-6) : 1.0;
  const double b_ema = 1.0 - a_ema;

  // Per conversation: the pooled state (the EMA's last row, the running or
  // sliding sum), the plain sum of a sliding weighted window, the rows seen,
  // and the oldest and newest row of its window (links run oldest → newest).
  arma::mat state(d, n_conv, arma::fill::zeros);
  arma::mat plain(linear && slide ? d : 0, linear && slide ? n_conv : 0, arma::fill::zeros);
  std::vector<uword> seen(n_conv, 0);
  std::vector<uword> oldest(finite ? n_conv : 0), newest(finite ? n_conv : 0);
  std::vector<uword> next(finite ? m + n : 0);
  std::vector<double> x(d), out_row(d), old(d), sum(d);
  const double full_w = static_cast<double>(W);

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
    double* s = state.colptr(c);
    const uword pos = seen[c]++;
    const double w = linear ? static_cast<double>(pos + 1) : 1.0;
    if (model.ema) {
      if (pos == 0) {
        std::copy(x.begin(), x.end(), s);
      } else {
        for (uword k = 0; k < d; ++k) {
          const double xk = x[k] != x[k] ? s[k] : x[k];  // NaN carries the average forward
          s[k] = b_ema * s[k] + a_ema * xk;
        }
      }
      std::copy_n(s, d, out_row.data());
    } else if (!finite || (slide && pos < W)) {
      // The whole conversation so far, or a window still growing: the sum
      // carried down is the sum formed afresh from the first row.
      double* s1 = slide && linear ? plain.colptr(c) : nullptr;
      for (uword k = 0; k < d; ++k) {
        const double kx = kept(x[k]);
        s[k] = linear ? kx * w + s[k] : kx + s[k];
        if (s1) s1[k] = kx + s1[k];
      }
      std::copy_n(s, d, out_row.data());
    } else if (slide) {
      rows.products(oldest[c], old.data());
      double* s1 = linear ? plain.colptr(c) : nullptr;
      for (uword k = 0; k < d; ++k) {
        const double kn = kept(x[k]), ko = kept(old[k]);
        if (linear) {
          s[k] = (s[k] - s1[k]) + full_w * kn;  // every weight drops by one, the newest weighs W
          s1[k] = (s1[k] - ko) + kn;
        } else {
          s[k] = (s[k] - ko) + kn;
        }
      }
      std::copy_n(s, d, out_row.data());
    }
    if (finite) {
      // Keep the window's rows linked: drop the oldest once W rows are in.
      if (pos == 0) {
        oldest[c] = v;
      } else {
        next[newest[c]] = v;
        if (pos >= W) oldest[c] = next[oldest[c]];
      }
      newest[c] = v;
      if (!slide) {
        // Summed afresh from the oldest row: acc = x·w + acc (x + acc unweighted).
        std::fill(sum.begin(), sum.end(), 0.0);
        uword r = oldest[c];
        for (uword j = 0;; ++j) {
          if (r != v) rows.products(r, old.data());
          const double* y = r == v ? x.data() : old.data();
          const double wj = static_cast<double>(j + 1);
          for (uword k = 0; k < d; ++k) {
            const double ky = kept(y[k]);
            sum[k] = linear ? ky * wj + sum[k] : ky + sum[k];
          }
          if (r == v) break;
          r = next[r];
        }
        out_row = sum;
      }
    }
    if (v >= m) {
      double* net = result.networks.colptr(static_cast<uword>(unit[v - m]));
      for (uword k = 0; k < d; ++k) net[k] += out_row[k];
    }
  }

  result.last = arma::vec(out_row);
  // The rows of the last line's conversation a window of the next block reaches.
  const uword c = static_cast<uword>(conversation[n - 1]);
  const uword k_tail = finite ? std::min<uword>(W - 1, seen[c]) : 0;
  result.tail.set_size(d, k_tail);
  if (k_tail) {
    uword r = oldest[c];
    for (uword skip = std::min<uword>(W, seen[c]) - k_tail; skip > 0; --skip) r = next[r];
    for (uword j = 0; j < k_tail; ++j, r = r == newest[c] ? r : next[r]) {
      rows.products(r, result.tail.colptr(j));
    }
  }
  return result;
}

}  // namespace lumo
