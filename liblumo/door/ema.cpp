#include <algorithm>

#include "liblumo/door/door.hpp"
#include "liblumo/door/kernels.hpp"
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

// Row-major: row i holds every column at time step i, so all columns'
// averages advance one step together (the loop over c vectorises); each is
// still the serial chain of its column. The previous average is read back
// from the result's previous row.
void smooth_rows(const layout::MatIn& block, const layout::MatOut& out,
                 const std::vector<uword>& starts, double a, double b) {
  const uword d = block.n_cols;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const uword seg = starts[s], end = starts[s + 1];
    std::copy_n(block.row(seg), d, out.row(seg));
    for (uword i = seg + 1; i < end; ++i) {
      const double* __restrict in = block.row(i);
      const double* __restrict prev = out.row(i - 1);
      double* __restrict o = out.row(i);
      for (uword c = 0; c < d; ++c) {
        const double x = in[c] != in[c] ? prev[c] : in[c];  // NaN carries the average forward
        o[c] = b * prev[c] + a * x;
      }
    }
  }
}

}  // namespace

namespace kernel {

void ema_block(const layout::MatIn& block, double alpha, const std::vector<int>& segment_ids,
               const layout::MatOut& out) {
  const uword n_rows = block.n_rows, n_cols = block.n_cols;
  if (n_rows == 0 || n_cols == 0) return;

  // alpha < 1 is false for NaN, which therefore gives a = 1.
  const double a = alpha < 1.0 ? std::max(alpha, kMinAlpha) : 1.0;
  const double b = 1.0 - a;
  const std::vector<uword> starts = door_detail::segment_starts(segment_ids, n_rows);
  if (block.order == layout::Order::row_major && n_cols > 1) {
    smooth_rows(block, out, starts, a, b);
    return;
  }

  const double* in_cols[kColumnsPerPass];
  double* out_cols[kColumnsPerPass];
  uword k = 0;
  for (; k + kColumnsPerPass <= n_cols; k += kColumnsPerPass) {
    for (uword c = 0; c < kColumnsPerPass; ++c) {
      in_cols[c] = block.col(k + c);
      out_cols[c] = out.col(k + c);
    }
    smooth_columns<kColumnsPerPass>(in_cols, out_cols, starts, a, b);
  }
  for (; k < n_cols; ++k) {
    in_cols[0] = block.col(k);
    out_cols[0] = out.col(k);
    smooth_columns<1>(in_cols, out_cols, starts, a, b);
  }
}

}  // namespace kernel

arma::mat ema_block(const arma::mat& block, double alpha, const std::vector<int>& segment_ids) {
  if (block.n_rows == 0 || block.n_cols == 0) {
    return arma::mat(block.n_rows, block.n_cols, arma::fill::zeros);
  }
  // Every element is written by the kernel.
  arma::mat out(block.n_rows, block.n_cols, arma::fill::none);
  kernel::ema_block(layout::view(block), alpha, segment_ids, layout::view(out));
  return out;
}

}  // namespace lumo
