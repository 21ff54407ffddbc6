// lumo._native: the lumo package's own kernels, a module apart from _lumo.
//
// Arrays are read in place (a non-C-ordered array is first brought into C
// order by nanobind, its element type kept and checked here), the routine
// runs without the interpreter lock, and the result leaves as a fresh
// C-ordered float64 array.
// This file initialises NumPy's C API for the module (arrays.hpp).
#define LUMO_NUMPY_IMPORT
#include "../arrays.hpp"

#include "liblumo/accumulation/accumulation.hpp"
#include "liblumo/accumulation/pooled.hpp"
#include "liblumo/nesting/nesting.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "../marshal.hpp"
#include "csv_text.hpp"

namespace nb = nanobind;

namespace {

using namespace nb::literals;

// Any element type: it is checked by name below, never converted.
using Presence = nb::ndarray<nb::ro, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Ids = nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Counts = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Bounds = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;


// Supplies the type names used in the TypeError messages below. The width is appended for the
// integer and float kinds, so an Int of 32 bits reads "int32". A kind with no name here is
// reported by its numeric code, so a message can be formed for whatever array arrives.
std::string dtype_name(nb::dlpack::dtype t) {
  switch (static_cast<nb::dlpack::dtype_code>(t.code)) {
    case nb::dlpack::dtype_code::Bool: return "bool";
    case nb::dlpack::dtype_code::Int: return "int" + std::to_string(t.bits);
    case nb::dlpack::dtype_code::UInt: return "uint" + std::to_string(t.bits);
    case nb::dlpack::dtype_code::Float: return "float" + std::to_string(t.bits);
    default: return "another type (code " + std::to_string(t.code) + ")";
  }
}

// A buffer for a one-off array (an id column, a block of lines, a presence
// matrix), from the C allocator and straight back to it when the array goes:
// the kernels' allocator keeps freed large blocks for reuse by the thread,
// and blocks of varying sizes would pile up there (pooled blocks: ~100 MB).
template <typename T>
std::pair<T*, nb::capsule> one_off_buffer(std::size_t n) {
  // At least one element is asked for because malloc(0) may return null, which the next line would
  // take for a failed allocation. An array of no lines therefore still gets a real block and a
  // valid owner. The memory is not cleared: callers must write every element they hand out.
  T* p = static_cast<T*>(std::malloc(std::max<std::size_t>(n, 1) * sizeof(T)));
  if (p == nullptr) throw std::bad_alloc();
  // The capsule owns the block from here on. An array built with it as owner keeps the memory
  // alive, and the last reference to go frees it, also when an exception unwinds the caller.
  // Creating the capsule makes a Python object, so call this with the interpreter lock held.
  return {p, nb::capsule(p, [](void* q) noexcept { std::free(q); })};
}

// A C-ordered lines × codes array, read in place as the codes × lines matrix
// that its memory is.
template <typename T>
arma::Mat<T> lines_view(const Presence& a) {
  // Nothing here checks the element type, so the caller must have matched T with a.dtype() first.
  // The const is cast away only because Armadillo's constructor takes a mutable pointer; the
  // callers keep the view in a const matrix, so the caller's array is not written.
  auto* data = const_cast<T*>(static_cast<const T*>(a.data()));
  // The shape is swapped because Armadillo is column-major: an array of 5 lines x 3 codes becomes
  // a 3 x 5 matrix whose column l is line l, with code c of line l at l * 3 + c in both. The
  // matrix borrows the memory, so the array must outlive it.
  return arma::Mat<T>(data, a.shape(1), a.shape(0), /*copy_aux_mem=*/false, /*strict=*/true);
}

// Like lines_view, the result borrows the array's memory and must not outlive it. The routine and
// argument names serve only the error message. The length and the range of the ids are not looked
// at here; they go on to the kernel as they are.
arma::Col<std::int64_t> ids_view(const Ids& a, const char* routine, const char* name) {
  // The test must come before the cast below, since the Ids type accepts every element type and
  // int32 ids read as int64 would join neighbouring pairs into one number.
  if (a.dtype() != nb::dtype<std::int64_t>()) {
    throw nb::type_error((std::string(routine) + ": " + name +
                          " must be an int64 array (got " + dtype_name(a.dtype()) + ")").c_str());
  }
  auto* data = const_cast<std::int64_t*>(static_cast<const std::int64_t*>(a.data()));
  return arma::Col<std::int64_t>(data, a.shape(0), /*copy_aux_mem=*/false, /*strict=*/true);
}

// Unit networks of a lines × codes array by one of the two window kernels
// (flags and code values), returned as the C-ordered units × columns array.
using Flags = arma::Mat<std::uint8_t>;
using Kernel = arma::mat (*)(const Flags&, const arma::Col<std::int64_t>&,
                             const arma::Col<std::int64_t>&, std::int64_t, std::int64_t);
using ValueKernel = arma::mat (*)(const arma::mat&, const arma::Col<std::int64_t>&,
                                  const arma::Col<std::int64_t>&, std::int64_t, std::int64_t);

// Picks the kernel by the element type of presence and gives both the same ids and window. What
// touches Python (argument checks, the result array) happens with the interpreter lock held, and
// only the kernel call runs without it. The views point into the caller's arrays, whose handles
// stay alive in the arguments until the return.
lumo::py::Mat2 unit_networks(const char* routine, Kernel on_flags, ValueKernel on_values,
                             const Presence& presence, const Ids& conversation, const Ids& unit,
                             std::int64_t n_units, std::int64_t window) {
  // bool and uint8 share their memory layout (one byte, 0 = absent).
  const bool flags = presence.dtype() == nb::dtype<std::uint8_t>() ||
                     presence.dtype() == nb::dtype<bool>();
  // After this check a presence that is not made of flags is known to be float64, which the else
  // branch below relies on when it reads the memory as doubles.
  if (!flags && presence.dtype() != nb::dtype<double>()) {
    throw nb::type_error((std::string(routine) +
                          ": presence must be a uint8, bool or float64 array (got " +
                          dtype_name(presence.dtype()) + ")").c_str());
  }
  const arma::Col<std::int64_t> conversations = ids_view(conversation, routine, "conversation");
  const arma::Col<std::int64_t> units = ids_view(unit, routine, "unit");
  // Declared outside the branches so that the result survives them: each branch ends its unlocked
  // scope at its closing brace, and the copy into a Python-owned buffer needs the lock back.
  arma::mat networks;  // columns × units: the C-ordered units × columns array
  if (flags) {
    const Flags codes = lines_view<std::uint8_t>(presence);
    // The guard takes the lock again at the end of the branch, also when the kernel throws, so the
    // exception reaches nanobind with the lock held.
    nb::gil_scoped_release unlocked;
    networks = on_flags(codes, conversations, units, n_units, window);
  } else {
    const arma::mat values = lines_view<double>(presence);
    nb::gil_scoped_release unlocked;
    networks = on_values(values, conversations, units, n_units, window);
  }
  // The Armadillo matrix dies with this function, so its values are copied into a buffer that the
  // returned array owns.
  auto [buf, owner] = lumo::py::detail::new_buffer<double>(networks.n_elem);
  // An empty matrix may have a null memptr, and memcpy must not be given a null pointer even for
  // zero bytes. This happens with no units, or with a single code, which has no connections.
  if (networks.n_elem != 0) std::memcpy(buf, networks.memptr(), networks.n_elem * sizeof(double));
  // Columns and rows change places again, undoing the swap of lines_view: for 3 codes and 2 units
  // the undirected kernel's 3 x 2 matrix leaves as 2 rows of 3 connections, with no element moved.
  return lumo::py::Mat2(buf, {static_cast<std::size_t>(networks.n_cols),
                              static_cast<std::size_t>(networks.n_rows)}, owner);
}

// CSV text of a float64 matrix's rows, each after its lead text (see
// csv_text.hpp), written without the interpreter lock.
nb::bytes csv_rows(const Presence& values, const std::optional<nb::bytes>& lead,
                   const std::optional<Bounds>& lead_bounds, const std::string& line_end) {
  // The data pointer is cast to double just below, so another element type has to be refused
  // first.
  if (values.dtype() != nb::dtype<double>()) {
    throw nb::type_error(("csv_rows: values must be a float64 array (got " +
                          dtype_name(values.dtype()) + ")").c_str());
  }
  // Rows only holds pointers into values, lead and line_end, so all three must stay alive until
  // the text is written. The null is the bounds pointer: it stays null without lead_bounds, and is
  // set further down only once the bounds have passed their checks.
  lumo::csv::Rows rows{static_cast<const double*>(values.data()), values.shape(0),
                       values.shape(1), lead ? lead->c_str() : "", nullptr, line_end.data(),
                       line_end.size()};
  if (lead_bounds) {
    const Bounds& b = *lead_bounds;
    // The shape is settled before the data is read, because the loop below takes two numbers per
    // row of values straight from the pointer.
    if (b.shape(0) != rows.n_rows || b.shape(1) != 2) {
      throw nb::value_error(("csv_rows: lead_bounds must be " + std::to_string(rows.n_rows) +
                             " x 2, one (start, stop) per row of values (got " +
                             std::to_string(b.shape(0)) + " x " + std::to_string(b.shape(1)) +
                             ")").c_str());
    }
    // Without a lead the size is 0, so the only range that passes is (0, 0), an empty lead for
    // that row.
    const std::int64_t size = lead ? static_cast<std::int64_t>(lead->size()) : 0;
    const std::int64_t* bounds = b.data();
    for (std::size_t i = 0; i < rows.n_rows; ++i) {
      const std::int64_t start = bounds[2 * i], stop = bounds[2 * i + 1];
      // Together the three tests give 0 <= start <= stop <= size, so the writer can copy each
      // range without checking it. With a lead of 10 bytes, (4, 4) passes as an empty text and (8,
      // 11) is refused.
      if (start < 0 || start > stop || stop > size) {
        throw nb::value_error(("csv_rows: lead_bounds row " + std::to_string(i) + " (" +
                               std::to_string(start) + ", " + std::to_string(stop) +
                               ") is not a range of lead's " + std::to_string(size) +
                               " bytes").c_str());
      }
    }
    rows.bounds = bounds;
  }
  // Room for the longest text; the pages the text does not reach are never
  // touched.
  std::unique_ptr<char[]> text(new char[lumo::csv::size_bound(rows)]);
  // Declared outside the unlocked scope because the bytes object that needs it can only be made
  // once the lock is back.
  std::size_t length;
  {
    nb::gil_scoped_release unlocked;
    // write_rows returns the position after the last character it wrote, so the distance from the
    // start is the length of the text, which may be well below the room reserved.
    length = static_cast<std::size_t>(lumo::csv::write_rows(text.get(), rows) - text.get());
  }
  // The bytes object takes its own copy of exactly length bytes; the working buffer is freed on
  // return.
  return nb::bytes(text.get(), length);
}

// The positions of the lines in the order of their group ids, each group's
// lines in their own order: a stable counting sort (two passes over the ids,
// no comparisons). The order is int32 while the lines' positions fit, half
// the memory of NumPy's argsort, whose int64 order of ten million lines is
// 80 MB; it is a one-off array, so it comes from the C allocator and goes
// straight back to it.
template <typename Id, typename Pos>
nb::object counted_order(const Id* ids, std::size_t n, std::int64_t n_groups) {
  // Every id is checked before anything is allocated or counted, since the passes below use the
  // ids as indices with no test of their own. Checking here also means that the error is raised
  // with the interpreter lock held and names the first bad id.
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || static_cast<std::int64_t>(ids[i]) >= n_groups) {
      throw nb::value_error(("group_order: ids must lie in [0, n_groups) = [0, " +
                             std::to_string(n_groups) + "), got " +
                             std::to_string(static_cast<std::int64_t>(ids[i])) + " at " +
                             std::to_string(i)).c_str());
    }
  }
  // Allocated before the lock is released, because the owner is a Python object.
  auto [out, owner] = one_off_buffer<Pos>(n);
  {
    nb::gil_scoped_release unlocked;
    // One slot more than there are groups, so that the count of group g can be kept in slot g + 1.
    // The table takes memory in proportion to n_groups, however few lines there are, so this suits
    // ids that are dense.
    std::vector<std::size_t> next(static_cast<std::size_t>(n_groups) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++next[static_cast<std::size_t>(ids[i]) + 1];
    // After the running sum, next[g] is the number of lines in groups below g, which is where
    // group g starts in the result. For ids 2, 0, 2, 1 and 3 groups, the counts 0, 1, 1, 2 become
    // the starts 0, 1, 2, 4.
    for (std::size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
    for (std::size_t i = 0; i < n; ++i) out[next[static_cast<std::size_t>(ids[i])]++] = static_cast<Pos>(i);
  }
  return nb::cast(nb::ndarray<nb::numpy, Pos, nb::ndim<1>>(out, {n}, owner));
}

// Chooses one of four instances of counted_order, by the element type of the ids and by the width
// that the positions need. The two are independent: int32 ids can give int64 positions when there
// are enough lines.
nb::object group_order(const Ids& ids, std::int64_t n_groups) {
  // This must come before counted_order, which converts n_groups to an unsigned size for its
  // table; a negative number would become an enormous one.
  if (n_groups < 0) {
    throw nb::value_error(("group_order: n_groups must be >= 0, got " +
                           std::to_string(n_groups)).c_str());
  }
  const std::size_t n = ids.shape(0);
  // The largest position is n - 1, so up to 2^31 - 1 lines fit with room to spare, and 2^31 lines
  // or more take int64.
  const bool narrow = n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (ids.dtype() == nb::dtype<std::int64_t>()) {
    const auto* p = static_cast<const std::int64_t*>(ids.data());
    return narrow ? counted_order<std::int64_t, std::int32_t>(p, n, n_groups)
                  : counted_order<std::int64_t, std::int64_t>(p, n, n_groups);
  }
  if (ids.dtype() == nb::dtype<std::int32_t>()) {
    const auto* p = static_cast<const std::int32_t*>(ids.data());
    return narrow ? counted_order<std::int32_t, std::int32_t>(p, n, n_groups)
                  : counted_order<std::int32_t, std::int64_t>(p, n, n_groups);
  }
  throw nb::type_error(("group_order: ids must be an int32 or int64 array (got " +
                        dtype_name(ids.dtype()) + ")").c_str());
}

// Calls f(tag) with tag a Type<T> for the element type T of a code column
// (bool, the integer types, float32 and float64; integers only with
// whole_numbers); false, without calling it, for any other type.
template <typename T>
struct Type {
  using type = T;
};

// The tag is an empty object that carries the type in its nested name, so a generic lambda can
// recover it with decltype(tag)::type. The comparison is between plain descriptors and touches no
// Python object, which lets gather_any and presence_any call this with the interpreter lock
// released.
template <typename F>
bool with_element_type(nb::dlpack::dtype t, F&& f, bool whole_numbers = false) {
  bool known = false;
  const auto visit = [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Once a type has matched, the remaining visits do nothing, so f runs at most once.
    if (known || t != nb::dtype<T>()) return;
    known = true;
    f(tag);
  };
  visit(Type<std::int8_t>{});
  visit(Type<std::uint8_t>{});
  visit(Type<std::int16_t>{});
  visit(Type<std::uint16_t>{});
  visit(Type<std::int32_t>{});
  visit(Type<std::uint32_t>{});
  visit(Type<std::int64_t>{});
  visit(Type<std::uint64_t>{});
  // This is a run-time test, so f is still compiled for bool, float and double even where
  // whole_numbers is set. A callback for integers only, such as the one in dense_codes, must
  // therefore compile for those types too.
  if (!whole_numbers) {
    visit(Type<bool>{});
    visit(Type<float>{});
    visit(Type<double>{});
  }
  return known;
}

// out[i, j] = columns[j][lines[i]] as float64, for a lines × columns block
// gathered from columns of any numeric type: a column at a time, each value
// converted as NumPy's assignment converts it (a C conversion to double), the
// positions a few lines ahead asked of memory early (the gathers are random
// reads into columns far larger than the caches).
template <typename T, typename Pos>
void gather_column(const T* column, const Pos* lines, std::size_t n_lines, double* out,
                   std::size_t stride) {
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < n_lines; ++i) {
    // The test keeps the look-ahead inside lines: of 20 lines only the first 4 ask for a later
    // one, and the last 16 ask for nothing. The prefetch changes speed only, not the values.
    if (i + kAhead < n_lines) __builtin_prefetch(column + lines[i + kAhead]);
    // out points at this column's cell in the first row and stride is the number of columns, so
    // column 1 of 3 fills cells 1, 4, 7 and so on of the block. Integers beyond 2^53 in size are
    // rounded to the nearest double where they have no exact one.
    out[i * stride] = static_cast<double>(column[lines[i]]);
  }
}

// The answer of with_element_type is dropped, so a column of an unknown type would leave its cells
// unwritten without a word. Callers must have run check_column_types first, as gather_typed does;
// no error is raised here, where the lock is not held.
template <typename Pos>
void gather_any(const Ids& column, const Pos* lines, std::size_t n_lines, double* out,
                std::size_t stride) {
  with_element_type(column.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    gather_column(static_cast<const T*>(column.data()), lines, n_lines, out, stride);
  });
}

// Element types are checked before any work, so that a refused column
// leaves nothing written.
void check_column_types(const std::vector<Ids>& columns, const char* routine) {
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const nb::dlpack::dtype t = columns[j].dtype();
    // The empty callback turns with_element_type into a plain question. Asking it rather than
    // keeping a second list means that the types accepted here are exactly those that gather_any
    // and presence_any can read.
    if (!with_element_type(t, [](auto) {})) {
      throw nb::type_error((std::string(routine) + ": column " + std::to_string(j) +
                            " must be of a bool, integer or float type (got " + dtype_name(t) +
                            ")").c_str());
    }
  }
}

// presence[i, j] = columns[j][i] > 0 for the lines of one block (NaN is not
// above 0), written into the block's rows.
template <typename T>
void presence_of_column(const T* column, std::size_t first, std::size_t n, std::uint8_t* out,
                        std::size_t stride) {
  for (std::size_t i = 0; i < n; ++i) {
    // The column is indexed from its own start and the output from the block's first row, hence
    // first + i on one side and i on the other. The comparison is made in the column's own type,
    // so large integers are not rounded, and for unsigned types and bool it means nonzero.
    out[i * stride] = static_cast<std::uint8_t>(column[first + i] > T(0));
  }
}

// As with gather_any, an unknown element type would be passed over silently, so presence_matrix
// checks the types before it gets here.
void presence_any(const Ids& column, std::size_t first, std::size_t n, std::uint8_t* out,
                  std::size_t stride) {
  with_element_type(column.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    presence_of_column(static_cast<const T*>(column.data()), first, n, out, stride);
  });
}

// The lines × columns presence matrix, a block of lines at a time: the
// block's rows stay in cache while every column is read into them, where a
// column at a time over all the lines would pass over the whole result once
// per column.
void presence_blocks(const std::vector<Ids>& columns, std::size_t n, std::uint8_t* out) {
  const std::size_t d = columns.size();
  constexpr std::size_t kBlock = 8192;
  for (std::size_t first = 0; first < n; first += kBlock) {
    // The last block may be shorter: 20000 lines go in blocks of 8192, 8192 and 3616.
    const std::size_t m = std::min(kBlock, n - first);
    for (std::size_t j = 0; j < d; ++j) presence_any(columns[j], first, m, out + first * d + j, d);
  }
}

nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<2>> presence_matrix(const std::vector<Ids>& columns,
                                                                  std::size_t n_lines) {
  // The lengths have to agree before the blocks are formed, because n_lines alone sets how far
  // each column is read.
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].shape(0) != n_lines) {
      throw nb::value_error(("presence_matrix: column " + std::to_string(j) + " has " +
                             std::to_string(columns[j].shape(0)) + " values, not " +
                             std::to_string(n_lines)).c_str());
    }
  }
  check_column_types(columns, "presence_matrix");
  // The buffer starts out uninitialised. That is enough because each block writes every one of its
  // columns on every one of its lines, and the blocks together cover all the lines.
  auto [out, owner] = one_off_buffer<std::uint8_t>(n_lines * columns.size());
  {
    nb::gil_scoped_release unlocked;
    presence_blocks(columns, n_lines, out);
  }
  return nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<2>>(out, {n_lines, columns.size()}, owner);
}

using Block = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <typename Pos>
void gather_typed(const std::vector<Ids>& columns, const Pos* lines, std::size_t n_lines,
                  const Block& out) {
  const std::size_t d = columns.size();
  // Column 0 sets the length that the others must have. With no columns the length counts as 0,
  // which the check of the lines below has to allow for.
  const std::size_t n = d ? columns[0].shape(0) : 0;
  for (std::size_t j = 1; j < d; ++j) {
    if (columns[j].shape(0) != n) {
      throw nb::value_error(("gather_rows: column " + std::to_string(j) + " has " +
                             std::to_string(columns[j].shape(0)) + " values, column 0 " +
                             std::to_string(n)).c_str());
    }
  }
  // out belongs to the caller and is written through a bare pointer, so its shape must match
  // exactly; a larger buffer is refused as well.
  if (out.shape(0) != n_lines || out.shape(1) != d) {
    throw nb::value_error(("gather_rows: out must be " + std::to_string(n_lines) + " x " +
                           std::to_string(d) + ", one row per line (got " +
                           std::to_string(out.shape(0)) + " x " + std::to_string(out.shape(1)) +
                           ")").c_str());
  }
  // All the lines are checked before the first value is written, so a bad one leaves the caller's
  // block as it was, and gather_column can index without a test.
  for (std::size_t i = 0; i < n_lines; ++i) {
    if (lines[i] < 0 || static_cast<std::uint64_t>(lines[i]) >= n) {
      if (d == 0) break;  // no column is read
      throw nb::index_error(("gather_rows: line " + std::to_string(lines[i]) + " at " +
                             std::to_string(i) + " is outside the columns' " +
                             std::to_string(n) + " values").c_str());
    }
  }
  check_column_types(columns, "gather_rows");
  double* buf = out.data();
  // The lock stays released until the function returns. All the errors raised by hand lie above
  // this point, and below it only array memory is used.
  nb::gil_scoped_release unlocked;
  // Each column starts at its own cell of row 0 and steps by d, so the columns fill the block
  // without overlapping.
  for (std::size_t j = 0; j < d; ++j) gather_any(columns[j], lines, n_lines, buf + j, d);
}

// Only settles the type of the positions; gather_typed does the checks and the work. lines may
// come straight from group_order, whose result is int32 or int64 depending on the number of lines.
void gather_rows(const std::vector<Ids>& columns, const Ids& lines, const Block& out) {
  const std::size_t n_lines = lines.shape(0);
  if (lines.dtype() == nb::dtype<std::int64_t>()) {
    return gather_typed(columns, static_cast<const std::int64_t*>(lines.data()), n_lines, out);
  }
  if (lines.dtype() == nb::dtype<std::int32_t>()) {
    return gather_typed(columns, static_cast<const std::int32_t*>(lines.data()), n_lines, out);
  }
  throw nb::type_error(("gather_rows: lines must be an int32 or int64 array (got " +
                        dtype_name(lines.dtype()) + ")").c_str());
}

// Codes of whole numbers that span few values: each value's place in
// [low, low + span) is looked up in a table over the span, in one pass over
// the values (two with `sorted`), instead of a hash table.
template <typename T>
nb::tuple dense_codes_typed(const T* values, std::size_t n, std::int64_t low, std::int64_t span,
                            bool sorted) {
  // Wrapped in an array at once, so the block has an owner whichever way the function ends,
  // including the error further down that leaves it half filled.
  auto [codes, codes_owner] = one_off_buffer<std::int64_t>(n);
  nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> code_array(codes, {n}, codes_owner);
  // One entry per place in the span, with -1 for a value not met yet. The table takes 8 bytes per
  // place whatever the number of values, so the span decides the memory needed.
  std::vector<std::int64_t> rank(static_cast<std::size_t>(span), -1);
  std::vector<std::int64_t> order;  // the places present, in code order
  // A bad value is only noted inside the unlocked scope, together with its position; the error is
  // raised after the lock is back.
  bool outside = false;
  std::size_t where = 0;
  {
    nb::gil_scoped_release unlocked;
    // The place v − low, formed modulo 2^64: it is below span exactly when v
    // lies in [low, low + span) (a value below low wraps to 2^63 or more).
    const auto base = static_cast<std::uint64_t>(low);
    const auto width = static_cast<std::uint64_t>(span);
    // at is set even when the answer is false, and may then lie far beyond the table, so the first
    // pass over the values must look at the answer before using at as an index.
    const auto place = [&](std::size_t i, std::size_t& at) {
      // With low = -2 and span = 5, the value -1 gives place 1; 3 gives 5, which is not below 5;
      // and -3 wraps to 2^64 - 1. One comparison thus covers both ends of the range.
      const std::uint64_t d = static_cast<std::uint64_t>(values[i]) - base;
      at = static_cast<std::size_t>(d);
      return d < width;
    };
    std::size_t at = 0;
    // Codes in sorted order cannot be given out while reading, since a smaller value may still
    // come. The first pass only marks which places occur, a walk over the table numbers them, and
    // the second pass looks the codes up.
    if (sorted) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!place(i, at)) {
          outside = true;
          where = i;
          break;
        }
        // Here 0 only means present; the walk below replaces it with the real code.
        rank[at] = 0;
      }
      if (!outside) {
        std::int64_t next = 0;
        // Ascending places are ascending values, so numbering them in this order gives the sorted
        // codes. For values 7, 5, 7 with low = 5 and span = 3, places 0 and 2 get codes 0 and 1,
        // the codes are 1, 0, 1, and order is 0, 2.
        for (std::size_t p = 0; p < rank.size(); ++p) {
          if (rank[p] == 0) {
            rank[p] = next++;
            order.push_back(static_cast<std::int64_t>(p));
          }
        }
        for (std::size_t i = 0; i < n; ++i) {
          // The answer can be ignored this time, because the first pass has already found every
          // value inside the span.
          place(i, at);
          codes[i] = rank[at];
        }
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (!place(i, at)) {
          outside = true;
          where = i;
          break;
        }
        // A reference, so that the code given to a new value is stored in the table for its later
        // appearances.
        std::int64_t& r = rank[at];
        if (r < 0) {
          // The number of places found so far is the next free code, so it must be read before the
          // push. For values 7, 5, 7 with low = 5 the codes are 0, 1, 0 and order is 2, 0.
          r = static_cast<std::int64_t>(order.size());
          order.push_back(static_cast<std::int64_t>(at));
        }
        codes[i] = r;
      }
    }
  }
  if (outside) {
    // The message gives low and span as two numbers and leaves the sum unworked, since low + span
    // could exceed int64.
    throw nb::value_error(("dense_codes: value at " + std::to_string(where) +
                           " lies outside [low, low + span) = [" + std::to_string(low) + ", " +
                           std::to_string(low) + " + " + std::to_string(span) + ")").c_str());
  }
  // The number of distinct values is known only now, so order grew as a vector and is copied here
  // into an array of exactly that size.
  auto [places, places_owner] = one_off_buffer<std::int64_t>(order.size());
  // The data pointer of an empty vector may be null, which memcpy must not be given. This happens
  // when there are no values.
  if (!order.empty()) std::memcpy(places, order.data(), order.size() * sizeof(std::int64_t));
  nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>> place_array(places, {order.size()},
                                                                 places_owner);
  return nb::make_tuple(code_array, place_array);
}

nb::tuple dense_codes(const Ids& values, std::int64_t low, std::int64_t span, bool sorted) {
  // The span becomes the unsigned size of the table, so a negative one must stop here. A span of 0
  // is allowed: no values give two empty arrays, and any value at all is reported as outside.
  if (span < 0) {
    throw nb::value_error(("dense_codes: span must be >= 0, got " + std::to_string(span)).c_str());
  }
  // Filled from inside the callback, which has no way to return the tuple itself. It stays empty
  // when the element type is not an integer one.
  std::optional<nb::tuple> codes;
  const bool known = with_element_type(
      values.dtype(),
      [&](auto tag) {
        using T = typename decltype(tag)::type;
        codes = dense_codes_typed(static_cast<const T*>(values.data()), values.shape(0), low,
                                  span, sorted);
      },
      /*whole_numbers=*/true);
  // This must come before the tuple is taken out below, because the optional holds nothing when no
  // type matched. bool and the float types end up here too, since whole_numbers leaves them out.
  if (!known) {
    throw nb::type_error(("dense_codes: values must be an integer array (got " +
                          dtype_name(values.dtype()) + ")").c_str());
  }
  return *codes;
}

}  // namespace

// The parameters of both window kernels, and the head of their Returns.
#define LINES_PARAMETERS                                                              \
  "Parameters\n"                                                                      \
  "----------\n"                                                                      \
  "presence : ndarray (lines x codes) of uint8 or bool (nonzero = present)\n"         \
  "    or of float64 code values (> 0 = present; 0, negative and NaN absent)\n"       \
  "conversation : ndarray (lines) of int64, conversation id of each line, >= 0\n"     \
  "unit : ndarray (lines) of int64, unit id of each line, 0 <= id < n_units\n"        \
  "n_units : int >= 0, the number of rows of the result\n"                            \
  "window : int >= 0, lines per window (0 = the whole conversation so far)\n"         \
  "\n"                                                                                \
  "Returns\n"                                                                         \
  "-------\n"

NB_MODULE(_native, m) {
  // NumPy's C API is reached through a table of function pointers that has to be loaded before its
  // first use, so this stands ahead of everything else in the module.
  lumo::py::import_numpy();
  m.doc() =
      "Native kernels of the lumo package.\n"
      "\n"
      "Compiled routines that the package calls where NumPy alone would be too\n"
      "slow. They read their array arguments in place, never change them, and\n"
      "run without holding the interpreter lock, so several threads can call\n"
      "them at once.";

  m.def(
      "window_networks",
      [](const Presence& presence, const Ids& conversation, const Ids& unit, std::int64_t n_units,
         std::int64_t window) {
        // The same name is passed twice on purpose: lumo::window_networks is overloaded, and the
        // parameter types Kernel and ValueKernel each select one overload, for flags and for code
        // values.
        return unit_networks("window_networks", lumo::window_networks, lumo::window_networks,
                             presence, conversation, unit, n_units, window);
      },
      "presence"_a, "conversation"_a, "unit"_a, "n_units"_a, "window"_a,
      "Unit networks of coded lines under the moving-window model.\n"
      "\n"
      "Lines are taken in file order. The window of a line is the line itself\n"
      "and the window - 1 lines before it in the same conversation; lines of\n"
      "other conversations in between do not count, and window = 0 means every\n"
      "earlier line of the conversation. A line adds 1 to the connection of two\n"
      "codes when one of them is present on the line and the other is present\n"
      "on the line or anywhere in its window (at most 1 per connection and\n"
      "line). A unit's network is the sum over the unit's lines.\n"
      "\n"
      LINES_PARAMETERS
      "ndarray (n_units x codes*(codes-1)/2) of float64: one row per unit, one\n"
      "column per connection in the order (0,1), (0,2), (1,2), (0,3), ...\n"
      "\n"
      "Raises ValueError naming the argument for ids of the wrong length,\n"
      "negative ids, a unit id >= n_units, or a negative n_units or window, and\n"
      "TypeError for arrays of another element type.");

  m.def(
      "directed_window_networks",
      [](const Presence& presence, const Ids& conversation, const Ids& unit, std::int64_t n_units,
         std::int64_t window) {
        // As above, the two parameter types pick the flag and the value overload of one name. The
        // result is wider here, codes * codes per unit, and unit_networks takes that width from
        // the matrix the kernel returns.
        return unit_networks("directed_window_networks", lumo::directed_window_networks,
                             lumo::directed_window_networks, presence, conversation, unit,
                             n_units, window);
      },
      "presence"_a, "conversation"_a, "unit"_a, "n_units"_a, "window"_a,
      "Directed unit networks of coded lines under the moving-window model.\n"
      "\n"
      "Lines and windows as for window_networks. The codes present on a line\n"
      "are its responses, the codes present on the line or anywhere in its\n"
      "window its ground. The line adds 1 to the directed connection r -> c for\n"
      "every ground code r and every response code c (at most 1 per pair and\n"
      "line), so r -> r counts the lines that carry r and two codes on one line\n"
      "connect both ways. A unit's network is the sum over the unit's lines.\n"
      "\n"
      LINES_PARAMETERS
      "ndarray (n_units x codes*codes) of float64: one row per unit, column\n"
      "r + c*codes the weight of r -> c (the order of\n"
      "_lumo.adjacency.network_to_vector(x, full=True)).\n"
      "\n"
      "Raises ValueError naming the argument as window_networks does,\n"
      "OverflowError for more than 46340 codes, and TypeError for arrays of\n"
      "another element type.");

  m.def(
      "nesting_from_cooccurrence",
      [](const Counts& cooccurrence, double threshold, int min_rows) {
        // The kernel works on a table of unsigned words, so the counts are copied rather than
        // viewed. Both indices are kept as they are, with no swap of rows and columns.
        arma::umat table(cooccurrence.shape(0), cooccurrence.shape(1));
        for (std::size_t r = 0; r < cooccurrence.shape(0); ++r)
          for (std::size_t c = 0; c < cooccurrence.shape(1); ++c) {
            const std::int64_t v = cooccurrence(r, c);
            // Checked before the cast, since a negative count would turn into a huge unsigned one
            // and pass for a very frequent code. nanobind raises std::invalid_argument as
            // ValueError.
            if (v < 0) throw std::invalid_argument("nesting_from_cooccurrence: counts must be >= 0");
            table(r, c) = static_cast<arma::uword>(v);
          }
        const lumo::NestingCandidates found = lumo::nesting_from_cooccurrence(table, threshold, min_rows);
        nb::dict out;
        using Indices = arma::Mat<std::int64_t>;
        // Armadillo's indices are unsigned words; they are converted so that Python receives the
        // int64 arrays that the docstring promises.
        out["pairs"] = lumo::py::from_mat(arma::conv_to<Indices>::from(found.pairs));
        out["containment"] = lumo::py::from_vec(found.containment);
        out["duplicates"] = lumo::py::from_mat(arma::conv_to<Indices>::from(found.duplicates));
        return out;
      },
      "cooccurrence"_a, "threshold"_a = 0.95, "min_rows"_a = 5,
      "Nested and duplicate codes from a code co-occurrence table.\n"
      "\n"
      "The rules of _lumo.nesting.nesting_candidates applied to a table counted\n"
      "as it counts (C x C, symmetric, each code's lines on the diagonal), so\n"
      "tables counted over parts of the lines and added up give the answer for\n"
      "all of them.\n"
      "\n"
      "Returns a dict: \"pairs\" (k x 2 int64, sub then parent), \"containment\"\n"
      "(k float64), \"duplicates\" (d x 2 int64).");

  m.def(
      "release_memory",
      []() {
        // The kernels' cached blocks are let go first, so that whatever reaches the C allocator
        // this way is already free when malloc_trim looks for memory to return. The argument 0
        // asks it to keep no extra padding at the top of the heap.
        lumo::memory::release_cached();
        ::malloc_trim(0);
      },
      "Hand memory that is free but still held back to the system.\n"
      "\n"
      "The kernels keep the large blocks they free for reuse by the same\n"
      "thread (up to 128 MiB a thread), and the C allocator keeps freed heap\n"
      "memory; after a large step that is done, this releases both: the blocks\n"
      "this module keeps for the calling thread, and the C allocator's free\n"
      "memory (malloc_trim). Results are unchanged; the next large call may\n"
      "take a little longer.");

  m.def("group_order", &group_order, "ids"_a, "n_groups"_a,
      "The positions of the lines sorted by group id, stably.\n"
      "\n"
      "Equal to numpy.argsort(ids, kind=\"stable\") for ids in [0, n_groups), as\n"
      "int32 while the positions fit (int64 beyond), found by counting.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "ids : ndarray (lines) of int32 or int64, each in [0, n_groups)\n"
      "n_groups : int >= 0\n"
      "\n"
      "Returns\n"
      "-------\n"
      "ndarray (lines) of int32 (int64 for 2**31 lines or more)\n"
      "\n"
      "Raises ValueError naming the first id out of range or a negative\n"
      "n_groups, and TypeError for ids of another element type.");

  m.def("dense_codes", &dense_codes, "values"_a, "low"_a, "span"_a, "sorted"_a,
      "Codes of whole numbers that lie in [low, low + span), by a table over the span.\n"
      "\n"
      "The codes and uniques of pandas.factorize(values, sort=sorted) for such\n"
      "values: with sorted, code k is the k-th smallest value present; without,\n"
      "the k-th value to appear. The uniques are low + places.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "values : ndarray (lines) of an integer type, each in [low, low + span)\n"
      "low, span : int, span >= 0\n"
      "sorted : bool\n"
      "\n"
      "Returns\n"
      "-------\n"
      "(codes, places): ndarray (lines) of int64, and ndarray of int64, the\n"
      "place (value - low) of each code's value, in code order\n"
      "\n"
      "Raises ValueError naming the first value outside the span, TypeError for\n"
      "values of another element type.");

  m.def("presence_matrix", &presence_matrix, "columns"_a, "n_lines"_a,
      "Presence of several code columns, as one lines x codes uint8 matrix.\n"
      "\n"
      "out[i, j] = 1 where columns[j][i] > 0, else 0 (NaN is absent): the\n"
      "matrix numpy.greater(columns[j], 0) writes column by column, formed a\n"
      "block of lines at a time.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "columns : sequence of 1-D ndarrays of n_lines values, each of a bool,\n"
      "    integer or float type\n"
      "n_lines : int >= 0\n"
      "\n"
      "Returns\n"
      "-------\n"
      "ndarray (n_lines x len(columns)) of uint8, C order\n"
      "\n"
      "Raises ValueError for a column of another length, TypeError for another\n"
      "element type (before any work).");

  // noconvert matters for out. Without it nanobind could turn an array of another type or layout
  // into a temporary copy, the values would be written there, and the caller's block would stay
  // unchanged. With it such an array is refused.
  m.def("gather_rows", &gather_rows, "columns"_a, "lines"_a, "out"_a.noconvert(),
      "The values of some lines of several columns, into one float64 block.\n"
      "\n"
      "out[i, j] = columns[j][lines[i]], converted to float64 as NumPy's\n"
      "assignment converts it: the block that filling out column by column\n"
      "with columns[j][lines] gives. The caller's block, so that consecutive\n"
      "blocks of lines can share one buffer.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "columns : sequence of 1-D ndarrays of one length, each of a bool,\n"
      "    integer or float type\n"
      "lines : ndarray of int32 or int64, each in [0, len(columns[0]))\n"
      "out : ndarray (len(lines) x len(columns)) of float64, C order, written\n"
      "\n"
      "Raises ValueError for columns of different lengths or an out of another\n"
      "shape, IndexError naming the first line out of range, TypeError for\n"
      "another element type.");

  // The None defaults arrive as empty optionals. line_end comes in as UTF-8, so its length in the
  // writer is counted in bytes, and a two-character ending such as "\r\n" works like the default.
  m.def("csv_rows", &csv_rows, "values"_a, "lead"_a = nb::none(),
        "lead_bounds"_a = nb::none(), "line_end"_a = "\n",
      "CSV text of the rows of a float64 matrix, as pandas writes them.\n"
      "\n"
      "Each value is written as DataFrame.to_csv writes a float64 column when\n"
      "no float format is given: its shortest round-trip digits laid out as\n"
      "Python's repr lays them out (\"3.0\", \"0.0001\", \"1e-05\", \"1.5e+16\",\n"
      "\"-0.0\", \"inf\"), NaN as the empty field. Fields are separated by\n"
      "commas and every row ends with line_end.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "values : ndarray (rows x columns) of float64\n"
      "lead : bytes or None, text that goes before the values of the rows\n"
      "lead_bounds : ndarray (rows x 2) of int64, or None: row i begins with\n"
      "    lead[start:stop] of its (start, stop) and a comma; None: no lead\n"
      "line_end : str, the end of every row\n"
      "\n"
      "Returns\n"
      "-------\n"
      "bytes: the rows, each ended by line_end (UTF-8 where lead is).\n"
      "\n"
      "Raises TypeError for values of another element type and ValueError for\n"
      "lead_bounds of the wrong shape or outside lead.");

  m.def(
      "pooled_networks",
      [](const Presence& values, const Ids& conversation, const Ids& unit, std::int64_t n_units,
         const Presence& lead, bool ema, double alpha, std::int64_t window, bool linear) {
        // Both matrices are read as doubles through lines_view, which does not check the type
        // itself. The loop runs over pointers so that the message can tell by address which of the
        // two arguments was wrong.
        for (const auto* a : {&values, &lead}) {
          if (a->dtype() != nb::dtype<double>()) {
            throw nb::type_error((std::string("pooled_networks: ") +
                                  (a == &values ? "values" : "lead") +
                                  " must be a float64 array (got " + dtype_name(a->dtype()) +
                                  ")").c_str());
          }
        }
        const arma::mat codes = lines_view<double>(values);
        // The lead is swapped in the same way as the values: m rows of connections become a
        // connections x m matrix, one earlier row per column.
        const arma::mat before = lines_view<double>(lead);
        const arma::Col<std::int64_t> conversations = ids_view(conversation, "pooled_networks", "conversation");
        const arma::Col<std::int64_t> units = ids_view(unit, "pooled_networks", "unit");
        lumo::PooledModel model;
        model.ema = ema;
        model.alpha = alpha;
        model.window = window;
        model.linear = linear;
        // Lives outside the unlocked scope, since its three parts are turned into Python arrays
        // after the lock has been taken back.
        lumo::PooledNetworks found;
        {
          nb::gil_scoped_release unlocked;
          found = lumo::pooled_networks(codes, conversations, units, n_units, before, model);
        }
        // Column-major connections × rows: the memory of C-ordered rows × connections.
        auto rows_of = [](const arma::mat& cm) {
          auto [buf, owner] = lumo::py::detail::new_buffer<double>(cm.n_elem);
          // The guard is needed for the tail in particular, which has no rows for the EMA model or
          // window = 0, so that its matrix may have no memory to copy from.
          if (cm.n_elem != 0) std::memcpy(buf, cm.memptr(), cm.n_elem * sizeof(double));
          return lumo::py::Mat2(buf, {static_cast<std::size_t>(cm.n_cols),
                                      static_cast<std::size_t>(cm.n_rows)}, owner);
        };
        // networks and tail are matrices with a connection per row and leave with their axes
        // swapped, so that each unit or line is a row; last is a single pooled row and leaves as a
        // vector.
        return nb::make_tuple(rows_of(found.networks), lumo::py::from_vec(found.last),
                              rows_of(found.tail));
      },
      "values"_a, "conversation"_a, "unit"_a, "n_units"_a, "lead"_a, "ema"_a, "alpha"_a,
      "window"_a, "linear"_a,
      "Unit networks of coded lines under the pooled or EMA model, in one pass.\n"
      "\n"
      "Each line's per-connection values are the products of its code values\n"
      "(v_r * v_c, connections (0,1), (0,2), (1,2), (0,3), ...). They are pooled\n"
      "within each conversation, lines in the given order: an exponential\n"
      "moving average (ema=True, as _lumo.door.ema_block) or a window of\n"
      "`window` lines (window = 0: the whole conversation so far; linear:\n"
      "weights 1 ... W from the oldest line, as _lumo.door.lookback_block),\n"
      "and the pooled rows are summed per unit in the given order. The result\n"
      "is that of forming the lines x connections products, pooling them with\n"
      "door's kernels and summing per unit, bit for bit, without that array.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "values : ndarray (lines x codes) of float64 code values\n"
      "conversation : ndarray (lines) of int64, dense conversation ids >= 0\n"
      "unit : ndarray (lines) of int64, unit ids, 0 <= id < n_units\n"
      "n_units : int >= 0, the number of rows of the result\n"
      "lead : ndarray (m x connections) of float64: rows that come before the\n"
      "    first line's conversation (pooled, not summed); m may be 0\n"
      "ema, alpha, window, linear : the model\n"
      "\n"
      "Returns\n"
      "-------\n"
      "(networks, last, tail): networks (n_units x connections) of float64;\n"
      "last, the pooled row of the last line; tail (k x connections), the\n"
      "per-line rows of the last line's conversation that the next window\n"
      "reaches (k <= window - 1; none for EMA or window = 0).\n"
      "\n"
      "Raises ValueError naming the argument for ids of the wrong length or\n"
      "range, a negative n_units or window, or a lead of the wrong width, and\n"
      "TypeError for arrays of another element type.");
}
