// Matrices as the layout-aware kernels see them (internal).
//
// A kernel reads its argument through a `MatIn` and writes its result through
// a `MatOut`: a pointer, the extents and the storage order. Armadillo's
// column-major storage is one order; a C-ordered (row-major) n × m buffer —
// byte for byte the column-major m × n transpose — is the other. So the same
// kernel serves the C++ API (arma::mat in, arma::mat out) and the Python
// binding (the caller's C-ordered buffer read during the call, the result
// written straight into the C-ordered buffer handed to NumPy), and each
// kernel walks whichever direction its work wants: along the rows of a
// C-ordered matrix, down the columns of a column-major one.
//
// A view never owns, keeps or frees memory. An input view is only read; an
// output view is only written, and never overlaps an input.
//
// Each family declares its kernels in liblumo/<family>/kernels.hpp, in
// namespace lumo::kernel. A public routine of the same name is its kernel
// called on column-major views of its arma::mat argument and result; the
// Python binding calls the kernel on the caller's C-ordered buffer and on the
// C-ordered buffer it hands to NumPy. Values, exceptions and their messages
// are those documented with the public routine, whatever the orders of the
// views. Output views have the argument's shape and are fully written.
#pragma once

#include <armadillo>

#include <cstring>

namespace lumo::layout {

using arma::uword;

enum class Order { col_major, row_major };

template <typename T>
struct View {
  T* data = nullptr;
  uword n_rows = 0;
  uword n_cols = 0;
  Order order = Order::col_major;

  uword n_elem() const { return n_rows * n_cols; }
  bool empty() const { return n_rows == 0 || n_cols == 0; }
  // A row is contiguous: row-major, or a single column (both orders agree).
  bool rows_contiguous() const { return order == Order::row_major || n_cols == 1; }
  // Distance between (i, j) and (i + 1, j), and between (i, j) and (i, j + 1).
  uword row_step() const { return order == Order::row_major ? n_cols : 1; }
  uword col_step() const { return order == Order::row_major ? 1 : n_rows; }
  T& operator()(uword i, uword j) const { return data[i * row_step() + j * col_step()]; }
  // Start of row i of a row-major view, of column j of a column-major one.
  T* row(uword i) const { return data + i * n_cols; }
  T* col(uword j) const { return data + j * n_rows; }
};

using MatIn = View<const double>;
using MatOut = View<double>;

inline MatIn view(const arma::mat& m) { return {m.memptr(), m.n_rows, m.n_cols, Order::col_major}; }
inline MatOut view(arma::mat& m) { return {m.memptr(), m.n_rows, m.n_cols, Order::col_major}; }

inline MatIn row_major(const double* data, uword n_rows, uword n_cols) {
  return {data, n_rows, n_cols, Order::row_major};
}
inline MatOut row_major(double* data, uword n_rows, uword n_cols) {
  return {data, n_rows, n_cols, Order::row_major};
}

// Column j of v into dst (n_rows values): a copy for column-major storage, a
// strided read for row-major.
inline void gather_column(const MatIn& v, uword j, double* dst) {
  if (v.n_rows == 0) return;
  if (v.order == Order::col_major) {
    std::memcpy(dst, v.col(j), v.n_rows * sizeof(double));
    return;
  }
  const double* s = v.data + j;
  for (uword i = 0; i < v.n_rows; ++i) dst[i] = s[i * v.n_cols];
}

// Columns j0 … j0 + w − 1 of v into dst, one after the other (n_rows values
// each). For row-major storage a row's w values are read together: for w = 8
// one cache line a row, where gathering the columns one at a time reads the
// same line w times.
inline void gather_columns(const MatIn& v, uword j0, uword w, double* dst) {
  const uword n = v.n_rows;
  if (n == 0) return;
  if (v.order == Order::col_major) {
    std::memcpy(dst, v.col(j0), n * w * sizeof(double));
    return;
  }
  for (uword i = 0; i < n; ++i) {
    const double* s = v.data + i * v.n_cols + j0;
    for (uword k = 0; k < w; ++k) dst[k * n + i] = s[k];
  }
}

// A column-major matrix of v's shape (a copy): for routines that take their
// argument as Armadillo's storage.
inline arma::mat to_col_major(const MatIn& v) {
  arma::mat m(v.n_rows, v.n_cols, arma::fill::none);
  if (v.order == Order::col_major || v.n_rows == 1 || v.n_cols == 1) {
    if (!m.is_empty()) std::memcpy(m.memptr(), v.data, v.n_elem() * sizeof(double));
    return m;
  }
  for (uword j = 0; j < v.n_cols; ++j) gather_column(v, j, m.colptr(j));
  return m;
}

}  // namespace lumo::layout

namespace lumo::kernel {
using layout::MatIn;
using layout::MatOut;
}  // namespace lumo::kernel
