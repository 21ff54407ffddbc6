// Conversions between NumPy arrays and the library for _lumo.
//
// In: an A1/A2 argument arrives as a writable, C-ordered float64 array
// (nanobind converts other dtypes and layouts first). Routines with a
// layout-aware kernel (liblumo/<family>/kernels.hpp) read it in place through a
// row-major view, during the call only: never kept, never written, never
// aliased by a result. Other routines get a copy in a fresh Armadillo
// container (a transpose, done in cache blocks).
// Out: a fresh buffer handed to NumPy with a capsule that owns it. Kernels
// write their result straight into it in C order; Armadillo results are
// transposed into it.
#pragma once

#include "liblumo/detail/arma_memory.hpp"
#include "liblumo/detail/layout.hpp"

#include "arrays.hpp"

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace lumo::py {

namespace nb = nanobind;

// The argument kinds A1, A2 and the result kinds Vec1, Mat2, IMat2: arrays.hpp.

namespace detail {

// Routines count rows and columns in 32-bit signed integers.
inline void check_extent(std::size_t extent) {
  if (extent > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("array extent " + std::to_string(extent) +
                                " exceeds the 32-bit limit 2147483647");
  }
}

// dst[j·rows + i] = src[i·cols + j]: src is rows × cols in row-major order,
// dst the same matrix in column-major order. Tiles of 16 × 16 keep both the
// read and the write side in cache; for doubles, 2 × 2 blocks are moved with
// SSE2 unpacks (pure data movement, no arithmetic).
template <typename T>
void transpose_copy(const T* src, std::size_t rows, std::size_t cols, T* dst) {
  if (rows == 0 || cols == 0) return;
  if (rows == 1 || cols == 1) {
    std::memcpy(dst, src, rows * cols * sizeof(T));
    return;
  }
  constexpr std::size_t kTile = 16;
  for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
    const std::size_t i1 = std::min(i0 + kTile, rows);
    for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
      const std::size_t j1 = std::min(j0 + kTile, cols);
      std::size_t i = i0;
#if defined(__SSE2__)
      if constexpr (std::is_same_v<T, double>) {
        for (; i + 2 <= i1; i += 2) {
          const double* s0 = src + i * cols;
          const double* s1 = s0 + cols;
          std::size_t j = j0;
          for (; j + 2 <= j1; j += 2) {
            const __m128d a = _mm_loadu_pd(s0 + j);
            const __m128d b = _mm_loadu_pd(s1 + j);
            _mm_storeu_pd(dst + j * rows + i, _mm_unpacklo_pd(a, b));
            _mm_storeu_pd(dst + (j + 1) * rows + i, _mm_unpackhi_pd(a, b));
          }
          for (; j < j1; ++j) {
            dst[j * rows + i] = s0[j];
            dst[j * rows + i + 1] = s1[j];
          }
        }
      }
#endif
      for (; i < i1; ++i) {
        const T* s = src + i * cols;
        for (std::size_t j = j0; j < j1; ++j) dst[j * rows + i] = s[j];
      }
    }
  }
}

// Buffers come from the same allocator as Armadillo's and go back to it
// (huge pages and per-thread reuse of large blocks, see
// liblumo/detail/arma_memory.hpp).
inline void* acquire(std::size_t bytes) {
  void* p = lumo::memory::acquire(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct FreeDeleter {
  void operator()(void* p) const noexcept { lumo::memory::release(p); }
};
using Buffer = std::unique_ptr<void, FreeDeleter>;

// A fresh buffer of n elements, owned by a capsule from the moment it exists.
template <typename T>
std::pair<T*, nb::capsule> new_buffer(std::size_t n) {
  Buffer buf(acquire(n * sizeof(T)));
  nb::capsule owner(buf.get(), [](void* p) noexcept { lumo::memory::release(p); });
  return {static_cast<T*>(buf.release()), std::move(owner)};
}

}  // namespace detail

// A1 → vec (a copy, element k at position k).
inline arma::vec to_vec(const A1& a) {
  detail::check_extent(a.shape(0));
  return arma::vec(a.data(), a.shape(0));
}

// A2 → matrix argument (a copy; element (i, j) of the array is element (i, j)
// of the matrix). The matrix uses memory of the binding's own (see acquire),
// owned here and released when the argument goes out of scope, i.e. after
// the routine call it is passed to.
class MatArg {
 public:
  explicit MatArg(const A2& a)
      : rows_(checked(a.shape(0))),
        cols_(checked(a.shape(1))),
        buffer_(detail::acquire(rows_ * cols_ * sizeof(double))),
        mat_(static_cast<double*>(buffer_.get()), rows_, cols_, /*copy_aux_mem=*/false,
             /*strict=*/true) {
    detail::transpose_copy(a.data(), rows_, cols_, mat_.memptr());
  }
  MatArg(const MatArg&) = delete;
  MatArg& operator=(const MatArg&) = delete;
  operator const arma::mat&() const { return mat_; }

 private:
  static std::size_t checked(std::size_t extent) {
    detail::check_extent(extent);
    return extent;
  }
  std::size_t rows_, cols_;
  detail::Buffer buffer_;
  arma::mat mat_;
};

inline MatArg to_mat(const A2& a) { return MatArg(a); }

// A2 → row-major view of the caller's buffer, for a kernel to read during
// the call.
inline layout::MatIn rows_of(const A2& a) {
  detail::check_extent(a.shape(0));
  detail::check_extent(a.shape(1));
  return layout::row_major(static_cast<const double*>(a.data()), a.shape(0), a.shape(1));
}

// A fresh C-ordered rows × cols array owned by its capsule, and the view
// through which a kernel fills it.
inline std::pair<Mat2, layout::MatOut> new_mat(std::size_t rows, std::size_t cols) {
  auto [buf, owner] = detail::new_buffer<double>(rows * cols);
  return {Mat2(buf, {rows, cols}, owner), layout::row_major(buf, rows, cols)};
}

// The array of kernel(in, out): in views the caller's array, out a fresh
// array of the same shape.
template <typename Kernel>
Mat2 same_shape(const A2& a, Kernel&& kernel) {
  const layout::MatIn in = rows_of(a);
  auto [array, out] = new_mat(in.n_rows, in.n_cols);
  kernel(in, out);
  return std::move(array);
}

// A2 → its values in column-major order, as a 1-D float64 array: the storage
// to_mat would make, transposed straight into the buffer handed to NumPy.
inline Vec1 column_major_vec(const A2& a) {
  const std::size_t rows = a.shape(0), cols = a.shape(1);
  detail::check_extent(rows);
  detail::check_extent(cols);
  auto [buf, owner] = detail::new_buffer<double>(rows * cols);
  detail::transpose_copy(static_cast<const double*>(a.data()), rows, cols, buf);
  return Vec1(buf, {rows * cols}, owner);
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
ArrayResult<T, 2> from_mat(const arma::Mat<T>& m) {
  auto [buf, owner] = detail::new_buffer<T>(m.n_elem);
  // m's storage, read as a cols × rows row-major matrix, is transposed into C order.
  detail::transpose_copy(m.memptr(), m.n_cols, m.n_rows, buf);
  return ArrayResult<T, 2>(
      buf, {static_cast<std::size_t>(m.n_rows), static_cast<std::size_t>(m.n_cols)}, owner);
}

}  // namespace lumo::py
