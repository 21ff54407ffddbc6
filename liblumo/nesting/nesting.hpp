// liblumo — nesting of codes.
//
// Coded data are a matrix of lines (rows) by codes (columns) holding 0/1
// flags or counts. A code is present on a line when its value there is finite
// and > 0; zero, negative values, NaN and ±∞ are absent.
//
// A code i is nested in a code j (i is the sub, j the parent) when at least a
// share `threshold` of the lines carrying i also carry j, and j occurs on more
// lines than the two share. Two codes carried by exactly the same (non-empty)
// set of lines are duplicates, and duplicates are never reported as pairs.
#pragma once

#include <armadillo>

namespace lumo {

// Result of nesting_candidates; C is the number of codes.
struct NestingCandidates {
  // C × C, symmetric: (i, i) = lines carrying code i, (i, j) = lines carrying
  // both i and j.
  arma::umat cooccurrence;
  // k × 2: (sub, parent) column indices, ordered by sub, then parent.
  arma::umat pairs;
  // k, row-aligned with pairs: cooccurrence(sub, parent) / cooccurrence(sub, sub).
  arma::vec containment;
  // d × 2: (i, j) with i < j and identical presence, ordered by i, then j.
  arma::umat duplicates;
};

// Co-occurrence counts of the codes (columns) of `codes`, the (sub, parent)
// pairs whose sub occurs on at least max(min_rows, 1) lines with a containment
// ≥ threshold (inclusive), and the duplicate codes. Codes present on no line
// are never duplicates. Empty results keep two columns: 0 × 2 and 0 × 2.
// Throws std::invalid_argument "nesting_candidates: threshold must be in
// (0, 1]" (NaN included; checked first) and "nesting_candidates: min_rows
// must be >= 0". Armadillo's own errors (a C × C table too large) pass through.
NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows);

// The pairs and duplicates that nesting_candidates would find, from a C × C
// co-occurrence table counted as it counts (symmetric, each code's lines on
// the diagonal). Tables counted over parts of the lines add up to the table
// of all of them, so data spread over many machines are checked exactly.
// The table is copied into the result. Same rules and messages as
// nesting_candidates under this routine's name, and "nesting_from_cooccurrence:
// the table must be square (got R x C)".
NestingCandidates nesting_from_cooccurrence(const arma::umat& cooccurrence, double threshold,
                                            int min_rows);

}  // namespace lumo
