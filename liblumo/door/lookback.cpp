#include <algorithm>
#include <cmath>
#include <cstring>

#include "liblumo/detail/numeric.hpp"
#include "liblumo/door/door.hpp"
#include "liblumo/door/segments.hpp"

namespace lumo {

namespace {

using arma::uword;

using detail::kNaN;

// Two doubles handled as one (GCC/Clang vector extension: an SSE2 register on
// x86-64). Arithmetic on it is lane by lane with the rounding of the scalar
// operations, so a lane computes exactly what scalar code would.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
// All-ones lanes where a comparison of two Pairs holds.
using PairMask = decltype(Pair{} == Pair{});

Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Consecutive full windows summed side by side, two per Pair. Their sums are
// independent, so several of them keep the adders busy while each sum still
// runs from its oldest row to its newest.
constexpr uword kPairsPerPass = 4;
constexpr uword kRowsPerPass = 2 * kPairsPerPass;

struct Pooling {
  uword window;       // W ≥ 1
  bool mean;          // aggregate_mean
  bool linear;        // weighting_linear
  double full_wsum;   // wsum of a full window without NaN: 1 + 2 + … + W in order, or W
};

double finish(double acc, double wsum, bool mean) {
  if (!mean) return acc;
  return wsum > 0.0 ? acc / wsum : kNaN;
}

// Sums of kRowsPerPass consecutive full windows of one column: window r
// covers first[r] … first[r + W − 1], weighted 1 … W (linear) from first[r].
// Per window the operations are exactly acc = x·w + acc, oldest row first;
// x·1 is x, so the unweighted sum skips the product. Without NaN in reach
// (SkipNaN false) every weight counts and wsum is p.full_wsum.
template <bool Linear, bool SkipNaN>
void full_windows_pass(const double* first, const Pooling& p, double* out) {
  Pair acc[kPairsPerPass] = {};
  Pair wsum[kPairsPerPass] = {};
  for (uword o = 0; o < p.window; ++o) {
    const double* x = first + o;
    const double wo = Linear ? static_cast<double>(o + 1) : 1.0;
    const Pair w = {wo, wo};
    for (uword r = 0; r < kPairsPerPass; ++r) {
      const Pair v = load_pair(x + 2 * r);
      if constexpr (SkipNaN) {
        // A NaN lane adds +0 with weight +0 instead of being skipped. That
        // changes no bit: both sums start at +0 and so are never −0 (x + y
        // is −0 only when both are), and +0 + s is s for every other s.
        const PairMask present = v == v;
        const Pair kept = (Pair)((PairMask)v & present);
        acc[r] = Linear ? kept * w + acc[r] : kept + acc[r];
        wsum[r] = (Pair)((PairMask)w & present) + wsum[r];
      } else if constexpr (Linear) {
        acc[r] = v * w + acc[r];
      } else {
        acc[r] = v + acc[r];
      }
    }
  }
  for (uword r = 0; r < kPairsPerPass; ++r) {
    for (int lane = 0; lane < 2; ++lane) {
      out[2 * r + lane] = finish(acc[r][lane], SkipNaN ? wsum[r][lane] : p.full_wsum, p.mean);
    }
  }
}

// One full window, for the rows left over after the passes.
double full_window(const double* first, const Pooling& p) {
  double acc = 0.0, wsum = 0.0;
  for (uword o = 0; o < p.window; ++o) {
    const double w = p.linear ? static_cast<double>(o + 1) : 1.0;
    if (!std::isnan(first[o])) {
      acc = first[o] * w + acc;
      wsum = wsum + w;
    }
  }
  return finish(acc, wsum, p.mean);
}

// Index of the first NaN in col[from … n_rows − 1], or n_rows.
uword next_nan_from(const double* col, uword from, uword n_rows) {
  while (from < n_rows && !std::isnan(col[from])) ++from;
  return from;
}

// Rows first … last − 1 of one column, all with full windows of length W.
// next_nan is the first NaN at or after the oldest row still to be read (or
// n_rows); a pass with no NaN in reach takes the kernel without the masks.
template <bool Linear>
void full_rows(const double* col, uword n_rows, uword first, uword last, const Pooling& p,
               uword& next_nan, double* out) {
  const uword back = p.window - 1;
  uword i = first;
  for (; i + kRowsPerPass <= last; i += kRowsPerPass) {
    const uword oldest = i - back;
    if (next_nan < oldest) next_nan = next_nan_from(col, oldest, n_rows);
    if (next_nan >= i + kRowsPerPass) {
      full_windows_pass<Linear, false>(col + oldest, p, out + i);
    } else {
      full_windows_pass<Linear, true>(col + oldest, p, out + i);
    }
  }
  for (; i < last; ++i) out[i] = full_window(col + i - back, p);
}

// One column of the result.
void pool_column(const double* col, const std::vector<uword>& starts, const Pooling& p,
                 double* out) {
  const uword n_rows = starts.back();
  uword next_nan = next_nan_from(col, 0, n_rows);
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const uword seg = starts[s], end = starts[s + 1];
    // Rows seg … seg + W − 1 all have their window start at seg, so each of
    // their windows is the previous row's window plus one row: carrying the
    // sums down performs exactly the operations of summing afresh.
    const uword ramp_end = std::min(end, seg + p.window);
    double acc = 0.0, wsum = 0.0;
    for (uword i = seg; i < ramp_end; ++i) {
      const double w = p.linear ? static_cast<double>(i - seg + 1) : 1.0;
      if (!std::isnan(col[i])) {
        acc = col[i] * w + acc;
        wsum = wsum + w;
      }
      out[i] = finish(acc, wsum, p.mean);
    }
    // Later rows slide: each window is summed afresh from its oldest row.
    if (ramp_end == end) continue;
    if (p.linear) {
      full_rows<true>(col, n_rows, ramp_end, end, p, next_nan, out);
    } else {
      full_rows<false>(col, n_rows, ramp_end, end, p, next_nan, out);
    }
  }
}

}  // namespace

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
  const uword n_rows = block.n_rows, n_cols = block.n_cols;
  if (n_rows == 0 || n_cols == 0) return arma::mat(n_rows, n_cols, arma::fill::zeros);

  Pooling p;
  p.window = lookback_size >= 1 ? static_cast<uword>(lookback_size) : 1;
  p.mean = aggregate_mean;
  p.linear = weighting_linear;
  p.full_wsum = static_cast<double>(p.window);
  if (weighting_linear && p.window < n_rows) {
    // The weights of a full window, added in the order the window adds them.
    double s = 0.0;
    for (uword w = 1; w <= p.window; ++w) s = s + static_cast<double>(w);
    p.full_wsum = s;
  }

  const std::vector<uword> starts = door_detail::segment_starts(segment_ids, n_rows);
  // Every element is written below.
  arma::mat out(n_rows, n_cols, arma::fill::none);
  for (uword k = 0; k < n_cols; ++k) pool_column(block.colptr(k), starts, p, out.colptr(k));
  return out;
}

}  // namespace lumo
