// liblumo — connection indexing.
//
// A network of n codes is an n × n adjacency matrix; an undirected network is
// stored as its upper triangle, one entry per pair of codes (a connection).
// Connection order: column by column, rows ascending within a column —
// (0,1), (0,2), (1,2), (0,3), … without the diagonal and
// (0,0), (0,1), (1,1), (0,2), … with it. Position of (r, c): c·(c − 1)/2 + r
// (strict) or c·(c + 1)/2 + r (with the diagonal). Every connection vector in
// liblumo follows this order.
//
// Pair counts are formed in 64-bit arithmetic; a count that does not fit a
// 32-bit signed integer throws std::overflow_error naming the routine.
#pragma once

#include <armadillo>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

// Pair count n·(n − 1)/2, or n·(n + 1)/2 with the diagonal, formed in 64-bit.
// Throws std::overflow_error "<routine>: pair count …" when it does not fit a
// 32-bit signed integer.
int checked_pair_count(std::int64_t n, bool diagonal, const char* routine);

// n·(n − 1)/2 for any n, negative n included (choose_two(-2) == 3).
// Throws std::overflow_error when the count does not fit 32 bits.
int choose_two(int n);

// Number of undirected connection columns: n·(n − 1)/2, or n·(n + 1)/2 with
// the diagonal. Throws std::overflow_error when the count does not fit 32 bits.
int n_connections(int n, bool diagonal);

// Index pairs of the connection order of a len × len matrix, as 64-bit ints.
// row == -1: 2 × k matrix, row 0 the row index and row 1 the column index of
// each connection; row == 0: 1 × k row indices; row == 1: 1 × k column
// indices; any other row: 1 × k zeros.
// Throws std::invalid_argument for len < 0, std::overflow_error when k does
// not fit 32 bits.
arma::Mat<std::int64_t> connection_indices(int len, int row, bool diagonal);

// Calls f(r, c) for every connection of n codes, in connection order.
template <typename F>
void for_each_connection(int n, bool diagonal, F&& f) {
  for (int c = 0; c < n; ++c) {
    const int last = diagonal ? c : c - 1;
    for (int r = 0; r <= last; ++r) f(r, c);
  }
}

// "A & B" names of every connection of the codes named by v, in connection
// order; with the diagonal the self-connections "A & A" are included.
// Names are joined byte for byte (UTF-8), never validated or trimmed.
std::vector<std::string> connection_names(const std::vector<std::string>& v, bool diagonal);

// Connection vector of one coded line: v[r]·v[c] for every pair r < c, in
// connection order (no self-products). Length n·(n − 1)/2.
arma::rowvec code_connections(const arma::vec& v);

// Folds a directed network, given flat (column by column: v[r + c·n] is the
// weight r → c), into an undirected connection vector: S = A + Aᵀ read in
// connection order. n = round(√L); missing positions count as zero and
// elements beyond n² are ignored. With the diagonal, each self-connection is
// kept once (not doubled).
// Throws Armadillo's std::out_of_range "trimatu_ind(): requested diagonal is
// out of bounds" when n ≤ 1 without the diagonal.
arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal);

// Flattens an adjacency matrix. full: all elements column by column (any
// shape). Otherwise the upper triangle in connection order: with the
// diagonal, X(r, c) for r ≤ min(c, n_rows − 1) (non-square accepted); without
// it X must be square with n ≥ 2, else Armadillo's trimatu() errors
// (std::logic_error "…must be square sized", std::out_of_range "…requested
// diagonal is out of bounds"). Only the upper triangle is read.
arma::rowvec network_to_vector(const arma::mat& x, bool full, bool diagonal);

}  // namespace lumo
