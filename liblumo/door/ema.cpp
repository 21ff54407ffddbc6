#include <algorithm>

#include "liblumo/door/door.hpp"
#include "liblumo/door/segments.hpp"

namespace lumo {

namespace {

using arma::uword;

// Smallest weight of the newest row; keeps a zero or negative alpha from
// freezing the average at the first row of a segment.
constexpr double kMinAlpha = 1e-6;

// Columns smoothed side by side. Each column's average is one serial chain of
// multiply-adds down its rows; running several chains at once hides the
// latency of each step without changing any of them.
constexpr uword kColumnsPerPass = 8;

// Smooths `Cols` columns: in[c] and out[c] point at column c of block and
// result (each n_rows long). b is 1 − a.
template <uword Cols>
void smooth_columns(const double* const* in, double* const* out,
                    const std::vector<uword>& starts, double a, double b) {
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const uword seg = starts[s], end = starts[s + 1];
    double prev[Cols];
    for (uword c = 0; c < Cols; ++c) {
      prev[c] = in[c][seg];
      out[c][seg] = prev[c];
    }
    for (uword i = seg + 1; i < end; ++i) {
      for (uword c = 0; c < Cols; ++c) {
        double x = in[c][i];
        if (x != x) x = prev[c];  // NaN carries the average forward
        prev[c] = b * prev[c] + a * x;
        out[c][i] = prev[c];
      }
    }
  }
}

}  // namespace

arma::mat ema_block(const arma::mat& block, double alpha, const std::vector<int>& segment_ids) {
  const uword n_rows = block.n_rows, n_cols = block.n_cols;
  if (n_rows == 0 || n_cols == 0) return arma::mat(n_rows, n_cols, arma::fill::zeros);

  // alpha < 1 is false for NaN, which therefore gives a = 1.
  const double a = alpha < 1.0 ? std::max(alpha, kMinAlpha) : 1.0;
  const double b = 1.0 - a;
  const std::vector<uword> starts = door_detail::segment_starts(segment_ids, n_rows);

  // Every element is written below.
  arma::mat out(n_rows, n_cols, arma::fill::none);
  const double* in_cols[kColumnsPerPass];
  double* out_cols[kColumnsPerPass];
  uword k = 0;
  for (; k + kColumnsPerPass <= n_cols; k += kColumnsPerPass) {
    for (uword c = 0; c < kColumnsPerPass; ++c) {
      in_cols[c] = block.colptr(k + c);
      out_cols[c] = out.colptr(k + c);
    }
    smooth_columns<kColumnsPerPass>(in_cols, out_cols, starts, a, b);
  }
  for (; k < n_cols; ++k) {
    in_cols[0] = block.colptr(k);
    out_cols[0] = out.colptr(k);
    smooth_columns<1>(in_cols, out_cols, starts, a, b);
  }
  return out;
}

}  // namespace lumo
