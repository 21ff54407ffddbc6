// Float64 values as CSV text, written the way pandas' DataFrame.to_csv writes
// them when no float format is given: each value as its shortest round-trip
// decimal digits (the digits of Python's and NumPy's repr), laid out as repr
// lays them out, NaN as the empty field. No interpreter is involved, so the
// caller may run it without the interpreter lock.
//
// repr's layout, for a value with first significant digit at 10^e:
// - fixed notation for -4 <= e < 16, with at least one digit after the point
//   ("3.0", "0.0001", "-0.0", "1234567890123456.0");
// - otherwise scientific, the point only when there is more than one digit,
//   the exponent signed and of at least two digits ("1e-05", "1.5e+16");
// - "inf" and "-inf" for the infinities.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace lumo::csv {

// The longest field: a sign, 17 significant digits, a point and "e-308".
constexpr std::size_t kLongestField = 24;

// Integral values below 2^53 are exact, and their digits are their shortest
// round-trip digits: every integer of that range is a double, so a shorter
// string would name another one.
constexpr double kExactIntegers = 9007199254740992.0;

// repr switches to scientific notation outside 10^-4 <= |v| < 10^16.
constexpr int kFixedFrom = -4;
constexpr int kFixedBelow = 16;

inline char* fill(char* p, char c, int count) {
  for (int i = 0; i < count; ++i) *p++ = c;
  return p;
}

// Writes the field of v at p (room for kLongestField characters) and returns
// its end.
inline char* write_float(char* p, double v) {
  if (std::isnan(v)) return p;
  if (std::signbit(v)) *p++ = '-';
  const double a = std::fabs(v);
  if (std::isinf(a)) {
    std::memcpy(p, "inf", 3);
    return p + 3;
  }
  // (A conversion to an integer and back tells integers apart without a
  // call to trunc, which baseline x86-64 has no instruction for.)
  const std::uint64_t whole = a < kExactIntegers ? static_cast<std::uint64_t>(a) : 0;
  if (a < kExactIntegers && static_cast<double>(whole) == a) {
    p = std::to_chars(p, p + 17, whole).ptr;
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  // Shortest round-trip digits, as d.ddde±XX.
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
  const char* const e_at = static_cast<const char*>(std::memchr(sci, 'e', end - sci));
  int exponent = 0;
  std::from_chars(e_at + (e_at[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < kFixedFrom || exponent >= kFixedBelow) {
    // to_chars lays scientific notation out as repr does.
    std::memcpy(p, sci, end - sci);
    return p + (end - sci);
  }
  char digits[20];
  int n = 0;
  for (const char* s = sci; s < e_at; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    p = fill(p, '0', -exponent - 1);
    std::memcpy(p, digits, n);
    return p + n;
  }
  const int before = exponent + 1;  // digits before the point
  if (n <= before) {
    std::memcpy(p, digits, n);
    p = fill(p + n, '0', before - n);
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  std::memcpy(p, digits, before);
  p += before;
  *p++ = '.';
  std::memcpy(p, digits + before, n - before);
  return p + (n - before);
}

// The rows of a C-ordered n_rows × n_cols matrix as CSV text. Row i is the
// lead text lead[bounds[2i] .. bounds[2i + 1]) and a comma (when bounds is
// given: the row's other fields, already written), the fields of the row's
// values separated by commas, and line_end. Bounds lie within the lead text.
struct Rows {
  const double* values;
  std::size_t n_rows, n_cols;
  const char* lead;
  const std::int64_t* bounds;  // n_rows × 2, or null for no lead
  const char* line_end;
  std::size_t line_end_size;
};

// Characters that the text of `rows` can take at most.
inline std::size_t size_bound(const Rows& rows) {
  std::size_t bound = rows.n_rows * (rows.n_cols * (kLongestField + 1) + rows.line_end_size);
  if (rows.bounds != nullptr) {
    for (std::size_t i = 0; i < rows.n_rows; ++i)
      bound += static_cast<std::size_t>(rows.bounds[2 * i + 1] - rows.bounds[2 * i]) + 1;
  }
  return bound;
}

// Writes the text of `rows` at p (room for size_bound(rows)) and returns its end.
inline char* write_rows(char* p, const Rows& rows) {
  for (std::size_t i = 0; i < rows.n_rows; ++i) {
    if (rows.bounds != nullptr) {
      const std::int64_t start = rows.bounds[2 * i], stop = rows.bounds[2 * i + 1];
      std::memcpy(p, rows.lead + start, static_cast<std::size_t>(stop - start));
      p += stop - start;
      *p++ = ',';
    }
    const double* v = rows.values + i * rows.n_cols;
    for (std::size_t j = 0; j < rows.n_cols; ++j) {
      if (j != 0) *p++ = ',';
      p = write_float(p, v[j]);
    }
    std::memcpy(p, rows.line_end, rows.line_end_size);
    p += rows.line_end_size;
  }
  return p;
}

}  // namespace lumo::csv
