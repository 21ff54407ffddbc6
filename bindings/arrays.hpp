// The array kinds of the bindings, with a short way across the boundary for
// the common case.
//
// An argument that is already what a routine reads — a NumPy array of
// float64, C-ordered, aligned, writable, in native byte order, with the
// declared number of dimensions — is read through NumPy's C API: its data
// pointer and extents, a few nanoseconds. Anything else (None, other element
// types or layouts, read-only arrays, other objects) goes to nanobind's own
// ndarray caster, which converts, refuses and renders it as before; the
// signature text is that caster's too.
//
// A result array is made by NumPy's C API as a view of the buffer, with the
// capsule that owns the buffer as its base: the array nanobind's export made,
// without the trip through numpy.asarray (hundreds of nanoseconds a call).
//
// Each extension module defines LUMO_NUMPY_IMPORT in the one file that calls
// import_numpy() from its initialisation, before including this header.
#pragma once

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL lumo_numpy_api
#if !defined(LUMO_NUMPY_IMPORT)
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace lumo::py {

namespace nb = nanobind;

#if defined(LUMO_NUMPY_IMPORT)
// NumPy's C API for this module; called once, when the module initialises.
inline void import_numpy() {
  if (_import_array() < 0) throw nb::python_error();
}
#endif

// An array argument of N dimensions, as a routine reads it during the call:
// the data and the extents. Invalid (no data) only where None is accepted.
template <std::size_t N>
class ArrayArg {
 public:
  const double* data() const { return data_; }
  std::size_t shape(std::size_t i) const { return shape_[i]; }
  bool is_valid() const { return valid_; }

  void set(const double* data, const std::size_t* shape) {
    data_ = data;
    for (std::size_t i = 0; i < N; ++i) shape_[i] = shape[i];
    valid_ = true;
  }

 private:
  const double* data_ = nullptr;
  std::size_t shape_[N] = {};
  bool valid_ = false;
};

// A result array of N dimensions: a buffer, its extents, and the capsule
// that owns the buffer.
template <typename T, std::size_t N>
class ArrayResult {
 public:
  ArrayResult() = default;
  ArrayResult(T* data, std::initializer_list<std::size_t> shape, nb::capsule owner)
      : data_(data), owner_(std::move(owner)) {
    std::size_t i = 0;
    for (const std::size_t extent : shape) shape_[i++] = extent;
  }
  T* data() const { return data_; }
  std::size_t shape(std::size_t i) const { return shape_[i]; }
  const nb::capsule& owner() const { return owner_; }

 private:
  T* data_ = nullptr;
  std::size_t shape_[N] = {};
  nb::capsule owner_;
};

// Argument kinds, and the nanobind types that declare them.
using NbA1 = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using NbA2 = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using A1 = ArrayArg<1>;
using A2 = ArrayArg<2>;

// Result kinds, and the nanobind types whose rendering they keep.
using Vec1 = ArrayResult<double, 1>;
using Mat2 = ArrayResult<double, 2>;
using IMat2 = ArrayResult<std::int64_t, 2>;

template <typename R>
struct NbResult;
template <>
struct NbResult<Vec1> {
  using type = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
  static constexpr int numpy_type = NPY_DOUBLE;
};
template <>
struct NbResult<Mat2> {
  using type = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
  static constexpr int numpy_type = NPY_DOUBLE;
};
template <>
struct NbResult<IMat2> {
  using type = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;
  static constexpr int numpy_type = NPY_INT64;
};

}  // namespace lumo::py

namespace nanobind::detail {

template <std::size_t N>
struct type_caster<lumo::py::ArrayArg<N>> {
  using Declared = std::conditional_t<N == 1, lumo::py::NbA1, lumo::py::NbA2>;
  using Generic = make_caster<Declared>;
  NB_TYPE_CASTER(lumo::py::ArrayArg<N>, Generic::Name)

  // Holds what nanobind made of an argument off the short way (a converted
  // copy among them) for the length of the call.
  Generic generic;

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    PyObject* o = src.ptr();
    if (PyArray_Check(o)) {
      auto* a = reinterpret_cast<PyArrayObject*>(o);
      if (PyArray_NDIM(a) == static_cast<int>(N) && PyArray_TYPE(a) == NPY_DOUBLE &&
          PyArray_ISCARRAY(a) && PyArray_ISNOTSWAPPED(a)) {
        const npy_intp* dims = PyArray_DIMS(a);
        std::size_t shape[N];
        for (std::size_t i = 0; i < N; ++i) shape[i] = static_cast<std::size_t>(dims[i]);
        value.set(static_cast<const double*>(PyArray_DATA(a)), shape);
        return true;
      }
    }
    if (!generic.from_python(src, flags, cleanup)) return false;
    value = lumo::py::ArrayArg<N>();
    const Declared& array = generic.value;
    if (array.is_valid()) {
      std::size_t shape[N];
      for (std::size_t i = 0; i < N; ++i) shape[i] = array.shape(i);
      value.set(array.data(), shape);
    }
    return true;
  }
};

template <typename T, std::size_t N>
struct type_caster<lumo::py::ArrayResult<T, N>> {
  using Result = lumo::py::ArrayResult<T, N>;
  using Declared = lumo::py::NbResult<Result>;
  NB_TYPE_CASTER(Result, make_caster<typename Declared::type>::Name)

  bool from_python(handle, uint32_t, cleanup_list*) noexcept { return false; }

  static handle from_cpp(const Result& r, rv_policy, cleanup_list*) noexcept {
    npy_intp dims[N];
    for (std::size_t i = 0; i < N; ++i) dims[i] = static_cast<npy_intp>(r.shape(i));
    PyObject* array = PyArray_New(&PyArray_Type, static_cast<int>(N), dims, Declared::numpy_type,
                                  nullptr, r.data(), 0, NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) return handle();
    // The base keeps the buffer alive; SetBaseObject takes this reference.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array),
                              r.owner().inc_ref().ptr()) < 0) {
      Py_DECREF(array);
      return handle();
    }
    return array;
  }
};

}  // namespace nanobind::detail
