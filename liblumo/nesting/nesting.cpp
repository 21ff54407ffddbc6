#include "liblumo/nesting/nesting.hpp"

#include "liblumo/nesting/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumo {

namespace {

using arma::uword;
using Word = std::uint64_t;

constexpr uword kWordBits = 64;
// Lines are taken in blocks of kBlockWords·64. One block's presence bits (one
// run of kBlockWords words per code) and its per-line masks stay in cache
// while every column of the block is read contiguously. At most 31 words, so
// per-byte partial bit counts (at most 8 per word) cannot overflow a byte.
constexpr uword kBlockWords = 16;
constexpr uword kBlockLines = kBlockWords * kWordBits;
static_assert(kBlockWords * 8 <= 255, "per-byte bit counts of a block would overflow");

// Costs of the two ways of counting pairs, in units of one count increment,
// measured on x86-64 with 10–200 codes (only the speed depends on them, never
// the counts): listing a present code of a line (mostly the mispredicted
// branches of scanning its bits) and one 64-line word of the bitwise count
// (AND plus SWAR bit count).
constexpr double kCostPerListedCode = 13.0;
constexpr double kCostPerWord = 1.7;

constexpr Word kOnes1 = 0x5555555555555555ULL;
constexpr Word kOnes2 = 0x3333333333333333ULL;
constexpr Word kOnes4 = 0x0F0F0F0F0F0F0F0FULL;
constexpr Word kLowBytes = 0x00FF00FF00FF00FFULL;
constexpr Word kLanes = 0x0001000100010001ULL;

// Finite and > 0: NaN fails both comparisons, +∞ the second.
inline std::uint8_t present(double v) {
  return static_cast<std::uint8_t>((v > 0.0) & (v <= std::numeric_limits<double>::max()));
}

// Presence of n ≤ 64 consecutive values as bits, value t becoming bit t.
inline Word presence_word(const double* x, uword n) {
  Word word = 0;
  uword t = 0;
#if defined(__SSE2__)
  // Two values per step; the ordered comparisons are false for NaN, as above.
  {
    const __m128d zero = _mm_setzero_pd();
    const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
    for (; t + 2 <= n; t += 2) {
      const __m128d v = _mm_loadu_pd(x + t);
      const __m128d p = _mm_and_pd(_mm_cmpgt_pd(v, zero), _mm_cmple_pd(v, largest));
      word |= static_cast<Word>(_mm_movemask_pd(p)) << t;
    }
  }
#endif
  for (; t < n; ++t) word |= static_cast<Word>(present(x[t])) << t;
  return word;
}

// Per-byte bit counts of x (SWAR, Hacker's Delight fig. 5-2): portable without
// the POPCNT instruction. Each byte holds at most 8.
inline Word byte_counts(Word x) {
  x = x - ((x >> 1) & kOnes1);
  x = (x & kOnes2) + ((x >> 2) & kOnes2);
  return (x + (x >> 4)) & kOnes4;
}

// Sum of the bytes of x: pairs of bytes into 16-bit lanes, then the lanes
// gathered into the top one by a multiplication (the sum stays below 2¹⁶).
inline Word sum_bytes(Word x) {
  x = (x & kLowBytes) + ((x >> 8) & kLowBytes);
  return (x * kLanes) >> 48;
}

// Number of lines (set bits) that two presence runs of n words share.
inline Word shared_lines(const Word* a, const Word* b, uword n) {
  Word bytes = 0;
  for (uword w = 0; w < n; ++w) bytes += byte_counts(a[w] & b[w]);
  return sum_bytes(bytes);
}

inline uword lowest_bit(Word x) { return static_cast<uword>(__builtin_ctzll(x)); }

// Copies the upper triangle of square counts onto the lower, in tiles of
// 32 × 32 so that both the column read and the row written stay in cache.
void mirror_upper(arma::umat& counts) {
  const uword n = counts.n_rows;
  uword* m = counts.memptr();
  constexpr uword kTile = 32;
  for (uword j0 = 0; j0 < n; j0 += kTile) {
    const uword j1 = std::min(n, j0 + kTile);
    for (uword i0 = 0; i0 <= j0; i0 += kTile) {
      const uword i1 = std::min(j1, i0 + kTile);
      for (uword j = j0; j < j1; ++j) {
        for (uword i = i0; i < std::min(i1, j); ++i) m[j + i * n] = m[i + j * n];
      }
    }
  }
}

// Whether a block is counted more cheaply code pair by code pair than line by
// line. Line by line, each present code is listed and each pair of codes on a
// line is one increment (estimated from the mean number of codes per line, a
// lower bound); code pair by code pair, each pair of codes present in the
// block costs one word per 64 lines.
inline bool pairs_are_cheaper(uword n_present, uword n_block, uword n_active, uword n_words) {
  const double per_line = static_cast<double>(n_present) / static_cast<double>(n_block);
  const double line_work = static_cast<double>(n_present) * kCostPerListedCode +
                           static_cast<double>(n_block) * per_line * (per_line - 1.0) / 2.0;
  const double pair_work = static_cast<double>(n_active) * static_cast<double>(n_active - 1) /
                           2.0 * static_cast<double>(n_words) * kCostPerWord;
  return pair_work < line_work;
}

// Lines shared by every pair of active codes (ascending), added above the
// diagonal: column active[b] of m gains the lines it shares with each earlier
// active code.
void count_active_pairs(const Word* presence, const uword* active, uword n_active, uword n_words,
                        uword* m, uword n_codes) {
  for (uword b = 1; b < n_active; ++b) {
    const Word* bits_b = &presence[active[b] * kBlockWords];
    uword* col = m + active[b] * n_codes;
    for (uword a = 0; a < b; ++a) {
      col[active[a]] += shared_lines(&presence[active[a] * kBlockWords], bits_b, n_words);
    }
  }
}

// Each line's codes listed from its code masks in ascending order; every pair
// (line_codes[a], line_codes[b]), a < b, lies above the diagonal and adds one,
// and with Diagonal each code adds one to its own count too.
template <bool Diagonal>
void count_line_masks(const Word* line_masks, uword n_block, uword mask_words, uword* line_codes,
                      uword* m, uword n_codes) {
  for (uword i = 0; i < n_block; ++i) {
    const Word* mask = &line_masks[i * mask_words];
    uword k = 0;
    for (uword q = 0; q < mask_words; ++q) {
      for (Word word = mask[q]; word != 0; word &= word - 1) {
        line_codes[k++] = q * kWordBits + lowest_bit(word);
      }
    }
    for (uword b = Diagonal ? 0 : 1; b < k; ++b) {
      uword* col = m + line_codes[b] * n_codes;
      if (Diagonal) ++col[line_codes[b]];
      for (uword a = 0; a < b; ++a) ++col[line_codes[a]];
    }
  }
}

// Adds the co-occurrence counts of `codes` to `counts` (C × C, zeros): the
// diagonal from each code's presence bits, the pairs into the upper triangle,
// which is mirrored at the end. The counts are those of the line-by-line
// definition (every pair of codes present on a line adds one), whichever of
// the two ways a block is counted.
void count_cooccurrence_columns(const layout::MatIn& codes, arma::umat& counts) {
  const uword n_lines = codes.n_rows, n_codes = codes.n_cols;
  if (n_lines == 0 || n_codes == 0) return;
  const uword mask_words = (n_codes + kWordBits - 1) / kWordBits;

  std::vector<Word> presence(n_codes * kBlockWords);       // per code: bits of the block's lines
  std::vector<Word> line_masks(kBlockLines * mask_words);  // per line: bits of its codes
  std::vector<uword> active(n_codes);                      // codes present in the block
  std::vector<uword> line_codes(n_codes);                  // codes of one line, ascending
  uword* m = counts.memptr();

  for (uword first = 0; first < n_lines; first += kBlockLines) {
    const uword n_block = std::min(kBlockLines, n_lines - first);
    const uword n_words = (n_block + kWordBits - 1) / kWordBits;

    // Presence bits, reading each column of the block contiguously.
    uword n_active = 0, n_present = 0;
    for (uword j = 0; j < n_codes; ++j) {
      const double* x = codes.col(j) + first;
      Word* bits = &presence[j * kBlockWords];
      Word bytes = 0;
      for (uword w = 0; w < n_words; ++w) {
        const uword n_bits = std::min(kWordBits, n_block - w * kWordBits);
        bits[w] = presence_word(x + w * kWordBits, n_bits);
        bytes += byte_counts(bits[w]);
      }
      const Word n_here = sum_bytes(bytes);
      m[j + j * n_codes] += n_here;
      n_present += n_here;
      if (n_here > 0) active[n_active++] = j;
    }
    if (n_active < 2) continue;

    // Pair counts, by the cheaper of two exact ways.
    if (pairs_are_cheaper(n_present, n_block, n_active, n_words)) {
      count_active_pairs(presence.data(), active.data(), n_active, n_words, m, n_codes);
      continue;
    }

    // Line by line: scatter the presence bits into per-line code masks, then
    // list each line's codes in ascending order and count its pairs.
    std::fill_n(line_masks.begin(), n_block * mask_words, Word{0});
    for (uword a = 0; a < n_active; ++a) {
      const uword j = active[a];
      const Word code_bit = Word{1} << (j % kWordBits);
      Word* mask_word = line_masks.data() + j / kWordBits;
      const Word* bits = &presence[j * kBlockWords];
      for (uword w = 0; w < n_words; ++w) {
        for (Word word = bits[w]; word != 0; word &= word - 1) {
          mask_word[(w * kWordBits + lowest_bit(word)) * mask_words] |= code_bit;
        }
      }
    }
    count_line_masks<false>(line_masks.data(), n_block, mask_words, line_codes.data(), m, n_codes);
  }

  mirror_upper(counts);
}

// 64 × 64 bit matrix transposed in place: bit c of a[r] becomes bit r of
// a[c] (Hacker's Delight 7-3, blocks of 32, 16, …, 1 swapped across the
// diagonal, bit 0 being the first column).
void transpose64(Word* a) {
  Word m = 0x00000000FFFFFFFFULL;
  for (uword j = 32; j != 0; j >>= 1, m ^= (m << j)) {
    for (uword k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const Word t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

inline Word bit_count(Word x) { return sum_bytes(byte_counts(x)); }

// The same counts from a row-major matrix: each line's row is read
// contiguously into its code masks, which the line-by-line count uses as they
// are; the pair-by-pair count takes per-code presence bits from them by 64 ×
// 64 bit transposes. The choice between the two is made as for columns.
void count_cooccurrence_rows(const layout::MatIn& codes, arma::umat& counts) {
  const uword n_lines = codes.n_rows, n_codes = codes.n_cols;
  if (n_lines == 0 || n_codes == 0) return;
  const uword mask_words = (n_codes + kWordBits - 1) / kWordBits;

  std::vector<Word> line_masks(kBlockLines * mask_words);  // per line: bits of its codes
  std::vector<Word> presence(n_codes * kBlockWords);       // per code: bits of the block's lines
  std::vector<Word> any(mask_words);                       // codes present in the block
  std::vector<uword> active(n_codes);
  std::vector<uword> line_codes(n_codes);
  Word tile[kWordBits];
  uword* m = counts.memptr();

  for (uword first = 0; first < n_lines; first += kBlockLines) {
    const uword n_block = std::min(kBlockLines, n_lines - first);
    const uword n_words = (n_block + kWordBits - 1) / kWordBits;

    std::fill(any.begin(), any.end(), Word{0});
    uword n_present = 0;
    for (uword i = 0; i < n_block; ++i) {
      const double* x = codes.row(first + i);
      Word* mask = &line_masks[i * mask_words];
      for (uword q = 0; q < mask_words; ++q) {
        mask[q] = presence_word(x + q * kWordBits, std::min(kWordBits, n_codes - q * kWordBits));
        any[q] |= mask[q];
        n_present += bit_count(mask[q]);
      }
    }
    uword n_active = 0;
    for (uword q = 0; q < mask_words; ++q) {
      for (Word word = any[q]; word != 0; word &= word - 1) {
        active[n_active++] = q * kWordBits + lowest_bit(word);
      }
    }
    if (n_active == 0) continue;
    if (n_active == 1) {  // every presence is that code's
      m[active[0] + active[0] * n_codes] += n_present;
      continue;
    }

    if (pairs_are_cheaper(n_present, n_block, n_active, n_words)) {
      for (uword w = 0; w < n_words; ++w) {
        const uword lines = std::min(kWordBits, n_block - w * kWordBits);
        for (uword q = 0; q < mask_words; ++q) {
          for (uword t = 0; t < kWordBits; ++t) {
            tile[t] = t < lines ? line_masks[(w * kWordBits + t) * mask_words + q] : 0;
          }
          transpose64(tile);
          const uword n_here = std::min(kWordBits, n_codes - q * kWordBits);
          for (uword b = 0; b < n_here; ++b) presence[(q * kWordBits + b) * kBlockWords + w] = tile[b];
        }
      }
      for (uword a = 0; a < n_active; ++a) {
        const uword j = active[a];
        const Word* bits = &presence[j * kBlockWords];
        Word bytes = 0;
        for (uword w = 0; w < n_words; ++w) bytes += byte_counts(bits[w]);
        m[j + j * n_codes] += sum_bytes(bytes);
      }
      count_active_pairs(presence.data(), active.data(), n_active, n_words, m, n_codes);
      continue;
    }

    count_line_masks<true>(line_masks.data(), n_block, mask_words, line_codes.data(), m, n_codes);
  }
  mirror_upper(counts);
}

// Row r of the result is the r-th pair appended.
arma::umat pair_matrix(const std::vector<uword>& first, const std::vector<uword>& second) {
  arma::umat out(first.size(), 2);
  for (uword r = 0; r < first.size(); ++r) {
    out(r, 0) = first[r];
    out(r, 1) = second[r];
  }
  return out;
}

// The duplicates and (sub, parent) pairs implied by the co-occurrence counts
// in out.cooccurrence (symmetric, each code's lines on the diagonal).
void candidates_from_counts(NestingCandidates& out, double threshold, int min_rows) {
  const uword n_codes = out.cooccurrence.n_rows;
  const arma::umat& cooc = out.cooccurrence;
  const arma::uvec n = cooc.diag();

  // Duplicates: identical, non-empty presence. Column i of the symmetric
  // counts is read in place of row i.
  std::vector<uword> dup_i, dup_j;
  for (uword i = 0; i < n_codes; ++i) {
    if (n[i] == 0) continue;
    const uword* shared = cooc.colptr(i);
    for (uword j = i + 1; j < n_codes; ++j) {
      if (n[i] == shared[j] && n[j] == shared[j]) {
        dup_i.push_back(i);
        dup_j.push_back(j);
      }
    }
  }

  // Pairs, by sub then parent. A duplicate parent shares all its lines with
  // the sub (c == n_j), so the strict parent test below already leaves
  // duplicates out.
  std::vector<uword> sub, parent;
  std::vector<double> ratios;
  const uword min_lines = static_cast<uword>(min_rows);
  for (uword i = 0; i < n_codes; ++i) {
    if (n[i] == 0 || n[i] < min_lines) continue;
    const uword* shared = cooc.colptr(i);
    const double n_i = static_cast<double>(n[i]);
    // A count this far below threshold·n_i gives a ratio below the threshold
    // however c / n_i rounds (the margin, 1e-9, is far above the rounding of
    // the bound and of the ratio), so most counts are passed over without a
    // division; the others are decided by the ratio itself, as always.
    // Compared as whole numbers: c < below exactly when c < ⌈below⌉.
    const uword at_least = static_cast<uword>(std::ceil(threshold * n_i * (1.0 - 1e-9)));
    for (uword j = 0; j < n_codes; ++j) {
      const uword c = shared[j];
      if (c < at_least || j == i) continue;
      const double ratio = static_cast<double>(c) / n_i;
      if (ratio >= threshold && c < n[j]) {
        sub.push_back(i);
        parent.push_back(j);
        ratios.push_back(ratio);
      }
    }
  }

  out.pairs = pair_matrix(sub, parent);
  out.containment = arma::vec(ratios);
  out.duplicates = pair_matrix(dup_i, dup_j);
}

void check_rules(double threshold, int min_rows, const char* routine) {
  if (!(threshold > 0.0 && threshold <= 1.0)) {
    throw std::invalid_argument(std::string(routine) + ": threshold must be in (0, 1]");
  }
  if (min_rows < 0) throw std::invalid_argument(std::string(routine) + ": min_rows must be >= 0");
}

}  // namespace

namespace kernel {

NestingCandidates nesting_candidates(const layout::MatIn& codes, double threshold, int min_rows) {
  check_rules(threshold, min_rows, "nesting_candidates");

  const uword n_codes = codes.n_cols;
  NestingCandidates out;
  out.cooccurrence.zeros(n_codes, n_codes);
  if (codes.order == layout::Order::row_major && codes.n_cols > 1) {
    count_cooccurrence_rows(codes, out.cooccurrence);
  } else {
    count_cooccurrence_columns(codes, out.cooccurrence);
  }
  candidates_from_counts(out, threshold, min_rows);
  return out;
}
}  // namespace kernel

NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows) {
  return kernel::nesting_candidates(layout::view(codes), threshold, min_rows);
}

NestingCandidates nesting_from_cooccurrence(const arma::umat& cooccurrence, double threshold,
                                            int min_rows) {
  check_rules(threshold, min_rows, "nesting_from_cooccurrence");
  if (cooccurrence.n_rows != cooccurrence.n_cols) {
    throw std::invalid_argument("nesting_from_cooccurrence: the table must be square (got " +
                                std::to_string(cooccurrence.n_rows) + " x " +
                                std::to_string(cooccurrence.n_cols) + ")");
  }
  NestingCandidates out;
  out.cooccurrence = cooccurrence;
  candidates_from_counts(out, threshold, min_rows);
  return out;
}

}  // namespace lumo
