#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "liblumo/detail/numeric.hpp"
#include "liblumo/door/door.hpp"
#include "liblumo/door/kernels.hpp"
#include "liblumo/door/segments.hpp"

namespace lumo {

namespace {

using arma::uword;
using layout::MatIn;
using layout::MatOut;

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

// ---------------------------------------------------------------- row-major
// A C-ordered block: row i holds every connection at time step i, so the
// windows of a row's connections are pooled side by side (the loops over c
// vectorise), each connection's sums still formed in its own order.

// The window sums can be slid (the newest row added, the oldest taken away)
// instead of being summed afresh whenever every value is an integer or NaN
// and |value|·(W + 1)² ≤ 2⁵³: then every partial sum of either way is an
// integer below 2⁵³, exact in double, so both give the same number; and
// neither gives −0 (both start from +0, and x + y or x − y is −0 only when
// x is −0). Connection counts pass this test.
bool slidable(const MatIn& block, uword window) {
  const double bound = std::ldexp(1.0, 53) / (static_cast<double>(window + 1) * (window + 1));
  const double round = std::ldexp(1.0, 52);  // (a + 2⁵²) − 2⁵² rounds 0 ≤ a ≤ 2⁵² to an integer
  auto fits = [&](double x) {
    const double a = std::fabs(x);
    return x != x || (a <= bound && (a + round) - round == a);
  };
  const double* x = block.data;
  const uword n = block.n_elem();
  uword k = 0;
#if defined(__SSE2__)
  // Two values at a time, lane masks anded; checked every 512 pairs.
  const __m128d b = _mm_set1_pd(bound), r = _mm_set1_pd(round);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  while (k + 2 <= n) {
    const uword stop = std::min(n - n % 2, k + 1024);
    __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
    for (; k < stop; k += 2) {
      const __m128d v = _mm_loadu_pd(x + k);
      const __m128d a = _mm_and_pd(v, magnitude);
      const __m128d whole = _mm_cmpeq_pd(_mm_sub_pd(_mm_add_pd(a, r), r), a);
      const __m128d ok = _mm_or_pd(_mm_cmpunord_pd(v, v), _mm_and_pd(_mm_cmple_pd(a, b), whole));
      all = _mm_and_pd(all, ok);
    }
    if (_mm_movemask_pd(all) != 3) return false;
  }
#endif
  for (; k + 1 < n; ++k) {
    if (!fits(x[k])) return false;
  }
  return k == n || fits(x[k]);
}

inline double kept(double x) { return x == x ? x : 0.0; }
inline double presence(double x, double w) { return x == x ? w : 0.0; }

template <bool Mean>
inline double finish_lane(double acc, double wsum) {
  if constexpr (!Mean) {
    return acc;
  } else {
    const double q = acc / wsum;
    return wsum > 0.0 ? q : kNaN;
  }
}

// Columns summed afresh together: the sums of a chunk stay in cache while
// the window's rows are read.
constexpr uword kColumnChunk = 256;

template <bool Linear, bool Mean, bool Slide>
void pool_rows(const MatIn& block, const std::vector<uword>& starts, const Pooling& p,
               const MatOut& out) {
  const uword d = block.n_cols, window = p.window;
  const double full_w = static_cast<double>(window);
  // Per connection: the window's sum (weighted when Linear) and weight sum;
  // when sliding a weighted window, also its plain sum and count.
  std::vector<double> acc(d), wsum(d), plain(d), count(d);
  double* __restrict a = acc.data();
  double* __restrict ws = wsum.data();
  double* __restrict s1 = plain.data();
  double* __restrict n1 = count.data();
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const uword seg = starts[s], end = starts[s + 1];
    // Rows seg … seg + W − 1 all have their window start at seg: each window
    // is the previous row's plus one row, as in the column-major walk.
    const uword ramp_end = std::min(end, seg + window);
    std::fill(acc.begin(), acc.end(), 0.0);
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(plain.begin(), plain.end(), 0.0);
    std::fill(count.begin(), count.end(), 0.0);
    for (uword i = seg; i < ramp_end; ++i) {
      const double w = Linear ? static_cast<double>(i - seg + 1) : 1.0;
      const double* __restrict x = block.row(i);
      double* __restrict o = out.row(i);
      for (uword c = 0; c < d; ++c) {
        const double k = kept(x[c]);
        a[c] = Linear ? k * w + a[c] : k + a[c];
        if constexpr (Mean) ws[c] = presence(x[c], w) + ws[c];
        if constexpr (Linear && Slide) {
          s1[c] = k + s1[c];
          if constexpr (Mean) n1[c] = presence(x[c], 1.0) + n1[c];
        }
        o[c] = finish_lane<Mean>(a[c], ws[c]);
      }
    }
    for (uword i = ramp_end; i < end; ++i) {
      double* __restrict o = out.row(i);
      if constexpr (Slide) {
        const double* __restrict xn = block.row(i);
        const double* __restrict xo = block.row(i - window);
        for (uword c = 0; c < d; ++c) {
          const double kn = kept(xn[c]), ko = kept(xo[c]);
          if constexpr (Linear) {
            // Every weight drops by one (the oldest row's to 0), the newest row weighs W.
            a[c] = (a[c] - s1[c]) + full_w * kn;
            s1[c] = (s1[c] - ko) + kn;
            if constexpr (Mean) {
              ws[c] = (ws[c] - n1[c]) + presence(xn[c], full_w);
              n1[c] = (n1[c] - presence(xo[c], 1.0)) + presence(xn[c], 1.0);
            }
          } else {
            a[c] = (a[c] - ko) + kn;
            if constexpr (Mean) ws[c] = (ws[c] - presence(xo[c], 1.0)) + presence(xn[c], 1.0);
          }
          o[c] = finish_lane<Mean>(a[c], ws[c]);
        }
      } else {
        // Summed afresh from the oldest row: acc = x·w + acc (x + acc unweighted).
        const uword first = i + 1 - window;
        for (uword c0 = 0; c0 < d; c0 += kColumnChunk) {
          const uword n_c = std::min(kColumnChunk, d - c0);
          double ca[kColumnChunk], cw[kColumnChunk];
          std::fill_n(ca, n_c, 0.0);
          std::fill_n(cw, n_c, 0.0);
          for (uword r = 0; r < window; ++r) {
            const double w = Linear ? static_cast<double>(r + 1) : 1.0;
            const double* __restrict x = block.row(first + r) + c0;
            for (uword c = 0; c < n_c; ++c) {
              const double k = kept(x[c]);
              ca[c] = Linear ? k * w + ca[c] : k + ca[c];
              if constexpr (Mean) cw[c] = presence(x[c], w) + cw[c];
            }
          }
          for (uword c = 0; c < n_c; ++c) o[c0 + c] = finish_lane<Mean>(ca[c], cw[c]);
        }
      }
    }
  }
}

template <bool Linear, bool Mean>
void pool_rows_of(const MatIn& block, const std::vector<uword>& starts, const Pooling& p,
               const MatOut& out) {
  // Sliding pays only when there are full windows to slide.
  if (p.window < block.n_rows && slidable(block, p.window)) {
    pool_rows<Linear, Mean, true>(block, starts, p, out);
  } else {
    pool_rows<Linear, Mean, false>(block, starts, p, out);
  }
}

}  // namespace

namespace kernel {

void lookback_block(const MatIn& block, int lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<int>& segment_ids,
                    const MatOut& out) {
  const uword n_rows = block.n_rows, n_cols = block.n_cols;
  if (n_rows == 0 || n_cols == 0) return;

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
  if (block.order == layout::Order::row_major && n_cols > 1) {
    if (p.linear) {
      p.mean ? pool_rows_of<true, true>(block, starts, p, out)
             : pool_rows_of<true, false>(block, starts, p, out);
    } else {
      p.mean ? pool_rows_of<false, true>(block, starts, p, out)
             : pool_rows_of<false, false>(block, starts, p, out);
    }
    return;
  }
  for (uword k = 0; k < n_cols; ++k) pool_column(block.col(k), starts, p, out.col(k));
}

}  // namespace kernel

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
  if (block.n_rows == 0 || block.n_cols == 0) {
    return arma::mat(block.n_rows, block.n_cols, arma::fill::zeros);
  }
  // Every element is written by the kernel.
  arma::mat out(block.n_rows, block.n_cols, arma::fill::none);
  kernel::lookback_block(layout::view(block), lookback_size, aggregate_mean, weighting_linear,
                         segment_ids, layout::view(out));
  return out;
}

}  // namespace lumo
