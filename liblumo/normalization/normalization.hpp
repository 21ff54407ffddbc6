// liblumo — row normalization of connection matrices (rows are units,
// columns are connections).
//
// Row length: the L2 norm with the sum of squares formed directly (in column
// order) and its square root taken; when that is zero or not finite it is
// recomputed overflow-safely as a·√(Σ (x/a)²) with a the largest |x| (NaN
// passed over). A length is usable when finite and > 0.
#pragma once

#include <armadillo>

namespace lumo {

// Divides each row by its own length (a division, not a multiplication by the
// reciprocal). Rows whose length is not usable (zero, or holding ±∞/NaN)
// become zeros. Same shape as m.
arma::mat normalize_networks(const arma::mat& m);

// Divides every element by the largest finite row length, so the longest row
// has length 1 and rows keep their relative sizes. Rows with a non-finite
// length take no part in the maximum but are divided too. Returned unchanged
// when no row has a positive finite length.
arma::mat scale_networks(const arma::mat& m);

}  // namespace lumo
