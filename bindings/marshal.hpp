// Conversions between NumPy arrays and Armadillo containers for _lumo.
//
// In: an A1/A2 argument arrives as a writable, C-ordered float64 array
// (nanobind converts other dtypes and layouts first) and is copied into a
// fresh Armadillo container; the routine never sees the caller's memory.
// Out: a fresh buffer is filled in C order and handed to NumPy with a capsule
// that owns it, so the array is made without a second copy.
// The C-order ↔ column-major copies are transposes, done in cache blocks.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace lumo::py {

namespace nb = nanobind;

// Argument kinds.
using A1 = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using A2 = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Result kinds.
using Vec1 = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using Mat2 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using IMat2 = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;

namespace detail {

// Routines count rows and columns in 32-bit signed integers.
inline void check_extent(std::size_t extent) {
  if (extent > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("array extent " + std::to_string(extent) +
                                " exceeds the 32-bit limit 2147483647");
  }
}

// dst[j·rows + i] = src[i·cols + j]: src is rows × cols in row-major order,
// dst the same matrix in column-major order. Tiles of 32 × 32 keep both the
// read and the write side in cache.
template <typename T>
void transpose_copy(const T* src, std::size_t rows, std::size_t cols, T* dst) {
  if (rows == 0 || cols == 0) return;
  if (rows == 1 || cols == 1) {
    std::memcpy(dst, src, rows * cols * sizeof(T));
    return;
  }
  constexpr std::size_t kTile = 32;
  for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
    const std::size_t i1 = std::min(i0 + kTile, rows);
    for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
      const std::size_t j1 = std::min(j0 + kTile, cols);
      for (std::size_t j = j0; j < j1; ++j) {
        T* d = dst + j * rows;
        for (std::size_t i = i0; i < i1; ++i) d[i] = src[i * cols + j];
      }
    }
  }
}

template <typename T>
nb::capsule owning_capsule(T* buffer) {
  return nb::capsule(buffer, [](void* p) noexcept { delete[] static_cast<T*>(p); });
}

// A fresh buffer of n elements, owned by a capsule from the moment it exists.
template <typename T>
std::pair<T*, nb::capsule> new_buffer(std::size_t n) {
  std::unique_ptr<T[]> buf(new T[n == 0 ? 1 : n]);
  nb::capsule owner = owning_capsule(buf.get());
  return {buf.release(), std::move(owner)};
}

}  // namespace detail

// A1 → vec (a copy, element k at position k).
inline arma::vec to_vec(const A1& a) {
  detail::check_extent(a.shape(0));
  return arma::vec(a.data(), a.shape(0));
}

// A2 → mat (a copy; element (i, j) of the array is element (i, j) of the matrix).
inline arma::mat to_mat(const A2& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  detail::check_extent(rows);
  detail::check_extent(cols);
  arma::mat m(rows, cols);
  detail::transpose_copy(a.data(), rows, cols, m.memptr());
  return m;
}

// Column or row vector → 1-D float64 array.
template <typename V>
Vec1 from_vec(const V& v) {
  auto [buf, owner] = detail::new_buffer<double>(v.n_elem);
  if (v.n_elem) std::memcpy(buf, v.memptr(), v.n_elem * sizeof(double));
  return Vec1(buf, {static_cast<std::size_t>(v.n_elem)}, owner);
}

// Column-major matrix → C-ordered 2-D array of the same shape.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> from_mat(const arma::Mat<T>& m) {
  auto [buf, owner] = detail::new_buffer<T>(m.n_elem);
  // m's storage, read as a cols × rows row-major matrix, is transposed into C order.
  detail::transpose_copy(m.memptr(), m.n_cols, m.n_rows, buf);
  return nb::ndarray<nb::numpy, T, nb::ndim<2>>(
      buf, {static_cast<std::size_t>(m.n_rows), static_cast<std::size_t>(m.n_cols)}, owner);
}

}  // namespace lumo::py
